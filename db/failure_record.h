#pragma once
// The record of failures (common/record.h) in the data layer's terms: the cause an exception
// carries, the server a connection goes to, and what kind of failure it was.
#include "common/record.h"

#include <exception>
#include <string>

namespace tovrin::db {

class Connection;

struct Cause {
    unsigned number = 0; // the client library's or the server's; 0: the station's own
    std::string text;    // its own text (the server's, the library's, or the station's)
    bool connecting = false;
};

// The cause `error` carries: a ServerError's number and text, any other exception's own text.
Cause causeOf(const std::exception_ptr& error);
// The cause of a connection's last failure, as the connection kept it.
Cause lastCauseOn(const Connection& connection);

// Lost for a failure that broke or never made the connection, Refused for any other.
record::Outcome outcomeOf(const Cause& cause);
// See db::mayMendItself(unsigned, bool).
bool mayMendItself(const Cause& cause);

// Where `connection` goes, as the client library takes it: "host:port" (the port of
// MYSQL_TCP_PORT, else 3306), or "localhost (socket PATH)".
std::string serverAddress(const Connection& connection);

// The record of `cause` for `operation` on `connection` in its `role`, the outcome following
// from the cause; the node where the connection read it.
record::Failure failureOn(const Connection& connection, std::string operation, std::string role,
                          const Cause& cause);

} // namespace tovrin::db
