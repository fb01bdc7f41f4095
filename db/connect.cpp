// Opening a connection: the client library's options (bounds, character set, local data, TLS)
// and the checks made before the first statement.
#include "common/error.h"
#include "db/bulk_load.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include "db/connection.h"
#include <errmsg.h>
#include <mysql.h>
#include <utility>

namespace tovrin::db {

namespace {

// Sets the client library's TLS options for `tls`. `checked`: the library itself refuses a
// server without TLS (it does so only where it checks the server's name).
bool applyTls(const ClientApi& api, MYSQL* h, const TlsOptions& tls, bool& checked) {
    checked = false;
    // Each switch is set either way: a later library may have other defaults (Connector/C
    // 3.4 checks the server's certificate unless told not to).
    const my_bool on = 1;
    const my_bool off = 0;
    const bool verifyName = tls.mode == TlsMode::VerifyIdentity;
    if (api.options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verifyName ? &on : &off) != 0)
        return false;
    if (tls.mode == TlsMode::Disabled)
        return api.options(h, MYSQL_OPT_SSL_ENFORCE, &off) == 0;
    // TLS whenever the server offers it: the library's "enforce" switch still connects in the
    // clear to a server that offers none, which is exactly PREFERRED; the stricter modes
    // check the connection afterwards.
    if (api.options(h, MYSQL_OPT_SSL_ENFORCE, &on) != 0)
        return false;
    auto path = [&](mysql_option option, const std::string& value) {
        return value.empty() || api.options(h, option, value.c_str()) == 0;
    };
    if (!path(MYSQL_OPT_SSL_CERT, tls.cert) || !path(MYSQL_OPT_SSL_KEY, tls.key) ||
        !path(MYSQL_OPT_SSL_CA, tls.ca))
        return false;
    // With an authority (or a folder of them) the library checks the chain during the
    // handshake; without one, for VERIFY_CA, the system's authorities are that folder.
    if (tls.mode == TlsMode::VerifyCa && tls.ca.empty() &&
        api.options(h, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs") != 0)
        return false;
    // The library refuses a server without TLS itself only where it checks the name.
    checked = verifyName;
    return true;
}

} // namespace

void Connection::connect() {
    lastErrorNumber_ = 0;
    lastFailureInStatement_ = false;
    lastStatementLeft_ = false;
    identity_ = {};
    const ClientApi& api = ClientLibrary::acquire();
    auto fail = [&](MYSQL* h, const std::string& text) {
        if (h) {
            lastErrorNumber_ = api.error_number(h);
            api.close(h);
        }
        ClientLibrary::release();
        throw Error(name_ + " : " + text);
    };
    if (DatabaseName.empty())
        fail(nullptr, "Database connect string (DatabaseName) not filled in!");
    MYSQL* h = api.init(nullptr);
    if (!h) {
        lastErrorNumber_ = CR_OUT_OF_MEMORY;
        fail(nullptr, "Server connect failed.");
    }
    // Bounds on every wait for the network and, for a reading that asks for it, the character
    // set of the tables it reads.
    if (api.options(h, MYSQL_OPT_CONNECT_TIMEOUT, &ConnectTimeout) != 0 ||
        api.options(h, MYSQL_OPT_READ_TIMEOUT, &ReadTimeout) != 0 ||
        api.options(h, MYSQL_OPT_WRITE_TIMEOUT, &WriteTimeout) != 0 ||
        (!CharacterSet.empty() &&
         api.options(h, MYSQL_SET_CHARSET_NAME, CharacterSet.c_str()) != 0))
        fail(h, "Server connect failed.");
    // The client library would read any file a server names in its request for local data.
    const unsigned localData = AcceptLocalData ? 1 : 0;
    api.options(h, MYSQL_OPT_LOCAL_INFILE, &localData);
    guardLocalData(h);
    const TlsOptions tls = Tls ? *Tls : defaultTlsOptions();
    if (!tls.error.empty())
        fail(h, tls.error);
    // A file that went away since the keys were read is named, not left to the library.
    for (const auto& [what, file] : {std::pair{"ssl_ca", &tls.ca}, std::pair{"ssl_cert", &tls.cert},
                                     std::pair{"ssl_key", &tls.key}})
        if (!file->empty())
            if (std::string error = unreadableFileError(what, *file); !error.empty())
                fail(h, error);
    bool tlsChecked = false;
    if (!applyTls(api, h, tls, tlsChecked))
        fail(h, "Server connect failed.");
    if (!api.real_connect(h, HostName.c_str(), UserName.c_str(), Password.c_str(), nullptr, 0,
                          nullptr, 0))
        fail(h, "Server connect failed.");
    // The client library falls back to a plain connection when the server offers no TLS,
    // unless it checks the server's name: where the mode demands TLS all the same, that plain
    // connection ends here, before any statement.
    if (tls.mode != TlsMode::Disabled && tls.mode != TlsMode::Preferred && !tlsChecked &&
        api.get_ssl_cipher(h) == nullptr) {
        lastErrorNumber_ = CR_SSL_CONNECTION_ERROR;
        api.close(h);
        ClientLibrary::release();
        throw Error(name_ + " : Server connect failed.");
    }
    if (api.select_db(h, DatabaseName.c_str()) != 0)
        fail(h, std::string("failed to select database: ") + api.error(h));
    handle_ = h;
}

} // namespace tovrin::db
