#include "globals/globals.h"

#include "globals/ini_document.h"
#include "globals/password.h"

#include "common/error.h"
#include "common/posix_file.h"

#include <QCoreApplication>
#include <QFile>
#include <unistd.h>
#include <utility>

namespace tovrin {

std::string BaseShFile;
std::string OutFile;
std::string MySQLServer;
std::string MySQLBase;
std::string MySQLLogin;
std::string MySQLPass;
TlsKeys MySQLTlsKeys;

namespace {

const char kScan[] = "SCAN";
const char kMySql[] = "MYSQL";

bool passwordLost = false;

std::string& configPathOverride() {
    static std::string path;
    return path;
}

// The directory of the running executable, ending in its separator, byte for byte as the
// kernel names it now: a folder renamed while the station runs is followed, and a name that
// is not valid UTF-8 stays as it is. A deleted executable's link ends in " (deleted)", which
// stands in the file name part and so never reaches the directory.
std::string executableDir() {
    std::string exe;
    for (std::size_t size = 256; size <= (std::size_t(1) << 20); size *= 2) {
        exe.resize(size);
        const ssize_t n = readlink("/proc/self/exe", exe.data(), size);
        if (n < 0) {
            exe.clear();
            break;
        }
        if (std::size_t(n) < size) {
            exe.resize(std::size_t(n));
            break;
        }
    }
    if (exe.empty() || exe.front() != '/') {
        // No /proc: what Qt found at start-up is the best that remains.
        if (QCoreApplication::instance())
            exe = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    }
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string("/") : exe.substr(0, slash + 1);
}

// Drops the document whichever way the procedure ends.
class DocumentRelease {
public:
    explicit DocumentRelease(IniDocument& doc) : doc_(doc) {}
    ~DocumentRelease() { doc_.release(); }
    DocumentRelease(const DocumentRelease&) = delete;
    DocumentRelease& operator=(const DocumentRelease&) = delete;

private:
    IniDocument& doc_;
};

} // namespace

std::string configFilePath() {
    if (!configPathOverride().empty())
        return configPathOverride();
    return executableDir() + "tovrin.ini";
}

void setConfigFilePathForTesting(const std::string& path) {
    setConfigFilePath(path);
}

void setConfigFilePath(const std::string& path) {
    configPathOverride() = path;
}

bool passwordUnreadable() {
    return passwordLost;
}

void ReadConfig() {
    IniDocument doc;
    DocumentRelease release(doc);
    doc.open(configFilePath());
    BaseShFile = doc.read(kScan, "base_sh_file", BaseShFile);
    OutFile = doc.read(kScan, "base_file", OutFile);
    MySQLServer = doc.read(kMySql, "server", MySQLServer);
    MySQLBase = doc.read(kMySql, "base", MySQLBase);
    MySQLLogin = doc.read(kMySql, "login", MySQLLogin);
    // Only a stored value is turned back: a missing key keeps the password as it is, even
    // one that happens to look protected. A protected value that cannot be turned back
    // (another account or machine, a damaged file) reads as an empty password.
    if (std::optional<std::string> stored = doc.find(kMySql, "pass")) {
        const bool isProtected = isProtectedPassword(*stored);
        MySQLPass = isProtected ? unprotectPassword(*stored) : *stored;
        // The protected form of the empty password is the empty text, so an empty result
        // from a protected one means it could not be turned back.
        passwordLost = isProtected && MySQLPass.empty();
    }
    // Relative paths name files beside the real settings file, not beside a link to it: the
    // package links tovrin.ini from the program's folder into /etc/tovrin, where the site's
    // files belong.
    const std::string path = configFilePath();
    const std::optional<WalkedPath> real = walkPath(path);
    const std::string folder = real ? real->text + "/" : path.substr(0, path.rfind('/') + 1);
    auto file = [&](const char* key) {
        std::string value = doc.read(kMySql, key, {});
        return value.empty() || value.front() == '/' ? value : folder + value;
    };
    MySQLTlsKeys = {doc.read(kMySql, "ssl_mode", {}), file("ssl_ca"), file("ssl_cert"),
                    file("ssl_key")};
}

ConnectionSettings connectionSettings() {
    return {MySQLServer, MySQLBase, MySQLLogin, MySQLPass, MySQLTlsKeys};
}

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

void SaveConfig() {
    const std::pair<const char*, const std::string*> settings[] = {
        {"BaseShFile", &BaseShFile}, {"OutFile", &OutFile},       {"MySQLServer", &MySQLServer},
        {"MySQLBase", &MySQLBase},   {"MySQLLogin", &MySQLLogin}, {"MySQLPass", &MySQLPass}};
    for (const auto& [name, value] : settings)
        if (holdsLineBreak(*value))
            throw Error(std::string(name) + " holds a line break and cannot be saved");
    IniDocument doc;
    DocumentRelease release(doc);
    doc.open(configFilePath());
    // Protected before the first write, so that a password that cannot be protected leaves
    // the file as it was. A password that did not change keeps the protected form the file
    // holds (a fresh one would differ at every save by its random nonce): unchanged means the
    // stored form turns back into exactly this password.
    std::string protectedPass;
    const std::optional<std::string> stored = doc.find(kMySql, "pass");
    if (!MySQLPass.empty() && stored && isProtectedPassword(*stored) &&
        unprotectPassword(*stored) == MySQLPass)
        protectedPass = *stored;
    else
        protectedPass = protectPassword(MySQLPass);
    doc.write(kScan, "base_sh_file", BaseShFile);
    doc.write(kScan, "base_file", OutFile);
    doc.write(kMySql, "server", MySQLServer);
    doc.write(kMySql, "base", MySQLBase);
    doc.write(kMySql, "login", MySQLLogin);
    doc.write(kMySql, "pass", protectedPass);
}

} // namespace tovrin
