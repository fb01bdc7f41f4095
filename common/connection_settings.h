#pragma once
// Where the station's server and database are, the account, and the TLS keys, as a value: the
// settings (globals/, which reads and writes them) hand it to the data layer (db/, which makes a
// connection of it). The two stand beside each other, so the value lives beneath both.
#include <string>

namespace tovrin {

// The optional TLS keys of [MYSQL] (ssl_mode, ssl_ca, ssl_cert, ssl_key), paths absolute.
struct TlsKeys {
    std::string mode, ca, cert, key;
};

struct ConnectionSettings {
    std::string host, database, user, password;
    TlsKeys tls = {}; // none: PREFERRED (db::useTlsKeys)
};

} // namespace tovrin
