// Opening a connection: the client library's options (bounds, character set, local data, TLS)
// and the checks made before the first statement.
#include "common/error.h"
#include "db/bulk_load.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include "db/connection.h"
#include "db/greeting_watch.h"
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

// Whether the server's certificate is checked so that a man in the middle cannot present one
// of his own: the name as well as the chain, or the chain against the site's own authority
// where TLS is demanded (under PREFERRED a man in the middle simply offers no TLS). The chain
// alone against the system's authorities would pass any certificate that a public authority
// signed, for any name.
bool certificateChecked(const TlsOptions& tls) {
    return tls.mode == TlsMode::VerifyIdentity ||
           ((tls.mode == TlsMode::VerifyCa || tls.mode == TlsMode::Required) && !tls.ca.empty());
}

// The login methods that prove the password without sending it, in any form a server could
// turn back into the password: mysql_native_password's scramble and client_ed25519's
// signature. Every other method the client library may load sends the password itself
// (mysql_clear_password, dialog), encrypts it to a key the server sends (sha256_password,
// caching_sha2_password's full authentication), or is unknown.
constexpr const char* kScrambleLogins = "mysql_native_password,client_ed25519";

constexpr const char* kNeedsCheckedTls =
    "the server asks for a login method that sends the password itself or encrypts it to a "
    "key the server chose; the station does that only over TLS with a checked certificate: "
    "give the site's authority as ssl_ca in [MYSQL] of tovrin.ini (with ssl_mode REQUIRED, "
    "VERIFY_CA or VERIFY_IDENTITY, or none)";

} // namespace

void Connection::connect() {
    lastErrorNumber_ = 0;
    lastErrorText_.clear();
    lastFailureInStatement_ = false;
    lastStatementLeft_ = false;
    identity_ = {};
    const ClientApi& api = ClientLibrary::acquire();
    auto fail = [&](MYSQL* h, const std::string& text) {
        if (h) {
            if (lastErrorNumber_ == 0) {
                lastErrorNumber_ = api.error_number(h);
                lastErrorText_ = api.error(h);
            }
            api.close(h);
        }
        if (lastErrorText_.empty())
            lastErrorText_ = text;
        ClientLibrary::release();
        // The user sees `text`; the cause goes with it for the record of failures.
        throw ServerError(name_ + " : " + text, lastErrorNumber_, lastErrorText_, true);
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
    // Without a checked certificate the password never leaves, in any form a server could
    // turn back into it: a man in the middle may have stripped TLS or be its other end. The
    // login starts with the scramble method, which every server takes and switches from.
    const bool passwordMayLeave = certificateChecked(tls);
    if (!passwordMayLeave && (api.options(h, MARIADB_OPT_RESTRICTED_AUTH, kScrambleLogins) != 0 ||
                              api.options(h, MYSQL_DEFAULT_AUTH, "mysql_native_password") != 0)) {
        lastErrorNumber_ = CR_UNKNOWN_ERROR;
        lastErrorText_ = "the client library cannot limit the login methods";
        fail(h, "Server connect failed.");
    }
    // Where the mode demands TLS, the greeting must offer it before anything is answered.
    const bool tlsDemanded = tls.mode != TlsMode::Disabled && tls.mode != TlsMode::Preferred;
    if (tlsDemanded && !tlsChecked && (!api.register_io_callback || !api.get_socket)) {
        lastErrorNumber_ = CR_SSL_CONNECTION_ERROR;
        lastErrorText_ = "the client library cannot show the server's greeting first";
        fail(h, "Server connect failed.");
    }
    bool connected = false;
    bool noTlsOffered = false;
    {
        GreetingWatch watch(api, tlsDemanded ? h : nullptr);
        connected = api.real_connect(h, HostName.c_str(), UserName.c_str(), Password.c_str(),
                                     nullptr, 0, nullptr, 0) != nullptr;
        noTlsOffered = watch.refused();
    }
    if (!connected) {
        if (noTlsOffered) {
            lastErrorNumber_ = CR_SSL_CONNECTION_ERROR;
            lastErrorText_ = "TLS is required (ssl_mode), but the server offers none: nothing "
                             "of the login was sent";
        } else if (api.error_number(h) == CR_PLUGIN_NOT_ALLOWED) {
            lastErrorNumber_ = CR_PLUGIN_NOT_ALLOWED;
            lastErrorText_ = std::string(kNeedsCheckedTls) + " (" + api.error(h) + ")";
        }
        fail(h, "Server connect failed.");
    }
    // A connection that is plain all the same (a library that takes TLS over a local socket
    // for granted) ends here, before any statement.
    if (tlsDemanded && !tlsChecked && api.get_ssl_cipher(h) == nullptr) {
        lastErrorNumber_ = CR_SSL_CONNECTION_ERROR;
        lastErrorText_ = "TLS is required (ssl_mode), but the connection is plain";
        fail(h, "Server connect failed.");
    }
    if (api.select_db(h, DatabaseName.c_str()) != 0) {
        lastErrorNumber_ = api.error_number(h);
        lastErrorText_ = api.error(h);
        fail(h, std::string("failed to select database: ") + api.error(h));
    }
    handle_ = h;
}

} // namespace tovrin::db
