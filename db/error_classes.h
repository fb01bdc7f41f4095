#pragma once
// The error classes: which client and server errors a caller tells apart, and which of them
// leave a statement's outcome unknown.
#include "common/error.h"

#include <string>

namespace tovrin::db {

// A failure that the client library or the server reported. what() is the text the user
// sees ("<name> : Server connect failed.", "<name> : Error executing query: ..."); the
// library's own number and text travel with it for the record of failures, which names the
// cause the boxes do not.
class ServerError : public Error {
public:
    ServerError(const std::string& message, unsigned number, std::string text, bool connecting)
        : Error(message), number_(number), text_(std::move(text)), connecting_(connecting) {}
    unsigned number() const { return number_; }
    const std::string& text() const { return text_; }
    // The failure came while connecting (no statement had been sent on the connection).
    bool connecting() const { return connecting_; }

private:
    unsigned number_;
    std::string text_;
    bool connecting_;
};

// The client error numbers a caller may tell apart, as lastErrorNumber() reports them (the
// client library's CR_CONNECTION_ERROR, CR_SERVER_GONE_ERROR and CR_SERVER_LOST).
inline constexpr unsigned kErrorConnection = 2002;
inline constexpr unsigned kErrorServerGone = 2006;
inline constexpr unsigned kErrorServerLost = 2013;

// The server's error of MySQL 8.0.24 and later (ER_CLIENT_INTERACTION_TIMEOUT), written to a
// session idle past wait_timeout just before the server closes it; MariaDB's headers lack it.
inline constexpr unsigned kErrorDisconnectedForInactivity = 4031;

// True for an error after which the session is gone although the server may be well: the
// connection dropped (CR_SERVER_GONE_ERROR, CR_SERVER_LOST) or the server ended an idle
// session (4031). A connection that reads again later (the list) reconnects on these.
bool sessionEndedByServer(unsigned errorNumber);

// Whether a statement that failed with `errorNumber` may still have been carried out, so
// that only a look at the server tells. `statementLeft`: the whole statement had gone to the
// server when the error came (its answer was being waited for). The classes are decided in
// this one place (db/error_classes.cpp); Connection::lastStatementOutcomeUnknown() applies it to
// the last failure.
bool outcomeUnknown(unsigned errorNumber, bool statementLeft);

// Whether the failure broke or never made the connection (no server, a broken connection, a
// frozen server), rather than the server or the client library refusing.
bool connectionFailure(unsigned errorNumber, bool connecting);

// Whether a failure may mend itself, so that trying again later is worth it: the connection
// failures above, and a server too busy, locked, shutting down or not yet ready. False for
// what a person must mend: a refused login or right, a certificate refused or expired, TLS
// required but not offered, a missing database or table, anything the station itself refused.
bool mayMendItself(unsigned errorNumber, bool connecting);

} // namespace tovrin::db
