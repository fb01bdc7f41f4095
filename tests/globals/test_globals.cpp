// The six settings, the configuration file beside the executable and the protected password,
// on real files in temporary folders.
#include "common/error.h"
#include "globals/globals.h"
#include "globals/password.h"
#include "tests/helpers/file_checks.h"
#include "tests/helpers/file_size_limit.h"
#include "tests/helpers/ordinary_account.h"
#include "tests/helpers/qtest_printers.h"
#include "tests/helpers/table_rows.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovrin;
using tovrin::test::Change;
using tovrin::test::entriesOf;
using tovrin::test::fileBytes;
using tovrin::test::modeOf;

namespace {

using Settings = QList<QByteArray>;

const QByteArray kPassMarker = "@PASS@";

void setSettings(const Settings& s) {
    Q_ASSERT(s.size() == 6);
    BaseShFile = s[0].toStdString();
    OutFile = s[1].toStdString();
    MySQLServer = s[2].toStdString();
    MySQLBase = s[3].toStdString();
    MySQLLogin = s[4].toStdString();
    MySQLPass = s[5].toStdString();
}

Settings currentSettings() {
    auto b = [](const std::string& v) {
        return QByteArray(v.data(), qsizetype(v.size()));
    };
    return {b(BaseShFile), b(OutFile), b(MySQLServer), b(MySQLBase), b(MySQLLogin), b(MySQLPass)};
}

const Settings kSentinels = {"keep0", "keep1", "keep2", "keep3", "keep4", "keep5"};
const Settings kEmpty = {"", "", "", "", "", ""};

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// A copy of this test program started from a folder of its own as a child, talked to over
// pipes. The paths are bytes: a folder named in CP1251 cannot pass through a QString.
class ConfigChild {
public:
    ConfigChild(const std::string& exe, const std::string& cwd) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            setenv("TOVRIN_CONFIG_CHILD", "1", 1);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~ConfigChild() {
        if (toChild_ >= 0)
            close(toChild_);
        if (fromChild_ >= 0)
            close(fromChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ConfigChild(const ConfigChild&) = delete;
    ConfigChild& operator=(const ConfigChild&) = delete;

    bool started() const { return pid_ > 0 && toChild_ >= 0; }
    // The next line the child writes that starts with the prefix, without it; empty on a
    // timeout or the end of its output.
    std::string lineStartingWith(const std::string& prefix, int timeoutMs = 60000) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
                continue;
            }
            const int left = timeoutMs - int(clock.elapsed());
            pollfd p{fromChild_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return {};
            char chunk[4096];
            const ssize_t n = read(fromChild_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, std::size_t(n));
        }
    }
    void goOn() {
        const char go[] = "go\n";
        if (write(toChild_, go, sizeof go - 1) != ssize_t(sizeof go - 1))
            close(toChild_);
    }
    int exitCode() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

std::string hexOf(const std::string& bytes) {
    return QByteArray(bytes.data(), qsizetype(bytes.size())).toHex().toStdString();
}

// The child's side: says it runs, waits until the parent has moved things around, then saves
// and reads the settings and reports the path it used, in hex.
int runConfigChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 2;
    BaseShFile = "/in/ref.xml";
    OutFile = "/out/res.xml";
    MySQLServer = "db.local";
    try {
        SaveConfig();
        BaseShFile.clear();
        ReadConfig();
    } catch (const Error& e) {
        std::printf("error:%s\n", e.what());
        return 3;
    }
    std::printf("path:%s\nread:%s\n", hexOf(configFilePath()).c_str(), BaseShFile.c_str());
    std::fflush(stdout);
    return 0;
}

// Spoils a good key file; the spare path is free for a file of the fault's own.
using KeyFault = std::function<void(const QString& keyFile, const QString& spare)>;

} // namespace

Q_DECLARE_METATYPE(KeyFault)

