#include "db/server_identity.h"

#include "common/error.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include "db/connection.h"
#include "db/statements.h"
#include <algorithm>
#include <chrono>
#include <mysqld_error.h>
#include <optional>
#include <string_view>
#include <thread>

namespace tovrin::db {

namespace {

ServerIdentity identityOf(const std::string& value) {
    ServerIdentity found;
    const std::size_t space = value.find(' ');
    if (space != std::string::npos && space > 0) {
        found.session = value.substr(0, space);
        found.server = value.substr(space + 1);
    }
    return found;
}

// The statement for the server the connection reached, by the name its version gives.
std::string readIdentity(Connection& c) {
    const char* version = c.handle() ? ClientLibrary::api().get_server_info(c.handle()) : nullptr;
    const bool mariadb = version && std::string_view(version).find("MariaDB") != std::string::npos;
    return c.queryValue(mariadb ? sql::kServerIdentityMariaDB : sql::kServerIdentityMySQL)
        .value_or("");
}

} // namespace

const ServerIdentity& WorkCycle::readServerIdentity() {
    // Read once per session: on a connection kept open it stays what it was.
    if (connection_.identity_.known())
        return connection_.identity_;
    ServerIdentity found;
    try {
        found = identityOf(readIdentity(connection_));
    } catch (const Error&) {
        // A server that will not tell is no reason to leave the work undone; a broken
        // connection is.
        if (!connection_.Connected() || connection_.lastErrorLostConnection() ||
            connection_.lastStatementOutcomeUnknown())
            throw;
    }
    connection_.identity_ = found;
    return connection_.identity_;
}

ServerIdentity serverIdentityOf(Connection& c) {
    return identityOf(readIdentity(c));
}

// ---------------------------------------------------------------- The lost session

bool endLostSession(Connection& fresh, const ServerIdentity& lost, unsigned boundSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(boundSeconds);
    if (!lost.known() || !std::all_of(lost.session.begin(), lost.session.end(),
                                      [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Another run of the same server (restarted since) reuses session ids: a KILL goes only to
    // a session of the run that held the lost one.
    const ServerIdentity here = identityOf(readIdentity(fresh));
    if (here.server != lost.server || here.session == lost.session)
        return false;
    try {
        fresh.execute(sql::killSession(lost.session));
    } catch (const Error&) {
        // Already ended (the server noticed the cut): nothing to end. Anything else (a
        // session the account may not end) leaves it running.
        if (fresh.lastErrorNumber() != ER_NO_SUCH_THREAD)
            throw;
    }
    // A killed session rolls back or finishes what it had before the server lets go of it.
    const std::string listed = sql::sessionListed(lost.session);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (fresh.queryValue(listed) == std::optional<std::string>("0"))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

bool clusterNode(Connection& c) {
    try {
        const std::string on = c.queryValue(sql::kClusterNode).value_or("");
        return on == "1" || on == "ON";
    } catch (const Error&) {
        // MySQL without Galera has no such variable.
        if (c.lastErrorNumber() == ER_UNKNOWN_SYSTEM_VARIABLE)
            return false;
        throw;
    }
}

} // namespace tovrin::db
