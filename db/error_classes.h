#pragma once
// The error classes: which client and server errors a caller tells apart, and which of them
// leave a statement's outcome unknown.

namespace tovrin::db {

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

} // namespace tovrin::db