class TestGlobals : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QTemporaryDir> keys_;
    QString ini_;

    // The bytes must equal the expected ones, where kPassMarker stands for the protected form
    // of the password.
    void compareLayout(const QByteArray& actual, const QByteArray& expected,
                       const std::string& password) {
        const qsizetype at = expected.indexOf(kPassMarker);
        if (at < 0) {
            QCOMPARE(actual, expected);
            return;
        }
        const QByteArray tail = expected.mid(at + kPassMarker.size());
        QCOMPARE(actual.left(at), expected.left(at));
        QVERIFY2(actual.endsWith(tail), actual.constData());
        const QByteArray stored = actual.mid(at, actual.size() - at - tail.size());
        QVERIFY(stored.startsWith(kProtectedPasswordPrefix));
        QVERIFY(!stored.contains('\r') && !stored.contains('\n'));
        QCOMPARE(unprotectPassword(stored.toStdString()), password);
    }

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        keys_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid() && keys_->isValid());
        ini_ = dir_->filePath(QStringLiteral("tovrin.ini"));
        setConfigFilePathForTesting(QFile::encodeName(ini_).toStdString());
        setPasswordKeyDirForTesting(
            QFile::encodeName(keys_->filePath(QStringLiteral("key-dir"))).toStdString());
        setSettings(kEmpty);
    }

    void cleanup() {
        chmod(QFile::encodeName(dir_->path()).constData(), 0700);
        // Never through a link: a test's tovrin.ini may be a link to /dev/null, which a chmod
        // as root would close to every other account.
        (void)fchmodat(AT_FDCWD, QFile::encodeName(ini_).constData(), 0600, AT_SYMLINK_NOFOLLOW);
        setConfigFilePathForTesting({});
        setPasswordKeyDirForTesting({});
        dir_.reset();
        keys_.reset();
    }

    void configPathIsBesideExecutable() {
        setConfigFilePathForTesting({});
        const std::string expected = QFile::encodeName(QCoreApplication::applicationDirPath() +
                                                       QStringLiteral("/tovrin.ini"))
                                         .toStdString();
        QCOMPARE(configFilePath(), expected);

        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        QVERIFY(n > 0);
        std::string exePath(exe, size_t(n));
        QCOMPARE(configFilePath(), exePath.substr(0, exePath.rfind('/') + 1) + "tovrin.ini");

        // The working directory plays no part.
        const QString oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir_->path()));
        const std::string fromElsewhere = configFilePath();
        QVERIFY(QDir::setCurrent(oldCwd));
        QCOMPARE(fromElsewhere, expected);
    }

    // The path comes from the executable's real path at every save and read, byte for byte:
    // a folder named in CP1251 (not valid UTF-8), a folder renamed while the program runs, an
    // executable deleted while it runs. The program is a copy of this test started from there.
    void configPathFollowsExecutable_data() {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("renamedTo"); // empty: stays where it is
        QTest::addColumn<bool>("deleteExecutable");
        QTest::newRow("utf-8 name") << QByteArray("Станция 1") << QByteArray() << false;
        // "Склад" in CP1251.
        QTest::newRow("cp1251 name") << QByteArray("\xD1\xEA\xEB\xE0\xE4") << QByteArray() << false;
        QTest::newRow("renamed while running") << QByteArray("old") << QByteArray("new") << false;
        QTest::newRow("renamed to a cp1251 name")
            << QByteArray("old") << QByteArray("\xD1\xEA\xEB\xE0\xE4 2") << false;
        QTest::newRow("cp1251 name renamed to utf-8")
            << QByteArray("\xD1\xEA\xEB\xE0\xE4") << QByteArray("Склад") << false;
        QTest::newRow("executable deleted while running")
            << QByteArray("gone") << QByteArray() << true;
        QTest::newRow("name with blanks and a line break")
            << QByteArray(" a \"b\"\nc ") << QByteArray() << false;
    }
    void configPathFollowsExecutable() {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, renamedTo);
        QFETCH(bool, deleteExecutable);
        namespace fs = std::filesystem;
        const std::string root = QFile::encodeName(dir_->path()).toStdString() + "/";
        const std::string from = root + folder.toStdString();
        const std::string to = renamedTo.isEmpty() ? from : root + renamedTo.toStdString();
        QVERIFY(mkdir(from.c_str(), 0700) == 0);
        std::error_code ec;
        const std::string exe = from + "/tovrin-test";
        fs::copy_file(
            fs::path(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString()),
            fs::path(exe), ec);
        QVERIFY2(!ec, ec.message().c_str());

        // QTemporaryDir cannot name what is not UTF-8: the folder goes by its bytes.
        struct RemoveFolder {
            std::string path;
            ~RemoveFolder() {
                std::error_code ignored;
                std::filesystem::remove_all(std::filesystem::path(path), ignored);
            }
        } removeFrom{from}, removeTo{to};

        const std::string elsewhere = root + "elsewhere";
        QVERIFY(mkdir(elsewhere.c_str(), 0700) == 0);
        ConfigChild child(exe, elsewhere);
        QVERIFY(child.started());
        QCOMPARE(child.lineStartingWith("ready"), std::string());
        if (renamedTo.size())
            QVERIFY(rename(from.c_str(), to.c_str()) == 0);
        if (deleteExecutable)
            QVERIFY(unlink(exe.c_str()) == 0);
        child.goOn();
        const std::string path = child.lineStartingWith("path:");
        const std::string read = child.lineStartingWith("read:");
        QCOMPARE(child.exitCode(), 0);

        QCOMPARE(path, hexOf(to + "/tovrin.ini"));
        QCOMPARE(read, std::string("/in/ref.xml"));
        QCOMPARE(fileBytes(to + "/tovrin.ini"),
                 QByteArray("[SCAN]\r\nbase_sh_file=/in/ref.xml\r\nbase_file=/out/res.xml\r\n\r\n"
                            "[MYSQL]\r\nserver=db.local\r\n"));
        // Nothing landed in the working directory or beside the folder.
        QVERIFY(!fs::exists(fs::path(elsewhere + "/tovrin.ini")));
        QVERIFY(!fs::exists(fs::path(root + "tovrin.ini")));
        if (renamedTo.size())
            QVERIFY(!fs::exists(fs::path(from)));
    }

    void saveLayout_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QByteArray>("expected");

        const Settings all = {"/home/оператор/справочник.xml",
                              "C:\\out\\results.xml",
                              "db.example.lan",
                              "склад",
                              "operator",
                              "s3cr=t \"pw\""};
        QTest::newRow("new file, all six set")
            << false << QByteArray() << all
            << QByteArray(
                   "[SCAN]\r\nbase_sh_file=/home/оператор/справочник.xml\r\n"
                   "base_file=C:\\out\\results.xml\r\n\r\n[MYSQL]\r\nserver=db.example.lan\r\n"
                   "base=склад\r\nlogin=operator\r\npass=@PASS@\r\n");
        QTest::newRow("new file, all six empty") << false << QByteArray() << kEmpty << QByteArray();
        QTest::newRow("new file, database settings empty")
            << false << QByteArray() << Settings{"a.xml", "b.xml", "", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_sh_file=a.xml\r\nbase_file=b.xml\r\n");
        QTest::newRow("new file, only the password")
            << false << QByteArray() << Settings{"", "", "", "", "", "pw"}
            << QByteArray("[MYSQL]\r\npass=@PASS@\r\n");
        QTest::newRow("other letter case updated in place")
            << true
            << QByteArray("[scan]\r\nBASE_SH_FILE=old\r\nBase_File=old2\r\n[Mysql]\r\nSERVER=h\r\n")
            << Settings{"n1", "n2", "h2", "b", "l", "p"}
            << QByteArray(
                   "[scan]\r\nBASE_SH_FILE=n1\r\nBase_File=n2\r\n\r\n[Mysql]\r\nSERVER=h2\r\n"
                   "base=b\r\nlogin=l\r\npass=@PASS@\r\n");
        QTest::newRow("blanks around the equals sign dropped")
            << true
            << QByteArray("[SCAN]\r\n  base_file   =   old  \r\nother_key \t=  kept value \r\n")
            << Settings{"", "new", "", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_file=new\r\nother_key=kept value\r\n");
        QTest::newRow("equals sign inside values")
            << true << QByteArray("[SCAN]\r\nx=1=2\r\n")
            << Settings{"/a=b/c=d.xml", "", "", "", "", ""}
            << QByteArray("[SCAN]\r\nx=1=2\r\nbase_sh_file=/a=b/c=d.xml\r\n");
        QTest::newRow("quoted value replaced, other quotes kept")
            << true << QByteArray("[SCAN]\r\nbase_sh_file=\"/old path/ref.xml\"\r\nnote='x'\r\n")
            << Settings{"/new.xml", "", "", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_sh_file=/new.xml\r\nnote='x'\r\n");
        QTest::newRow("unknown sections and comments kept in order")
            << true
            << QByteArray(
                   "[FIRST]\r\na=1\r\n\r\n\r\n; note\r\nb=2\r\n[SCAN]\r\nbase_file=old\r\n\r\n"
                   "extra=3\r\n[LAST]\r\n;end\r\n\r\n")
            << Settings{"", "new", "h", "", "", ""}
            << QByteArray(
                   "[FIRST]\r\na=1\r\n; note\r\nb=2\r\n\r\n[SCAN]\r\nbase_file=new\r\nextra=3\r\n"
                   "\r\n[LAST]\r\n;end\r\n\r\n[MYSQL]\r\nserver=h\r\n");
        QTest::newRow("comment block before the first section")
            << true
            << QByteArray(
                   "; written by hand\r\n  ;second\r\nstray=1\r\n\r\n[SCAN]\r\nbase_file=o\r\n")
            << Settings{"", "n", "", "", "", ""}
            << QByteArray("; written by hand\r\n;second\r\nstray=1\r\n[SCAN]\r\nbase_file=n\r\n");
        QTest::newRow("text before the first section dropped")
            << true << QByteArray("junk line\r\nk=v\r\n[SCAN]\r\n")
            << Settings{"", "n", "", "", "", ""} << QByteArray("[SCAN]\r\nbase_file=n\r\n");
        QTest::newRow("line without equals sign") << true << QByteArray("[X]\r\njust text\r\n")
                                                  << kEmpty << QByteArray("[X]\r\n=just text\r\n");
        QTest::newRow("entry with empty key never matches")
            << true << QByteArray("[SCAN]\r\n=base_file\r\n") << Settings{"", "n", "", "", "", ""}
            << QByteArray("[SCAN]\r\n=base_file\r\nbase_file=n\r\n");
        QTest::newRow("LF line ends")
            << true << QByteArray("[SCAN]\nbase_file=o\n[MYSQL]\nserver=s\n")
            << Settings{"", "n", "s2", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_file=n\r\n\r\n[MYSQL]\r\nserver=s2\r\n");
        QTest::newRow("CR line ends, no end at the last line")
            << true << QByteArray("[SCAN]\rbase_file=o\r[MYSQL]\rserver=s")
            << Settings{"", "n", "s2", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_file=n\r\n\r\n[MYSQL]\r\nserver=s2\r\n");
        QTest::newRow("empty password removes pass")
            << true << QByteArray("[MYSQL]\r\nserver=s\r\npass=old\r\n")
            << Settings{"", "", "s", "", "", ""} << QByteArray("[MYSQL]\r\nserver=s\r\n");
        QTest::newRow("emptied sections stay as headers")
            << true << QByteArray("[SCAN]\r\nbase_file=o\r\n[MYSQL]\r\npass=x\r\n") << kEmpty
            << QByteArray("[SCAN]\r\n\r\n[MYSQL]\r\n");
        QTest::newRow("first of duplicate sections and keys used")
            << true
            << QByteArray("[SCAN]\r\nbase_file=1\r\nBASE_FILE=2\r\n[scan]\r\nbase_file=3\r\n")
            << Settings{"", "n", "", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_file=n\r\nBASE_FILE=2\r\n\r\n[scan]\r\nbase_file=3\r\n");
        QTest::newRow("blanks inside brackets belong to the name")
            << true << QByteArray("[ SCAN ]\r\nbase_file=o\r\n")
            << Settings{"", "n", "", "", "", ""}
            << QByteArray("[ SCAN ]\r\nbase_file=o\r\n\r\n[SCAN]\r\nbase_file=n\r\n");
        QTest::newRow("blanks around setting values do not survive")
            << false << QByteArray() << Settings{"  /p.xml\t", " o.xml ", "", "", "", ""}
            << QByteArray("[SCAN]\r\nbase_sh_file=/p.xml\r\nbase_file=o.xml\r\n");
        QTest::newRow("byte order mark dropped, its section kept in place")
            << true << QByteArray("\xEF\xBB\xBF[SCAN]\r\nbase_file=o\r\n[MYSQL]\r\nlogin=l\r\n")
            << Settings{"", "n", "", "", "l", ""}
            << QByteArray("[SCAN]\r\nbase_file=n\r\n\r\n[MYSQL]\r\nlogin=l\r\n");
        QTest::newRow("backslashes are ordinary characters")
            << true << QByteArray("[SCAN]\r\npath=a\\\r\nnext=b\r\n")
            << Settings{"D:\\ref\\", "", "", "", "", ""}
            << QByteArray("[SCAN]\r\npath=a\\\r\nnext=b\r\nbase_sh_file=D:\\ref\\\r\n");
    }

    void saveLayout() {
        QFETCH(bool, exists);
        QFETCH(QByteArray, before);
        QFETCH(Settings, settings);
        QFETCH(QByteArray, expected);
        if (exists)
            QVERIFY(writeBytes(ini_, before));
        setSettings(settings);

        SaveConfig();

        QVERIFY(QFileInfo::exists(ini_));
        compareLayout(fileBytes(ini_), expected, MySQLPass);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(currentSettings(), settings);
        QCOMPARE(entriesOf(dir_->path()), QStringList{QStringLiteral("tovrin.ini")});
    }

    void readValues_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<Settings>("expected");

        QTest::newRow("all six")
            << QByteArray(
                   "[SCAN]\r\nbase_sh_file=/дом/справочник.xml\r\nbase_file=C:\\r.xml\r\n\r\n"
                   "[MYSQL]\r\nserver=h\r\nbase=b\r\nlogin=l\r\npass=plain\r\n")
            << Settings{"/дом/справочник.xml", "C:\\r.xml", "h", "b", "l", "plain"};
        QTest::newRow("empty file keeps every setting") << QByteArray() << kSentinels;
        QTest::newRow("missing keys keep their setting")
            << QByteArray("[SCAN]\r\nbase_file=o\r\n[MYSQL]\r\nlogin=l\r\n")
            << Settings{"keep0", "o", "keep2", "keep3", "l", "keep5"};
        QTest::newRow("other letter case")
            << QByteArray("[scan]\r\nBASE_SH_FILE=a\r\n[MySQL]\r\nSeRvEr=s\r\n")
            << Settings{"a", "keep1", "s", "keep3", "keep4", "keep5"};
        QTest::newRow("blanks and control bytes trimmed")
            << QByteArray("  [SCAN]  \r\n\t base_file \t=\t x y \t\x01\r\n")
            << Settings{"keep0", "x y", "keep2", "keep3", "keep4", "keep5"};
        QTest::newRow("only the first equals sign separates")
            << QByteArray("[SCAN]\r\nbase_file==a=b\r\n")
            << Settings{"keep0", "=a=b", "keep2", "keep3", "keep4", "keep5"};
        QTest::newRow("stored empty value replaces the setting")
            << QByteArray("[SCAN]\r\nbase_file=\r\n")
            << Settings{"keep0", "", "keep2", "keep3", "keep4", "keep5"};
        QTest::newRow("LF line ends")
            << QByteArray("[SCAN]\nbase_sh_file=a\nbase_file=b\n[MYSQL]\nserver=s\n")
            << Settings{"a", "b", "s", "keep3", "keep4", "keep5"};
        QTest::newRow("CR line ends")
            << QByteArray("[SCAN]\rbase_sh_file=a\rbase_file=b\r[MYSQL]\rserver=s")
            << Settings{"a", "b", "s", "keep3", "keep4", "keep5"};
        QTest::newRow("mixed line ends")
            << QByteArray("[SCAN]\r\nbase_sh_file=a\n\rbase_file=b\r\r\n[MYSQL]\nserver=s")
            << Settings{"a", "b", "s", "keep3", "keep4", "keep5"};
        QTest::newRow("first duplicate used")
            << QByteArray("[SCAN]\r\nbase_file=1\r\nBASE_FILE=2\r\n[scan]\r\nbase_sh_file=3\r\n")
            << Settings{"keep0", "1", "keep2", "keep3", "keep4", "keep5"};
        QTest::newRow("comments and the comment block never match")
            << QByteArray(";c\r\nbase_file=z\r\n[SCAN]\r\n;base_sh_file=z\r\n") << kSentinels;
        // An editor's mark would otherwise hide the first section.
        QTest::newRow("byte order mark skipped")
            << QByteArray("\xEF\xBB\xBF[SCAN]\r\nbase_file=z\r\n[MYSQL]\r\nserver=s\r\n")
            << Settings{"keep0", "z", "s", "keep3", "keep4", "keep5"};
        QTest::newRow("byte order mark before a comment block")
            << QByteArray("\xEF\xBB\xBF;c\r\n[SCAN]\r\nbase_file=z\r\n")
            << Settings{"keep0", "z", "keep2", "keep3", "keep4", "keep5"};
        QTest::newRow("a second byte order mark is text")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF[SCAN]\r\nbase_file=z\r\n") << kSentinels;
        QTest::newRow("blanks inside brackets belong to the name")
            << QByteArray("[ SCAN ]\r\nbase_file=z\r\n") << kSentinels;
        const QList<std::pair<const char*, QByteArray>> quotes = {
            {"double quotes", "\"/p q/r.xml\""},
            {"apostrophes", "'x'"},
            {"unlike quotes", "\"x'"},
            {"lone quote", "\""},
            {"empty quotes", "\"\""},
            {"one pair only", R"(""x"")"},
            {"quote inside", "a\"b\""}};
        const QList<QByteArray> unquoted = {"/p q/r.xml", "x", "\"x'", "\"", "", "\"x\"", "a\"b\""};
        for (qsizetype i = 0; i < quotes.size(); ++i)
            QTest::newRow(quotes[i].first)
                << (QByteArray("[SCAN]\r\nbase_file=") + quotes[i].second + "\r\n")
                << Settings{"keep0", unquoted[i], "keep2", "keep3", "keep4", "keep5"};
    }

    void readValues() {
        QFETCH(QByteArray, file);
        QFETCH(Settings, expected);
        QVERIFY(writeBytes(ini_, file));
        setSettings(kSentinels);

        ReadConfig();

        QCOMPARE(currentSettings(), expected);
        QCOMPARE(fileBytes(ini_), file); // reading never writes
    }

    void readWithoutFileKeepsSettingsAndCreatesNothing() {
        ReadConfig();
        QCOMPARE(currentSettings(), kEmpty);
        setSettings(kSentinels);
        ReadConfig();
        QCOMPARE(currentSettings(), kSentinels);
        QVERIFY(entriesOf(dir_->path()).isEmpty());
    }

    void saveThenReadRoundTrip() {
        const Settings all = {"/x/ref.xml", "/x/out.xml", "127.0.0.1",
                              "база",       "user",       "пароль ; = \" '"};
        setSettings(all);
        SaveConfig();
        QVERIFY(!fileBytes(ini_).contains("пароль"));
        setSettings(kEmpty);
        ReadConfig();
        QCOMPARE(currentSettings(), all);
        QVERIFY(!passwordUnreadable());
    }

    // The installed layout: the settings file beside the executable is a link into a folder
    // of its own that the operators may write (setgid, the file 0660), while the station's
    // folder is not theirs. A save replaces the link's target in its folder: the link stays,
    // the file keeps its rights, and nothing is written beside the executable.
    void saveThroughLinkReplacesTargetInItsFolder() {
        const QString station = dir_->filePath(QStringLiteral("opt"));
        const QString settings = dir_->filePath(QStringLiteral("etc"));
        QVERIFY(QDir().mkpath(station) && QDir().mkpath(settings));
        QCOMPARE(chmod(QFile::encodeName(settings).constData(), 02770), 0);
        const QString target = settings + QStringLiteral("/tovrin.ini");
        const QString link = station + QStringLiteral("/tovrin.ini");
        QVERIFY(writeBytes(target, "[SCAN]\nbase_file=old\n"));
        QCOMPARE(chmod(QFile::encodeName(target).constData(), 0660), 0);
        QVERIFY(QFile::link(target, link));
        QCOMPARE(chmod(QFile::encodeName(station).constData(), 0555), 0);
        setConfigFilePathForTesting(QFile::encodeName(link).toStdString());
        const Settings wanted = {"/x/ref.xml", "/x/out.xml", "db", "tovrin", "station1", "p"};
        setSettings(wanted);

        SaveConfig();

        QCOMPARE(chmod(QFile::encodeName(station).constData(), 0700), 0);
        QCOMPARE(QFileInfo(link).symLinkTarget(), target);
        QVERIFY(fileBytes(target).contains("base_file=/x/out.xml"));
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(target).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0660));
        QCOMPARE(entriesOf(station), QStringList{QStringLiteral("tovrin.ini")});
        QCOMPARE(entriesOf(settings), QStringList{QStringLiteral("tovrin.ini")});
        setSettings(kEmpty);
        ReadConfig();
        QCOMPARE(currentSettings(), wanted);
    }

    // The package's layout, shared by the operators of one group: the program's folder (root's)
    // links tovrin.ini into the settings folder, root's and the group's (2770). Each operator
    // saves after the other and after the install; a link one of them plants there for the file
    // of another account is followed neither for that account's save nor for its read, root's
    // included. Accounts are played by children that take their ids (root only).
    void operatorsShareThePackagesSettingsFolder() {
        if (geteuid() != 0)
            QSKIP("other accounts are played by children that only root may start");
        constexpr gid_t kGroup = 4300;
        constexpr uid_t kA = 4301, kB = 4302;
        QCOMPARE(chmod(QFile::encodeName(dir_->path()).constData(), 0755), 0);
        const QString program = dir_->filePath(QStringLiteral("opt"));
        const QString settings = dir_->filePath(QStringLiteral("etc"));
        QVERIFY(QDir().mkpath(program) && QDir().mkpath(settings));
        const QByteArray folder = QFile::encodeName(settings);
        QCOMPARE(chown(folder.constData(), 0, kGroup), 0);
        QCOMPARE(chmod(folder.constData(), 02770), 0);
        const QString target = settings + QStringLiteral("/tovrin.ini");
        const QString link = program + QStringLiteral("/tovrin.ini");
        // As the package installs it.
        QVERIFY(writeBytes(target, "[SCAN]\r\nbase_file=installed\r\n"));
        QCOMPARE(chown(QFile::encodeName(target).constData(), 0, kGroup), 0);
        QCOMPARE(chmod(QFile::encodeName(target).constData(), 0660), 0);
        QVERIFY(QFile::link(target, link));
        // Runs `work` as the operator `uid` of the group; its exit status says how it went.
        auto as = [&](uid_t uid, const std::function<int()>& work) {
            const pid_t child = fork();
            if (child == 0) {
                const gid_t groups[] = {kGroup};
                if (setgroups(1, groups) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                    _exit(90);
                umask(022);
                _exit(work());
            }
            int status = 0;
            waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        };
        const std::string linkPath = QFile::encodeName(link).toStdString();
        auto save = [&](const char* outFile) {
            return [&, outFile] {
                setConfigFilePathForTesting(linkPath);
                setSettings({"", outFile, "", "", "", ""});
                const std::string e = errorOf(SaveConfig);
                // A save reads the file first: a refused link ends it there.
                const bool refused = e.rfind("Unable to create file", 0) == 0 ||
                                     e.rfind("Unable to open file", 0) == 0;
                return e == "<no error>" ? 0 : refused ? 1 : 2;
            };
        };
        auto ownerOf = [&](const QString& file) {
            struct stat st {};
            stat(QFile::encodeName(file).constData(), &st);
            return std::tuple{st.st_uid, st.st_gid, st.st_mode & 07777};
        };
        QCOMPARE(as(kB, save("by-B")), 0);
        QCOMPARE(ownerOf(target), std::tuple(kB, kGroup, mode_t(0660)));
        QCOMPARE(as(kA, save("by-A")), 0);
        QCOMPARE(ownerOf(target), std::tuple(kA, kGroup, mode_t(0660)));
        QCOMPARE(as(kB, save("by-B again")), 0);
        QVERIFY(fileBytes(target).contains("base_file=by-B again"));
        QCOMPARE(entriesOf(settings), QStringList{QStringLiteral("tovrin.ini")});

        // A plants a link to B's own file, then to a file of root's alone.
        const QString bsFile = dir_->filePath(QStringLiteral("b-private"));
        const QString rootsFile = dir_->filePath(QStringLiteral("root-only"));
        for (const QString& victim : {bsFile, rootsFile}) {
            QVERIFY(writeBytes(victim, "[SCAN]\r\nbase_file=victim\r\n"));
            QCOMPARE(chown(QFile::encodeName(victim).constData(), victim == bsFile ? kB : 0, 0), 0);
            QCOMPARE(chmod(QFile::encodeName(victim).constData(), 0600), 0);
            const std::string planted = QFile::encodeName(target).toStdString();
            const std::string victimPath = QFile::encodeName(victim).toStdString();
            QCOMPARE(as(kA,
                        [&] {
                            return unlink(planted.c_str()) == 0 &&
                                           symlink(victimPath.c_str(), planted.c_str()) == 0
                                       ? 0
                                       : 1;
                        }),
                     0);
            const uid_t saver = victim == bsFile ? kB : 0;
            auto readByVictim = [&] {
                setConfigFilePathForTesting(linkPath);
                return errorOf(ReadConfig).rfind("Unable to open file", 0) == 0 ? 0 : 1;
            };
            if (saver == 0) {
                QCOMPARE(save("by root")(), 1);
                QCOMPARE(readByVictim(), 0);
            } else {
                QCOMPARE(as(saver, save("by B")), 1);
                QCOMPARE(as(saver, readByVictim), 0);
            }
            QCOMPARE(fileBytes(victim), QByteArray("[SCAN]\r\nbase_file=victim\r\n"));
            QVERIFY(QFileInfo(target).isSymLink());
        }
        setConfigFilePathForTesting(QFile::encodeName(ini_).toStdString());
    }

    // A tovrin.ini that a save creates holds the database account: it is the saver's alone
    // under any umask, or also the group's in a set-group-ID folder of the group.
    void createdSettingsFileIsPrivate_data() {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("fileMode");
        QTest::newRow("the account's own folder") << 0755 << 0600;
        QTest::newRow("a folder the group may write") << 0770 << 0600;
        QTest::newRow("the package's settings folder") << 02770 << 0660;
        QTest::newRow("a set-group-ID folder the group may read") << 02750 << 0640;
    }
    void createdSettingsFileIsPrivate() {
        QFETCH(int, folderMode);
        QFETCH(int, fileMode);
        const QString folder = dir_->filePath(QStringLiteral("settings"));
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
        const QString file = folder + QStringLiteral("/tovrin.ini");
        setConfigFilePathForTesting(QFile::encodeName(file).toStdString());
        setSettings({"/x/in.xml", "/x/out.xml", "db", "base", "clerk", ""});
        const mode_t before = umask(0);
        SaveConfig();
        umask(before);
        QCOMPARE(int(modeOf(file) & 07777), fileMode);
        setConfigFilePathForTesting(QFile::encodeName(ini_).toStdString());
    }

    // A relative ssl_ca names a file beside the real settings file, where the link from the
    // program's folder leads.
    void relativeTlsPathsFollowTheSettingsFile() {
        const QString program = dir_->filePath(QStringLiteral("program"));
        const QString settings = dir_->filePath(QStringLiteral("settings"));
        QVERIFY(QDir().mkpath(program) && QDir().mkpath(settings));
        QVERIFY(writeBytes(settings + QStringLiteral("/tovrin.ini"),
                           "[MYSQL]\r\nssl_ca=tls/ca.pem\r\nssl_cert=/abs/client.pem\r\n"));
        QVERIFY(QFile::link(settings + QStringLiteral("/tovrin.ini"),
                            program + QStringLiteral("/tovrin.ini")));
        setConfigFilePathForTesting(QFile::encodeName(program + "/tovrin.ini").toStdString());
        ReadConfig();
        QCOMPARE(MySQLTlsKeys.ca, QFile::encodeName(settings).toStdString() + "/tls/ca.pem");
        QCOMPARE(MySQLTlsKeys.cert, std::string("/abs/client.pem"));
        setConfigFilePathForTesting(QFile::encodeName(ini_).toStdString());
    }

    void saveIntoReadOnlyDirectoryFails() {
        if (tovrin::test::runningAsRoot())
            return tovrin::test::runCaseAsOrdinaryAccount();
        const QByteArray old = "[SCAN]\r\nbase_file=old\r\n";
        QVERIFY(writeBytes(ini_, old));
        QCOMPARE(chmod(QFile::encodeName(dir_->path()).constData(), 0500), 0);
        const Settings wanted = {"a", "b", "c", "d", "e", "f"};
        setSettings(wanted);

        QCOMPARE(errorOf(SaveConfig), "Unable to create file \"" + configFilePath() + "\"");

        QCOMPARE(fileBytes(ini_), old);
        QCOMPARE(currentSettings(), wanted);
        QCOMPARE(entriesOf(dir_->path()), QStringList{QStringLiteral("tovrin.ini")});
    }

    void saveOverReadOnlyFileFails() {
        if (tovrin::test::runningAsRoot())
            return tovrin::test::runCaseAsOrdinaryAccount();
        const QByteArray old = "[SCAN]\r\nbase_file=old\r\n";
        QVERIFY(writeBytes(ini_, old));
        QCOMPARE(chmod(QFile::encodeName(ini_).constData(), 0400), 0);
        setSettings({"a", "b", "", "", "", ""});

        QCOMPARE(errorOf(SaveConfig), "Unable to create file \"" + configFilePath() + "\"");

        QCOMPARE(fileBytes(ini_), old);
        QCOMPARE(entriesOf(dir_->path()), QStringList{QStringLiteral("tovrin.ini")});
    }

    // Holds for every account, root included: no file can be made below a regular file.
    void saveWhereFolderCannotExistFails() {
        const QString notADir = dir_->filePath(QStringLiteral("plain-file"));
        QVERIFY(writeBytes(notADir, "x"));
        const std::string path =
            QFile::encodeName(notADir + QStringLiteral("/tovrin.ini")).toStdString();
        setConfigFilePathForTesting(path);
        setSettings({"a", "b", "", "", "", ""});

        QCOMPARE(errorOf(SaveConfig), "Unable to create file \"" + path + "\"");
        QCOMPARE(fileBytes(notADir), QByteArray("x"));
        QCOMPARE(currentSettings(), (Settings{"a", "b", "", "", "", ""}));
    }

    void unreadableFileFails() {
        if (tovrin::test::runningAsRoot())
            return tovrin::test::runCaseAsOrdinaryAccount();
        const QByteArray old = "[SCAN]\r\nbase_file=old\r\n";
        QVERIFY(writeBytes(ini_, old));
        QCOMPARE(chmod(QFile::encodeName(ini_).constData(), 0), 0);
        const std::string expected = "Unable to open file \"" + configFilePath() + "\"";

        setSettings(kSentinels);
        QCOMPARE(errorOf(ReadConfig), expected);
        QCOMPARE(currentSettings(), kSentinels);

        setSettings({"a", "b", "c", "d", "e", "f"});
        QCOMPARE(errorOf(SaveConfig), expected);
        QCOMPARE(chmod(QFile::encodeName(ini_).constData(), 0600), 0);
        QCOMPARE(fileBytes(ini_), old);
    }

    // A save after reading a file with a byte-order mark writes none.
    void byteOrderMarkNeverWritten() {
        QVERIFY(writeBytes(ini_, "\xEF\xBB\xBF[SCAN]\r\nbase_file=z\r\n"));
        ReadConfig();
        QCOMPARE(currentSettings().at(1), QByteArray("z"));
        SaveConfig();
        const QByteArray saved = fileBytes(ini_);
        QVERIFY2(saved.startsWith("[SCAN]\r\n"), saved.constData());
        QVERIFY(!saved.contains("\xEF\xBB\xBF"));
        setSettings(kEmpty);
        ReadConfig();
        QCOMPARE(currentSettings().at(1), QByteArray("z"));
    }

    // Only a regular file of at most 1 MiB is read: a FIFO would hold the start for ever, a
    // device fill the memory. Anything else is an unreadable file, for every account, and a
    // save leaves it in place.
    void notAPlainFileFails_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("link to /dev/null") << "null";
        QTest::newRow("1 MiB and one byte") << "large";
    }
    void notAPlainFileFails() {
        QFETCH(QString, kind);
        const QByteArray path = QFile::encodeName(ini_);
        QByteArray large;
        if (kind == "fifo") {
            QCOMPARE(mkfifo(path.constData(), 0600), 0);
        } else if (kind == "large") {
            large = "[SCAN]\r\nbase_file=z\r\n";
            large += QByteArray((1 << 20) + 1 - large.size(), ';');
            QVERIFY(writeBytes(ini_, large));
        } else {
            QCOMPARE(symlink(kind == "zero" ? "/dev/zero" : "/dev/null", path.constData()), 0);
        }
        const std::string expected = "Unable to open file \"" + configFilePath() + "\"";
        setSettings(kSentinels);
        QCOMPARE(errorOf(ReadConfig), expected);
        QCOMPARE(currentSettings(), kSentinels);
        QCOMPARE(errorOf(SaveConfig), expected);
        struct stat st {};
        QCOMPARE(lstat(path.constData(), &st), 0);
        if (kind == "fifo")
            QVERIFY(S_ISFIFO(st.st_mode));
        else if (kind == "large")
            QCOMPARE(fileBytes(ini_), large);
        else
            QVERIFY(S_ISLNK(st.st_mode));
    }

    // Up to the bound, a file is read whole.
    void fileOfOneMiBIsRead() {
        QByteArray file = "[SCAN]\r\nbase_file=z\r\n";
        const QByteArray tail = "[MYSQL]\r\nserver=s\r\n";
        file += ";" + QByteArray((1 << 20) - file.size() - tail.size() - 3, 'c') + "\r\n";
        file += tail;
        QCOMPARE(file.size(), qsizetype(1 << 20));
        QVERIFY(writeBytes(ini_, file));
        setSettings(kSentinels);
        ReadConfig();
        QCOMPARE(currentSettings(), (Settings{"keep0", "z", "s", "keep3", "keep4", "keep5"}));
    }

    // Holds for every account: a folder in the file's place cannot be read as a file.
    void folderInPlaceOfFileFails() {
        QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("tovrin.ini")));
        const std::string expected = "Unable to open file \"" + configFilePath() + "\"";
        setSettings(kSentinels);
        QCOMPARE(errorOf(ReadConfig), expected);
        QCOMPARE(currentSettings(), kSentinels);
        QCOMPARE(errorOf(SaveConfig), expected);
        QVERIFY(QFileInfo(ini_).isDir());
    }

    // A write that stops short (here at the file size limit, as on a full disk) leaves the
    // former file whole.
    void writeStoppingShortKeepsOldFile() {
        const QByteArray old = "[SCAN]\r\nbase_file=old\r\n";
        QVERIFY(writeBytes(ini_, old));
        setSettings({QByteArray(4000, 'p'), "o", "", "", "", ""});

        std::string error;
        {
            tovrin::test::FileSizeLimit limit(100);
            QVERIFY(limit.ok());
            error = errorOf(SaveConfig);
        }

        QCOMPARE(error, std::string("Stream write error"));
        QCOMPARE(fileBytes(ini_), old);
        QCOMPARE(entriesOf(dir_->path()), QStringList{QStringLiteral("tovrin.ini")});
    }

    void protectRoundTrip_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("ascii") << QByteArray("secret");
        QTest::newRow("one character") << QByteArray("x");
        QTest::newRow("cyrillic") << QByteArray("пароль-кладовщика");
        QTest::newRow("ini characters") << QByteArray(R"( ;[a]="b" 'c' \ )");
        QTest::newRow("long") << QByteArray(5000, 'q');
        QTest::newRow("control bytes") << QByteArray("a\tb\x01\x7f", 6);
    }

    void protectRoundTrip() {
        QFETCH(QByteArray, password);
        const std::string plain = password.toStdString();
        const std::string first = protectPassword(plain);
        const std::string second = protectPassword(plain);

        QVERIFY(isProtectedPassword(first));
        QVERIFY(first != second); // a fresh nonce each time
        const std::string body = first.substr(std::string(kProtectedPasswordPrefix).size());
        for (char c : body)
            QVERIFY2(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
                         c == '=',
                     first.c_str());
        if (plain.size() >= 4)
            QVERIFY(first.find(plain) == std::string::npos);
        QCOMPARE(unprotectPassword(first), plain);
        QCOMPARE(unprotectPassword(second), plain);
    }

    void emptyPasswordIsNotProtected() {
        QCOMPARE(protectPassword(""), std::string());
        QVERIFY(!QFileInfo::exists(keys_->filePath(QStringLiteral("key-dir"))));
    }

    void keyFileIsPrivate() {
        const QString keyDir = keys_->filePath(QStringLiteral("key-dir"));
        const QString keyFile = keyDir + QStringLiteral("/key");
        const std::string value = protectPassword("pw");

        QVERIFY(S_ISDIR(modeOf(keyDir)));
        QCOMPARE(modeOf(keyDir) & 07777, mode_t(0700));
        QVERIFY(S_ISREG(modeOf(keyFile)));
        QCOMPARE(modeOf(keyFile) & 07777, mode_t(0600));
        QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
        QCOMPARE(entriesOf(keyDir), QStringList{QStringLiteral("key")});

        // Later use keeps the same key.
        const QByteArray key = fileBytes(keyFile);
        protectPassword("other");
        QCOMPARE(fileBytes(keyFile), key);
        QCOMPARE(unprotectPassword(value), std::string("pw"));
    }

    void looseKeyFolderIsTightened() {
        const QString keyDir = keys_->filePath(QStringLiteral("key-dir"));
        QVERIFY(QDir().mkdir(keyDir));
        QCOMPARE(chmod(QFile::encodeName(keyDir).constData(), 0755), 0);
        protectPassword("pw");
        QCOMPARE(modeOf(keyDir) & 07777, mode_t(0700));
    }

    void defaultKeyFolderIsInHome() {
        setPasswordKeyDirForTesting({});
        const passwd* pw = getpwuid(getuid());
        QVERIFY(pw);
        QCOMPARE(passwordKeyDir(), std::string(pw->pw_dir) + "/.local/share/tovrin");
    }

    void refusedKeyFile_data() {
        QTest::addColumn<bool>("needsRoot");
        QTest::addColumn<KeyFault>("fault");
        QTest::newRow("symbolic link")
            << false << KeyFault([](const QString& keyFile, const QString& copy) {
                   QVERIFY(writeBytes(copy, fileBytes(keyFile)));
                   QCOMPARE(chmod(QFile::encodeName(copy).constData(), 0600), 0);
                   QVERIFY(QFile::remove(keyFile));
                   QCOMPARE(symlink(QFile::encodeName(copy).constData(),
                                    QFile::encodeName(keyFile).constData()),
                            0);
               });
        QTest::newRow("readable by others")
            << false << KeyFault([](const QString& keyFile, const QString&) {
                   QCOMPARE(chmod(QFile::encodeName(keyFile).constData(), 0644), 0);
               });
        QTest::newRow("folder") << false << KeyFault([](const QString& keyFile, const QString&) {
            QVERIFY(QFile::remove(keyFile));
            QVERIFY(QDir().mkdir(keyFile));
        });
        QTest::newRow("wrong size")
            << false << KeyFault([](const QString& keyFile, const QString&) {
                   QVERIFY(writeBytes(keyFile, fileBytes(keyFile).left(16)));
               });
        QTest::newRow("another user's")
            << true << KeyFault([](const QString& keyFile, const QString&) {
                   QCOMPARE(chown(QFile::encodeName(keyFile).constData(), 65534, 65534), 0);
               });
    }

    void refusedKeyFile() {
        QFETCH(bool, needsRoot);
        QFETCH(KeyFault, fault);
        if (needsRoot && geteuid() != 0)
            QSKIP("only root can give a file to another user");
        const QString keyFile = keys_->filePath(QStringLiteral("key-dir/key"));
        const std::string value = protectPassword("pw");
        fault(keyFile, keys_->filePath(QStringLiteral("copy")));
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(unprotectPassword(value), std::string());
        QCOMPARE(errorOf([] { protectPassword("pw"); }),
                 std::string("Unable to protect the password"));

        // A save that cannot protect the password writes nothing.
        const QByteArray old = "[MYSQL]\r\npass=old\r\n";
        QVERIFY(writeBytes(ini_, old));
        setSettings({"a", "b", "c", "d", "e", "pw"});
        QCOMPARE(errorOf(SaveConfig), std::string("Unable to protect the password"));
        QCOMPARE(fileBytes(ini_), old);
    }

    void damagedProtectedValueReadsEmpty_data() {
        using Damage = Change<std::string>;
        QTest::addColumn<Damage>("damage");
        const std::string prefix = kProtectedPasswordPrefix;
        QTest::newRow("changed character") << Damage([prefix](std::string& value) {
            char& c = value[prefix.size() + 10];
            c = c == 'A' ? 'B' : 'A';
        });
        QTest::newRow("cut short")
            << Damage([](std::string& value) { value.resize(value.size() - 4); });
        QTest::newRow("extra text") << Damage([](std::string& value) { value += "QUJD"; });
        QTest::newRow("not base64")
            << Damage([prefix](std::string& value) { value = prefix + "!!!not*base64!!!"; });
        QTest::newRow("prefix alone") << Damage([prefix](std::string& value) { value = prefix; });
        QTest::newRow("too short for a nonce")
            << Damage([prefix](std::string& value) { value = prefix + "QUJDRA=="; });
    }

    void damagedProtectedValueReadsEmpty() {
        QFETCH(Change<std::string>, damage);
        std::string value = protectPassword("secret");
        damage(value);

        QCOMPARE(unprotectPassword(value), std::string());
        QVERIFY(
            writeBytes(ini_, QByteArray("[MYSQL]\r\npass=") + QByteArray::fromStdString(value)));
        MySQLPass = "previous";
        ReadConfig();
        QCOMPARE(MySQLPass, std::string());
        QVERIFY(passwordUnreadable());
    }

    // A file from another account or machine: protected under a key that is not ours.
    void foreignProtectedValueReadsEmpty() {
        const std::string foreign = protectPassword("theirs");
        QTemporaryDir otherKeys;
        setPasswordKeyDirForTesting(
            QFile::encodeName(otherKeys.filePath(QStringLiteral("k"))).toStdString());
        protectPassword("make our own key");

        QCOMPARE(unprotectPassword(foreign), std::string());
        QVERIFY(writeBytes(ini_, QByteArray("[MYSQL]\r\nlogin=l\r\npass=") +
                                     QByteArray::fromStdString(foreign) + "\r\n"));
        MySQLPass = "previous";
        ReadConfig();
        QCOMPARE(MySQLPass, std::string());
        QCOMPARE(MySQLLogin, std::string("l"));
        QVERIFY(passwordUnreadable());
        // The same account's own protected value, and a plain one, read back.
        QVERIFY(writeBytes(ini_, QByteArray("[MYSQL]\r\npass=") +
                                     QByteArray::fromStdString(protectPassword("ours")) + "\r\n"));
        ReadConfig();
        QCOMPARE(MySQLPass, std::string("ours"));
        QVERIFY(!passwordUnreadable());
        QVERIFY(writeBytes(ini_, QByteArray("[MYSQL]\r\npass=plain\r\n")));
        ReadConfig();
        QCOMPARE(MySQLPass, std::string("plain"));
        QVERIFY(!passwordUnreadable());
    }

    // A save without changes writes the same bytes: a password that did not change keeps the
    // protected form the file holds; any other stored value gets a fresh protected form.
    void unchangedPasswordKeepsProtectedForm_data() {
        // What "pass" holds before the save: "protect:" and a password stands for the protected
        // form of that password (made in the test, when the key folder is the test's own).
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("kept");
        QTest::newRow("protected form of the same password")
            << QByteArray("protect:secret") << QByteArray("secret") << true;
        QTest::newRow("protected form of another password")
            << QByteArray("protect:secret") << QByteArray("secret2") << false;
        QTest::newRow("protected form of a longer password")
            << QByteArray("protect:secret 1") << QByteArray("secret") << false;
        QTest::newRow("the same password in plain text")
            << QByteArray("secret") << QByteArray("secret") << false;
        QTest::newRow("damaged protected form")
            << QByteArray("damaged:secret") << QByteArray("secret") << false;
        QTest::newRow("no pass line") << QByteArray() << QByteArray("secret") << false;
    }
    void unchangedPasswordKeepsProtectedForm() {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, password);
        QFETCH(bool, kept);
        if (stored.startsWith("protect:") || stored.startsWith("damaged:")) {
            QByteArray form =
                QByteArray::fromStdString(protectPassword(stored.mid(8).toStdString()));
            if (stored.startsWith("damaged:"))
                form[form.size() - 3] = form[form.size() - 3] == 'A' ? 'B' : 'A';
            stored = form;
        }
        const QByteArray before = "[SCAN]\r\nbase_sh_file=/a.xml\r\n\r\n[MYSQL]\r\nserver=s\r\n" +
                                  (stored.isEmpty() ? QByteArray() : "pass=" + stored + "\r\n");
        QVERIFY(writeBytes(ini_, before));
        setSettings({"/a.xml", "", "s", "", "", password});
        SaveConfig();
        const QByteArray first = fileBytes(ini_);
        if (kept)
            QCOMPARE(first, before);
        else
            QVERIFY(!first.contains("pass=" + stored + "\r\n"));
        compareLayout(first,
                      "[SCAN]\r\nbase_sh_file=/a.xml\r\n\r\n[MYSQL]\r\nserver=s\r\npass=" +
                          kPassMarker + "\r\n",
                      password.toStdString());
        if (QTest::currentTestFailed())
            return;
        // From now on the file holds this password's protected form: every further save
        // writes the same bytes, and the password reads back.
        for (int i = 0; i < 3; ++i) {
            SaveConfig();
            QCOMPARE(fileBytes(ini_), first);
        }
        MySQLPass.clear();
        ReadConfig();
        QCOMPARE(MySQLPass, password.toStdString());
    }

    // A changed password gets a protected form of its own; changing it back gives yet another.
    void changedPasswordGetsFreshProtectedForm() {
        setSettings({"", "", "", "", "", "one"});
        SaveConfig();
        const QByteArray one = fileBytes(ini_);
        MySQLPass = "two";
        SaveConfig();
        const QByteArray two = fileBytes(ini_);
        QVERIFY(two != one);
        compareLayout(two, "[MYSQL]\r\npass=" + kPassMarker + "\r\n", "two");
        MySQLPass = "one";
        SaveConfig();
        QVERIFY(fileBytes(ini_) != one);
        compareLayout(fileBytes(ini_), "[MYSQL]\r\npass=" + kPassMarker + "\r\n", "one");
    }

    // A line of the file cannot carry a CR or LF: a setting holding one is refused before
    // anything is written, and the file keeps its bytes.
    void lineBreakInSettingIsRefused_data() {
        QTest::addColumn<int>("setting");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("fileBefore");
        const char* names[] = {"BaseShFile", "OutFile",    "MySQLServer",
                               "MySQLBase",  "MySQLLogin", "MySQLPass"};
        const QByteArray values[] = {"operator\n[SCAN]", "a\rb", "a\r\n", "\nx"};
        for (int i = 0; i < 6; ++i)
            for (const QByteArray& v : values)
                QTest::addRow("%s %s", names[i], v.toHex().constData()) << i << v << (i % 2 == 0);
    }
    void lineBreakInSettingIsRefused() {
        QFETCH(int, setting);
        QFETCH(QByteArray, value);
        QFETCH(bool, fileBefore);
        const char* names[] = {"BaseShFile", "OutFile",    "MySQLServer",
                               "MySQLBase",  "MySQLLogin", "MySQLPass"};
        const QByteArray before = "[SCAN]\r\nbase_file=old\r\n";
        if (fileBefore)
            QVERIFY(writeBytes(ini_, before));
        Settings wanted = {"/in.xml", "/out.xml", "srv", "base", "login", "pw"};
        wanted[setting] = value;
        setSettings(wanted);
        QCOMPARE(errorOf(SaveConfig),
                 std::string(names[setting]) + " holds a line break and cannot be saved");
        QCOMPARE(currentSettings(), wanted);
        if (fileBefore)
            QCOMPARE(fileBytes(ini_), before);
        QCOMPARE(entriesOf(dir_->path()),
                 fileBefore ? QStringList{QStringLiteral("tovrin.ini")} : QStringList{});
    }

    void holdsLineBreak_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("plain") << QByteArray("C:\\in\\a b.xml") << false;
        QTest::newRow("tab and other controls") << QByteArray("a\tb\x01\x1D\x7F") << false;
        QTest::newRow("LF") << QByteArray("a\nb") << true;
        QTest::newRow("CR") << QByteArray("a\r") << true;
        QTest::newRow("CR LF") << QByteArray("\r\n") << true;
        QTest::newRow("unicode line separator is no line break of the file")
            << QByteArray("a\u2028b") << false;
    }
    void holdsLineBreak() {
        QFETCH(QByteArray, text);
        QFETCH(bool, expected);
        QCOMPARE(tovrin::holdsLineBreak(text.toStdString()), expected);
    }

    void plainPasswordIsReadThenSavedProtected() {
        QVERIFY(writeBytes(ini_, "[MYSQL]\r\npass=plain pw\r\n"));
        ReadConfig();
        QCOMPARE(MySQLPass, std::string("plain pw"));

        SaveConfig();
        const QByteArray saved = fileBytes(ini_);
        QVERIFY(!saved.contains("plain pw"));
        compareLayout(saved, "[MYSQL]\r\npass=@PASS@\r\n", "plain pw");
        if (QTest::currentTestFailed())
            return;

        MySQLPass.clear();
        ReadConfig();
        QCOMPARE(MySQLPass, std::string("plain pw"));
    }

    // Only a stored value is turned back: with no "pass" in the file the password in memory
    // stays, even one that looks like the protected form.
    void missingPassKeepsPasswordThatLooksProtected() {
        QVERIFY(writeBytes(ini_, "[MYSQL]\r\nserver=s\r\n"));
        const std::string odd = std::string(kProtectedPasswordPrefix) + "abc";
        MySQLPass = odd;
        ReadConfig();
        QCOMPARE(MySQLPass, odd);
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("TOVRIN_CONFIG_CHILD"))
        return runConfigChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestGlobals test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_globals.moc"
