#pragma once
// Connections made from the settings. One function sets a connection to their server, database
// and account; their TLS keys become the options of every connection of the process once, when
// the settings are read.
#include "common/connection_settings.h"
#include "db/connection.h"

#include <string>

namespace tovrin::db {

// Makes the keys the TLS options of every connection the process opens (setDefaultTlsOptions):
// those set to the settings, those made after one of them (copyAccessFrom, the answer watch's)
// and the settings dialog's all speak the TLS decided here, once, with the key files checked
// then. Returns the error that makes each of them fail (an unknown mode, a file that cannot be
// read, a key every account may read), empty when the keys are sound.
std::string useTlsKeys(const TlsKeys& keys);

// Sets a closed connection to the settings' server, database and account; its TLS is the
// process's (useTlsKeys).
void applyConnectionSettings(Connection& connection, const ConnectionSettings& settings);

// A query on a connection and a transaction of its own, under the station's names for
// `number` (MySQL50Connection2, SQLTransaction2 and SQLQuery2 for 2: the names stand in its
// messages), the connection set to the settings.
struct OwnConnection {
    OwnConnection(int number, const ConnectionSettings& settings);
    Connection connection;
    Transaction transaction;
    Query query;
};

} // namespace tovrin::db
