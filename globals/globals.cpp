#include "globals/globals.h"

#include "globals/ini_document.h"
#include "globals/password.h"

#include <QCoreApplication>
#include <QFile>
#include <climits>
#include <unistd.h>

namespace tovrin {

std::string BaseShFile;
std::string OutFile;
std::string MySQLServer;
std::string MySQLBase;
std::string MySQLLogin;
std::string MySQLPass;

namespace {

const char kScan[] = "SCAN";
const char kMySql[] = "MYSQL";

std::string& configPathOverride() {
    static std::string path;
    return path;
}

// The directory of the running executable, ending in its separator.
std::string executableDir() {
    std::string exe;
    if (QCoreApplication::instance()) {
        exe = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
        if (!exe.empty() && exe.back() != '/')
            exe += '/';
        return exe;
    }
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0)
        exe.assign(buf, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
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
    configPathOverride() = path;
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
    if (std::optional<std::string> stored = doc.find(kMySql, "pass"))
        MySQLPass = isProtectedPassword(*stored) ? unprotectPassword(*stored) : *stored;
}

void SaveConfig() {
    IniDocument doc;
    DocumentRelease release(doc);
    doc.open(configFilePath());
    // Protected before the first write, so that a password that cannot be protected leaves
    // the file as it was.
    const std::string protectedPass = protectPassword(MySQLPass);
    doc.write(kScan, "base_sh_file", BaseShFile);
    doc.write(kScan, "base_file", OutFile);
    doc.write(kMySql, "server", MySQLServer);
    doc.write(kMySql, "base", MySQLBase);
    doc.write(kMySql, "login", MySQLLogin);
    doc.write(kMySql, "pass", protectedPass);
}

} // namespace tovrin
