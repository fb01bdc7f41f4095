#include "db/connection_settings.h"

#include "db/tls.h"

namespace tovrin::db {

std::string useTlsKeys(const TlsKeys& keys) {
    const TlsOptions tls = tlsOptionsFromKeys(keys.mode, keys.ca, keys.cert, keys.key);
    setDefaultTlsOptions(tls);
    return tls.error;
}

void applyConnectionSettings(Connection& connection, const ConnectionSettings& settings) {
    connection.HostName = settings.host;
    connection.DatabaseName = settings.database;
    connection.UserName = settings.user;
    connection.Password = settings.password;
}

OwnConnection::OwnConnection(int number, const ConnectionSettings& settings)
    : connection("MySQL50Connection" + std::to_string(number)),
      transaction("SQLTransaction" + std::to_string(number), connection),
      query("SQLQuery" + std::to_string(number), connection, transaction) {
    applyConnectionSettings(connection, settings);
}

} // namespace tovrin::db
