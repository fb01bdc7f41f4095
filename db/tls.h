#pragma once
// TLS between the station and its server. The administrator chooses a mode and, for the modes
// that check the server, the authority that signed its certificate; every connection of the
// process takes the options set here unless it carries its own.
#include <string>

namespace tovrin::db {

enum class TlsMode {
    Disabled,      // plain
    Preferred,     // TLS when the server offers it, unverified; plain otherwise
    Required,      // TLS or no connection, unverified
    VerifyCa,      // TLS, the chain checked against the authority, not the name
    VerifyIdentity // TLS, the chain and the server's name checked
};

struct TlsOptions {
    TlsMode mode = TlsMode::Preferred;
    std::string ca, cert, key; // absolute paths; empty: none
    // Set when the keys cannot be used (an unknown mode, a file that cannot be read): every
    // connection then fails with this text, never falls back to a plain one.
    std::string error;
};

// The options that the [MYSQL] keys ssl_mode, ssl_ca, ssl_cert and ssl_key give (paths already
// made absolute). The mode is read in any letter case; without one, an authority means
// VERIFY_IDENTITY, a client certificate or key REQUIRED, nothing PREFERRED. A key that every
// account may read is refused (exposedKeyError).
TlsOptions tlsOptionsFromKeys(const std::string& mode, const std::string& ca,
                              const std::string& cert, const std::string& key);

// What a connection that carries no options of its own takes; PREFERRED until set. Safe on
// any thread.
void setDefaultTlsOptions(const TlsOptions& options);
TlsOptions defaultTlsOptions();

// The text of a private key that every account may read (or write), empty when only its
// owner and its group may. The group may: the package gives the site's client key to the
// operators' group, root keeping it.
std::string exposedKeyError(const std::string& path);

// The text of a file that cannot be read for `what` ("ssl_ca" ...), empty when it can.
std::string unreadableFileError(const std::string& what, const std::string& path);

} // namespace tovrin::db
