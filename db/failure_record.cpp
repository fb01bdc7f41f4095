#include "db/failure_record.h"

#include "db/connection.h"
#include <cstdlib>
#include <mysql.h>

namespace tovrin::db {

Cause causeOf(const std::exception_ptr& error) {
    Cause cause;
    if (!error)
        return cause;
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        cause = {e.number(), e.text(), e.connecting()};
    } catch (const std::exception& e) {
        cause.text = e.what();
    } catch (...) {
        cause.text = "an unknown error";
    }
    return cause;
}

Cause lastCauseOn(const Connection& connection) {
    return {connection.lastErrorNumber(), connection.lastErrorText(),
            !connection.lastFailureInStatement()};
}

record::Outcome outcomeOf(const Cause& cause) {
    return connectionFailure(cause.number, cause.connecting) ? record::Outcome::Lost
                                                             : record::Outcome::Refused;
}

bool mayMendItself(const Cause& cause) {
    return mayMendItself(cause.number, cause.connecting);
}

std::string serverAddress(const Connection& connection) {
    const std::string& host = connection.HostName;
    // The client library's own rule: no host, or "localhost", is the server's socket.
    if (host.empty() || host == "localhost") {
        const char* socket = std::getenv("MYSQL_UNIX_PORT");
        return std::string("localhost (socket ") +
               (socket && *socket ? socket : MARIADB_UNIX_ADDR) + ")";
    }
    const char* port = std::getenv("MYSQL_TCP_PORT");
    const std::string number =
        port && std::atoi(port) > 0 ? std::to_string(std::atoi(port)) : std::to_string(MYSQL_PORT);
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + number;
}

record::Failure failureOn(const Connection& connection, std::string operation, std::string role,
                          const Cause& cause) {
    record::Failure f;
    f.operation = std::move(operation);
    f.role = std::move(role);
    f.server = serverAddress(connection);
    f.node = connection.serverIdentity().server;
    f.error = cause.number;
    f.text = cause.text;
    f.outcome = outcomeOf(cause);
    return f;
}

} // namespace tovrin::db
