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

namespace tovrin::db {

bool connectionFailure(unsigned errorNumber, bool connecting) {
    switch (errorNumber) {
    // No server at the address, no answer within the connect bound, a name that does not
    // resolve (for now), the connection dropped or cut.
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case kErrorDisconnectedForInactivity:
        return true;
    // TLS that fails while connecting is a refusal (a certificate refused or expired, TLS
    // required but not offered); once connected, TLS failing means the connection broke.
    case CR_SSL_CONNECTION_ERROR:
        return !connecting;
    default:
        return false;
    }
}

bool mayMendItself(unsigned errorNumber, bool connecting) {
    if (connectionFailure(errorNumber, connecting))
        return true;
    switch (errorNumber) {
    // The server is there but busy, shutting down or not ready (a cluster node joining), or
    // another session held what the work needed.
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_OUT_OF_RESOURCES:
    case ER_OUTOFMEMORY:
    case ER_CANT_CREATE_THREAD:
    case ER_SERVER_SHUTDOWN:
    case ER_UNKNOWN_COM_ERROR:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_LOCK_ABORTED:
    case ER_ERROR_DURING_COMMIT:
    case ER_QUERY_INTERRUPTED:
    case ER_STATEMENT_TIMEOUT:
    case ER_CONNECTION_KILLED:
    case ER_ABORTING_CONNECTION:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case CR_MALFORMED_PACKET:
    case CR_OUT_OF_MEMORY:
        return true;
    default:
        return false;
    }
}

} // namespace tovrin::db
