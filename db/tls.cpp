#include "db/tls.h"

#include "common/ascii.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin::db {

namespace {

struct Default {
    std::mutex mutex;
    TlsOptions options;
};

Default& defaults() {
    static Default d;
    return d;
}

} // namespace

std::string unreadableFileError(const std::string& what, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return what + " \"" + path + "\" cannot be read: " + std::strerror(errno);
    ::close(fd);
    return {};
}

std::string exposedKeyError(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IRWXO) == 0)
        return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return "ssl_key \"" + path + "\" may be read by every account (mode " + mode +
           "): a private key must be its owner's and its group's alone (chmod o-rwx)";
}

TlsOptions tlsOptionsFromKeys(const std::string& mode, const std::string& ca,
                              const std::string& cert, const std::string& key) {
    TlsOptions o;
    o.ca = ca;
    o.cert = cert;
    o.key = key;
    static const std::pair<const char*, TlsMode> kModes[] = {
        {"DISABLED", TlsMode::Disabled},
        {"PREFERRED", TlsMode::Preferred},
        {"REQUIRED", TlsMode::Required},
        {"VERIFY_CA", TlsMode::VerifyCa},
        {"VERIFY_IDENTITY", TlsMode::VerifyIdentity}};
    if (mode.empty()) {
        o.mode = !ca.empty()                     ? TlsMode::VerifyIdentity
                 : !cert.empty() || !key.empty() ? TlsMode::Required
                                                 : TlsMode::Preferred;
    } else {
        bool known = false;
        for (const auto& [name, value] : kModes)
            if (equalsIgnoringAsciiCase(mode, name)) {
                o.mode = value;
                known = true;
            }
        if (!known) {
            o.error = "ssl_mode \"" + mode +
                      "\" in tovrin.ini is none of DISABLED, PREFERRED, REQUIRED, VERIFY_CA, "
                      "VERIFY_IDENTITY";
            return o;
        }
    }
    if (o.mode == TlsMode::Disabled && (!ca.empty() || !cert.empty() || !key.empty())) {
        o.error = "ssl_mode DISABLED in tovrin.ini, yet ssl_ca, ssl_cert or ssl_key is given";
        return o;
    }
    for (const auto& [what, path] :
         {std::pair{"ssl_ca", &ca}, std::pair{"ssl_cert", &cert}, std::pair{"ssl_key", &key}})
        if (!path->empty() && o.error.empty())
            o.error = unreadableFileError(what, *path);
    if (o.error.empty() && !key.empty())
        o.error = exposedKeyError(key);
    return o;
}

void setDefaultTlsOptions(const TlsOptions& options) {
    std::lock_guard lock(defaults().mutex);
    defaults().options = options;
}

TlsOptions defaultTlsOptions() {
    std::lock_guard lock(defaults().mutex);
    return defaults().options;
}

} // namespace tovrin::db
