// The error classes: which failures lost the connection, which may have left a statement
// carried out, which refused the account.
#include "db/connection.h"
#include <errmsg.h>
#include <mysqld_error.h>

namespace tovrin::db {

static_assert(kErrorConnection == CR_CONNECTION_ERROR && kErrorServerGone == CR_SERVER_GONE_ERROR &&
              kErrorServerLost == CR_SERVER_LOST);

bool outcomeUnknown(unsigned errorNumber, bool statementLeft) {
    // A server carries out only a statement that reached it whole: one that never left, or
    // left in part (the connection was already gone, the write bound passed), was not.
    if (!statementLeft)
        return false;
    switch (errorNumber) {
    // The answer never came: the connection broke, or the read bound passed, while it was
    // awaited (a cut, a frozen server or proxy, a killed server); the same loss with the
    // system error in the text.
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    // "Gone" after the statement left: a proxy that answers for a server it lost, or TLS that
    // broke during the answer.
    case CR_SERVER_GONE_ERROR:
    case CR_SSL_CONNECTION_ERROR:
    // A proxy's word that it lost its server after passing the statement on.
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    // An answer that arrived broken: the statement ran, how it ended is unreadable.
    case CR_MALFORMED_PACKET:
    case CR_NET_PACKET_TOO_LARGE:
    // The server's own: a commit that failed on this node while the cluster may have
    // committed it (Galera's 1180 from a node that left the primary component), a session
    // killed, or a server shutting down, while the statement ran.
    case ER_ERROR_DURING_COMMIT:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
        return true;
    default:
        // The server refused the statement (or the client library before sending it): not
        // carried out.
        return false;
    }
}

bool sessionEndedByServer(unsigned errorNumber) {
    return errorNumber == CR_SERVER_GONE_ERROR || errorNumber == CR_SERVER_LOST ||
           errorNumber == kErrorDisconnectedForInactivity;
}

bool Connection::lastErrorLostConnection() const {
    return lastErrorNumber_ == CR_SERVER_GONE_ERROR || lastErrorNumber_ == CR_SERVER_LOST ||
           lastErrorNumber_ == CR_CONNECTION_ERROR || lastErrorNumber_ == CR_CONN_HOST_ERROR;
}

bool Connection::lastErrorAccessDenied() const {
    return lastErrorNumber_ == ER_DBACCESS_DENIED_ERROR ||
           lastErrorNumber_ == ER_TABLEACCESS_DENIED_ERROR ||
           lastErrorNumber_ == ER_SPECIFIC_ACCESS_DENIED_ERROR;
}

} // namespace tovrin::db
