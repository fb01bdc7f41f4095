#pragma once
// The server and session a connection reached, and the end of a session whose answer was lost.
#include <string>

namespace tovrin::db {

class Connection;

// Which server a connection reached and which session it holds there, read once after it
// connected (WorkCycle::readServerIdentity). Empty fields: not read, or the server would not
// tell.
struct ServerIdentity {
    std::string server;  // host name, port, data folder, server id and start second of the run
    std::string session; // CONNECTION_ID()
    bool known() const { return !server.empty() && !session.empty(); }
};

// After the answer of a statement on the session `lost` was lost, on `fresh` (open, same
// account, the first thing the look-up does): when `fresh` reached the server of `lost`, ends
// that session (an account may end its own) and waits until the server no longer lists it, at
// most `boundSeconds`. True only then: whatever the lost statement did is done, and what the
// server holds now is final. False on another server (a cluster's node behind a proxy, where
// the id names someone else's session), on a later run of the same server (restarted: the id
// may name a new session), without a known identity, or past the bound. Throws
// when `fresh` breaks.
bool endLostSession(Connection& fresh, const ServerIdentity& lost, unsigned boundSeconds);

// The server and session `c` (open) reached, as WorkCycle::readServerIdentity reads them;
// throws when the statement fails.
ServerIdentity serverIdentityOf(Connection& c);

// Whether `c` (open) reached a node of a Galera cluster, where only a table's definition
// replicates for an engine that cannot roll back, not its rows. Throws when `c` breaks.
bool clusterNode(Connection& c);

} // namespace tovrin::db
