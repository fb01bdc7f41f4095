// tovrin-exchange run as a scheduler runs it (a process of its own, its settings in a
// tovrin.ini) against the fixture's server: the same table and the same file bytes as the
// station's buttons, every exit status with the station's message, a refused file leaving the
// table as it was, and runs at the same time as each other and as a station's import.
#include "db/connection.h"
#include "db/connection_settings.h"
#include "globals/globals.h"
#include "globals/password.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/fake_login_server.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/file_checks.h"
#include "tests/helpers/ordinary_account.h"
#include "tests/helpers/reference_table.h"
#include "tests/helpers/test_server.h"
#include "tests/helpers/test_text.h"
#include "ui/exchange_actions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

using tovrin::test::fileBytes;
using tovrin::test::qs;
using tovrin::test::Rows;
using tovrin::test::TestServer;

namespace {

const QString kProgram = QStringLiteral(TOVRIN_EXCHANGE_PROGRAM);
const char* const kLoaded = "База штрихкодов загружена!";
const char* const kFailed = "Базу штрихкодов загрузить не удалось!";
const char* const kUnknown = "Связь с сервером прервалась: неизвестно, загружена ли база "
                             "штрихкодов. Загрузите её ещё раз.";
const char* const kExported = "Данные успешно выгружены!";

// Every column, the texts as hex: tabs, line breaks and any byte compare exactly.
const char* const kReferenceRows = "select id, hex(nomename), hex(nomename_s), hex(sernum), "
                                   "hex(shtr) from shtr_base order by id";

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

struct Settings {
    std::string referenceFile, resultsFile, database, user, password;
    std::string server = "127.0.0.1";

    QByteArray ini() const {
        return QByteArray::fromStdString("[SCAN]\nbase_sh_file=" + referenceFile +
                                         "\nbase_file=" + resultsFile +
                                         "\n\n[MYSQL]\nserver=" + server + "\nbase=" + database +
                                         "\nlogin=" + user + "\npass=" + password + "\n");
    }
};

struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

// Runs the program to its end; `port` (when not 0) is the server port of its environment;
// `as`, when given, the account it runs as.
std::unique_ptr<QProcess> start(const QStringList& args, int port = 0,
                                const QString& program = kProgram,
                                const tovrin::test::Account* as = nullptr) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (port != 0)
        env.insert(QStringLiteral("MYSQL_TCP_PORT"), QString::number(port));
    p->setProcessEnvironment(env);
    if (as)
        tovrin::test::startAs(*p, *as, program, args);
    else
        p->start(program, args);
    return p;
}

Run finish(QProcess& p, int timeoutMs = 120'000) {
    Run r;
    // An event loop meanwhile (the station's import runs one) may have seen it end already.
    if (p.state() != QProcess::NotRunning && !p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5'000);
        r.err = "<did not end>";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

Run run(const QStringList& args, int port = 0) {
    auto p = start(args, port);
    return finish(*p);
}

QByteArray line(const char* text) {
    return QByteArray(text) + '\n';
}

// A reference file of `count` items whose values carry `tag`.
QByteArray referenceFile(const std::string& tag, int count) {
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<base>\n";
    std::string item;
    for (int i = 0; i < count; ++i) {
        item = "<item shtr=\"";
        item.append(tag).append(std::to_string(1000000 + i)).append("\" sernum=\"");
        item.append(std::to_string(i % 101)).append("\" nomename=\"").append(tag);
        item.append(" Молоко ").append(std::to_string(i)).append("\" nomename_s=\"");
        item.append(tag).append("\"/>\n");
        doc += QByteArray::fromStdString(item);
    }
    return doc + "</base>\n";
}

// The station's connection for the exchange, as its window builds it.
struct Station : tovrin::db::OwnConnection {
    explicit Station(const Settings& s)
        : OwnConnection(2, {s.server, s.database, s.user, s.password}) {}
};

} // namespace

class ExchangeToolTest : public QObject {
    Q_OBJECT

    TestServer* server_ = nullptr;
    QTemporaryDir dir_;
    int counter_ = 0;

    QString path(const QString& name) { return dir_.filePath(name); }
    std::string fresh(const QString& stem) {
        return path(stem + QString::number(++counter_)).toStdString();
    }

    // A database with the station's tables, an account for it, and its tovrin.ini.
    Settings freshSettings() {
        Settings s;
        s.database = server_->freshDatabase();
        auto [user, password] = server_->freshUser(s.database);
        s.user = user;
        s.password = password;
        s.referenceFile = fresh(QStringLiteral("reference")) + ".xml";
        s.resultsFile = fresh(QStringLiteral("results")) + ".xml";
        return s;
    }
    QString iniOf(const Settings& s) {
        QString ini = path(QStringLiteral("tovrin%1.ini").arg(++counter_));
        writeFile(ini, s.ini());
        return ini;
    }

    void seed(const std::string& database) { tovrin::test::seedReference(*server_, database); }
    Rows rowsOf(const std::string& database) { return server_->query(database, kReferenceRows); }

    // The replaced table is dropped after the import's answer: wait for it.
    std::string swapTablesLeft(const std::string& db) {
        return tovrin::test::swapTablesLeft(*server_, db);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = &TestServer::shared();
    }

    void helpAndVersion() {
        const Run help = run({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.startsWith("Usage: tovrin-exchange [OPTION]... import [FILE]\n"));
        for (const char* part : {"\nOptions:\n", "  -h, --help ", "  -V, --version ",
                                 "\nExit status:\n", "  8  the connection broke"})
            QVERIFY2(help.out.contains(part), part);
        QVERIFY(help.err.isEmpty());
        // help2man reads it in any locale.
        QVERIFY(std::all_of(help.out.begin(), help.out.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        const Run version = run({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QByteArray("tovrin-exchange (tovrin) 1.1.0\n"));
    }

    // Started in a folder that holds a library under the name of one the program needs (a
    // scheduler's working folder, anyone's downloads), the program loads the system's.
    void neverLoadsLibrariesFromItsWorkingFolder() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // A real shared library without any of expat's functions: loaded in its place, the
        // program stops at once on the first missing symbol (every symbol bound at start).
        void* zlib = dlopen("libz.so.1", RTLD_NOW);
        link_map* map = nullptr;
        QVERIFY(zlib);
        QCOMPARE(dlinfo(zlib, RTLD_DI_LINKMAP, &map), 0);
        QVERIFY(map);
        QVERIFY(QFile::copy(QString::fromLocal8Bit(map->l_name),
                            folder.filePath(QStringLiteral("libexpat.so.1"))));
        dlclose(zlib);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(folder.path());
        p.start(kProgram, {QStringLiteral("--version")});
        const Run r = finish(p);
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        QCOMPARE(r.exitCode, 0);
    }

    void wrongCommandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("firstLine");
        QTest::newRow("nothing") << QStringList{} << QByteArray("import or export is missing");
        QTest::newRow("unknown command")
            << QStringList{"load"} << QByteArray("unknown command 'load'");
        QTest::newRow("unknown option")
            << QStringList{"--force", "import"} << QByteArray("unknown option '--force'");
        QTest::newRow("two files")
            << QStringList{"import", "a.xml", "b.xml"} << QByteArray("one file at most");
        QTest::newRow("config without a path")
            << QStringList{"import", "--config"}
            << QByteArray("option '--config' requires an argument");
        QTest::newRow("empty file")
            << QStringList{"export", ""} << QByteArray("an empty file name");
    }

    void wrongCommandLine() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, firstLine);
        const Run r = run(args);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err.split('\n').value(0), "tovrin-exchange: " + firstLine);
        QVERIFY(r.out.isEmpty());
    }

    // The same file through the station's button and through the program: the same rows with
    // the same ids, the same message.
    void importGivesTheStationsTable() {
        Settings a = freshSettings();
        Settings b = freshSettings();
        for (const Settings* s : {&a, &b}) {
            seed(s->database);
            // Both numberings stand at the same place.
            server_->exec(s->database, "alter table shtr_base auto_increment = 1000");
        }
        const QByteArray doc =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<base>\n"
            "  <item shtr=\"4607001234567\" sernum=\"1204\" nomename=\"Кефир 茶 😀\" "
            "nomename_s=\"Кеф\"/>\n"
            "  <item nomename_s=\"q\" shtr=\"it's\" nomename=\"say &quot;hi&quot; \\ \\\\ "
            "\\0 \\N\" sernum=\":shtr :nomename\"/>\n"
            "  <item shtr=\"x'); delete from shtr_base; --\" sernum=\"%_\" "
            "nomename=\"a&#9;b&#10;c&#13;\" nomename_s=\"\"/>\n"
            "</base>\n";
        writeFile(qs(a.referenceFile), doc);
        b.referenceFile = a.referenceFile;

        Station station(a);
        tovrin::test::BoxRecorder boxes;
        tovrin::BaseShFile = a.referenceFile;
        tovrin::ReadShtrFromXML(station.query);
        QCOMPARE(boxes.texts(), std::vector<std::string>{kLoaded});

        // The file named in tovrin.ini, nothing said on success.
        const Run quiet = run({QStringLiteral("--config"), iniOf(b), QStringLiteral("import")});
        QCOMPARE(quiet.err, QByteArray());
        QCOMPARE(quiet.exitCode, 0);
        QCOMPARE(rowsOf(b.database), rowsOf(a.database));
        QCOMPARE(rowsOf(b.database).size(), std::size_t(3));
        QCOMPARE(swapTablesLeft(b.database), std::string("0"));

        // The file given on the command line, the message with --verbose.
        const QString other = path(QStringLiteral("other.xml"));
        writeFile(other, referenceFile("v", 3));
        const Run verbose = run({QStringLiteral("import"), other, QStringLiteral("-v"),
                                 QStringLiteral("--config=") + iniOf(b)});
        QCOMPARE(verbose.err, line(kLoaded));
        QCOMPARE(verbose.exitCode, 0);
        QCOMPARE(server_->value(b.database, "select group_concat(shtr order by id) from shtr_base"),
                 std::optional<std::string>("v1000000,v1000001,v1000002"));
    }

    // The same rows through the station's button and through the program: the same bytes.
    void exportWritesTheStationsFile() {
        Settings s = freshSettings();
        server_->exec(s.database,
                      "insert into base (cnt, nomename, nomename_s, sernum, shtr) values "
                      "(3, 'Кефир 茶 ё', 'Кеф', '12', '4607001234567'),"
                      "(-1, 'a<b>&\"c''', '', '', 'x'),"
                      "(7, concat('tab', char(9), 'cr', char(13)), 'q', '1', '2')");
        Station station(s);
        tovrin::test::BoxRecorder boxes;
        const QString byButton = path(QStringLiteral("by-button.xml"));
        tovrin::OutFile = byButton.toStdString();
        tovrin::exportResults(station.query);
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        const QByteArray expected = fileBytes(byButton);
        QVERIFY(expected.contains("4607001234567"));

        const QString ini = iniOf(s);
        const Run quiet = run({QStringLiteral("export"), QStringLiteral("--config"), ini});
        QCOMPARE(quiet.err, QByteArray());
        QCOMPARE(quiet.exitCode, 0);
        QCOMPARE(fileBytes(qs(s.resultsFile)), expected);

        const QString given = path(QStringLiteral("given.xml"));
        const Run verbose = run({QStringLiteral("--verbose"), QStringLiteral("--config"), ini,
                                 QStringLiteral("export"), QStringLiteral("--"), given});
        QCOMPARE(verbose.exitCode, 0);
        QCOMPARE(verbose.err,
                 line(kExported) + "tovrin-exchange: 3 rows written to " + given.toUtf8() + "\n");
        QCOMPARE(fileBytes(given), expected);
    }

    // Without --config the program reads tovrin.ini in the folder of its resolved executable:
    // a copy beside its own file uses that one; a link elsewhere uses the one beside the
    // program it names.
    void settingsBesideTheProgram() {
        Settings s = freshSettings();
        seed(s.database);
        writeFile(qs(s.referenceFile), referenceFile("c", 2));
        const QString folder = path(QStringLiteral("station"));
        QVERIFY(QDir().mkpath(folder));
        const QString copy = folder + "/tovrin-exchange";
        QVERIFY(QFile::copy(kProgram, copy));
        QVERIFY(QFile::setPermissions(copy, QFile::permissions(kProgram)));
        writeFile(folder + "/tovrin.ini", s.ini());
        auto p = start({QStringLiteral("import")}, 0, copy);
        Run r = finish(*p);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(server_->value(s.database, "select count(*) from shtr_base where shtr like 'c%'"),
                 std::optional<std::string>("2"));

        const QString elsewhere = path(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(copy, elsewhere + "/tovrin-exchange"));
        writeFile(elsewhere + "/tovrin.ini", "[MYSQL]\nserver=192.0.2.1\n");
        writeFile(qs(s.referenceFile), referenceFile("d", 3));
        p = start({QStringLiteral("import")}, 0, elsewhere + "/tovrin-exchange");
        r = finish(*p);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(server_->value(s.database, "select count(*) from shtr_base where shtr like 'd%'"),
                 std::optional<std::string>("3"));
    }

    // Every failure: its exit status, the station's message, and the table or the results
    // file as it was.
    void failures_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message"); // empty: the error's own text, checked apart

        QTest::newRow("no settings file") << "import"
                                          << "no-ini" << 3 << QByteArray();
        QTest::newRow("settings file is a folder") << "import"
                                                   << "ini-folder" << 3 << QByteArray();
        QTest::newRow("settings file not readable") << "export"
                                                    << "ini-unreadable" << 3 << QByteArray();
        QTest::newRow("settings file a link to itself") << "import"
                                                        << "ini-loop" << 3 << QByteArray();
        QTest::newRow("no reference file named") << "import"
                                                 << "no-name" << 3 << QByteArray();
        QTest::newRow("no results file named") << "export"
                                               << "no-name" << 3 << QByteArray();
        QTest::newRow("password of another account") << "import"
                                                     << "foreign-password" << 4 << QByteArray();
        QTest::newRow("missing reference file") << "import"
                                                << "missing" << 5 << line(kFailed);
        QTest::newRow("reference file is a folder") << "import"
                                                    << "folder" << 5 << line(kFailed);
        QTest::newRow("results folder missing") << "export"
                                                << "missing" << 5 << QByteArray();
        QTest::newRow("results file in a folder not ours") << "export"
                                                           << "read-only" << 5 << QByteArray();
        QTest::newRow("not well-formed at the end") << "import"
                                                    << "bad-end" << 6 << line(kFailed);
        QTest::newRow("refused encoding") << "import"
                                          << "bad-encoding" << 6 << line(kFailed);
        QTest::newRow("wrong password, import") << "import"
                                                << "wrong-password" << 7 << line(kFailed);
        QTest::newRow("wrong password, export") << "export"
                                                << "wrong-password" << 7 << QByteArray();
        QTest::newRow("no server, import") << "import"
                                           << "no-server" << 9 << line(kFailed);
        QTest::newRow("no server, export") << "export"
                                           << "no-server" << 9 << QByteArray();
        QTest::newRow("no results table") << "export"
                                          << "no-table" << 7 << QByteArray();
        QTest::newRow("TLS keys that cannot be used") << "import"
                                                      << "bad-tls" << 3 << QByteArray();
        QTest::newRow("TLS required of a plain server, import")
            << "import"
            << "tls-required" << 7 << line(kFailed);
        QTest::newRow("TLS required of a plain server, export")
            << "export"
            << "tls-required" << 7 << QByteArray();
    }

    void failures() {
        QFETCH(QString, command);
        QFETCH(QString, change);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        Settings s = freshSettings();
        seed(s.database);
        server_->exec(s.database, "insert into base (cnt, nomename, nomename_s, sernum, shtr) "
                                  "values (1, 'n', 's', '1', '2')");
        writeFile(qs(s.referenceFile), referenceFile("new", 1000));
        const QByteArray oldResults = "<old results/>\n";
        writeFile(qs(s.resultsFile), oldResults);
        const Rows before = rowsOf(s.database);
        int port = 0;
        std::unique_ptr<tovrin::test::FaultServer> standIn;
        QString ini;
        // Permissions do not bind root: as root, the cases about them run the program as an
        // ordinary account, from a folder of that account's own holding the program, its
        // settings and the folder it may not write (the build tree and this test's folder may
        // be closed to the account).
        std::optional<tovrin::test::Account> as;
        QTemporaryDir own;
        QString program = kProgram;
        if ((change == "read-only" || change == "ini-unreadable") &&
            tovrin::test::runningAsRoot()) {
            QString why;
            as = tovrin::test::ordinaryAccount(&why);
            if (!as)
                QSKIP(qPrintable(why));
            QVERIFY(own.isValid() && tovrin::test::handOver(own.path(), *as));
            program = own.filePath(QStringLiteral("tovrin-exchange"));
            QVERIFY(QFile::copy(kProgram, program));
        }

        if (change == "no-name") {
            s.referenceFile.clear();
            s.resultsFile.clear();
        } else if (change == "foreign-password") {
            // Protected with a key this account does not hold.
            tovrin::setPasswordKeyDirForTesting(path(QStringLiteral("foreign-keys")).toStdString());
            s.password = tovrin::protectPassword(s.password);
            tovrin::setPasswordKeyDirForTesting({});
        } else if (change == "missing") {
            s.referenceFile = path(QStringLiteral("no-such.xml")).toStdString();
            s.resultsFile = path(QStringLiteral("no-such-folder/results.xml")).toStdString();
        } else if (change == "folder") {
            s.referenceFile = dir_.path().toStdString();
        } else if (change == "read-only") {
            const QString folder =
                as ? own.filePath(QStringLiteral("read-only")) : path(QStringLiteral("read-only"));
            QVERIFY(QDir().mkpath(folder));
            if (as)
                QVERIFY(tovrin::test::handOver(folder, *as));
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
            s.resultsFile = (folder + "/results.xml").toStdString();
            if (QFile f(folder + "/probe"); !as && f.open(QIODevice::WriteOnly)) {
                f.remove();
                QSKIP("this account writes into read-only folders");
            }
        } else if (change == "bad-end") {
            QByteArray doc = referenceFile("bad", 20000);
            doc.chop(8); // "</base>\n" missing: found after every item has been sent
            writeFile(qs(s.referenceFile), doc + "</bas>\n");
        } else if (change == "bad-encoding") {
            writeFile(qs(s.referenceFile),
                      R"(<?xml version="1.0" encoding="EBCDIC-XYZ"?><base></base>)");
        } else if (change == "wrong-password") {
            s.password = "not-the-password";
        } else if (change == "no-server") {
            standIn = tovrin::test::FaultServer::proxy("127.0.0.1", 1); // refuses every connection
            port = standIn->port();
        } else if (change == "no-table") {
            server_->exec(s.database, "drop table base");
        }
        if (as) {
            ini = own.filePath(QStringLiteral("tovrin.ini"));
            writeFile(ini, s.ini());
            QVERIFY(tovrin::test::handOver(ini, *as));
        } else if (change == "no-ini") {
            ini = path(QStringLiteral("no-such.ini"));
        } else if (change == "ini-loop") {
            ini = path(QStringLiteral("ini-loop"));
            QVERIFY(QFile::link(ini, ini));
        } else if (change == "ini-folder") {
            ini = path(QStringLiteral("ini-folder"));
            QVERIFY(QDir().mkpath(ini));
        } else {
            ini = iniOf(s);
        }
        if (change == "ini-unreadable") {
            QVERIFY(QFile::setPermissions(ini, QFile::WriteOwner));
            if (QFile f(ini); !as && f.open(QIODevice::ReadOnly))
                QSKIP("this account reads files without read permission");
        }
        // The fixture's server speaks plain: a mode that demands TLS must refuse it.
        if (change == "bad-tls" || change == "tls-required") {
            QByteArray text = fileBytes(ini);
            text.replace("[MYSQL]\n", change == "bad-tls" ? "[MYSQL]\nssl_mode=SOMETIMES\n"
                                                          : "[MYSQL]\nssl_mode=REQUIRED\n");
            writeFile(ini, text);
        }

        const auto process =
            start({QStringLiteral("--config"), ini, command}, port, program, as ? &*as : nullptr);
        const Run r = finish(*process);
        QCOMPARE(r.exitCode, exitCode);
        if (!message.isEmpty())
            QCOMPARE(r.err, message);
        else
            QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, r.err.constData());
        if (change == "foreign-password")
            QVERIFY2(r.err.contains("protected by another user account"), r.err.constData());
        // A missing settings file and one that cannot be read are told apart.
        if (change == "no-ini")
            QCOMPARE(r.err, "tovrin-exchange: no settings file " + ini.toUtf8() + "\n");
        if (change == "ini-folder")
            QCOMPARE(r.err, "tovrin-exchange: the settings file " + ini.toUtf8() +
                                " cannot be read: not a regular file\n");
        if (change == "ini-unreadable")
            QCOMPARE(r.err, "tovrin-exchange: the settings file " + ini.toUtf8() +
                                " cannot be read: Permission denied\n");
        if (change == "ini-loop")
            QCOMPARE(r.err, "tovrin-exchange: the settings file " + ini.toUtf8() +
                                " cannot be read: Too many levels of symbolic links\n");
        if (change == "bad-tls")
            QVERIFY2(r.err.contains("ssl_mode"), r.err.constData());
        if (change == "missing" && command == "export")
            QCOMPARE(r.err, "Unable to create file \"" + QByteArray::fromStdString(s.resultsFile) +
                                "\"\n");
        if (change == "no-table")
            QVERIFY2(r.err.startsWith("MySQL50Connection2 : Error executing query: Table '"),
                     r.err.constData());
        QCOMPARE(rowsOf(s.database), before);
        QCOMPARE(swapTablesLeft(s.database), std::string("0"));
        if (change != "missing" && change != "read-only" && !s.resultsFile.empty())
            QCOMPARE(fileBytes(qs(s.resultsFile)), oldResults);
    }

    // --verbose names the server's own cause: after the station's message, one line of the
    // record per failure, with the error number, its text and the server. The exit status
    // tells what a person must mend (7) from what may mend itself (9). No line carries the
    // password or a value of the file.
    void verboseNamesTheCause_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("cause"); // in the record's line, %1 the server's port

        QTest::newRow("wrong password, import")
            << "import"
            << "wrong-password" << 7
            << "import: refused; error 1045: Access denied for user '%2'@'127.0.0.1' (using "
               "password: YES); work connection to 127.0.0.1:%1";
        QTest::newRow("wrong password, export")
            << "export"
            << "wrong-password" << 7
            << "export: refused; error 1045: Access denied for user '%2'@'127.0.0.1' (using "
               "password: YES); work connection to 127.0.0.1:%1";
        QTest::newRow("no server, import")
            << "import"
            << "no-server" << 9
            << "import: lost; error 2002: Can't connect to server on '127.0.0.1' (*); work "
               "connection to 127.0.0.1:%1";
        QTest::newRow("no server, export")
            << "export"
            << "no-server" << 9
            << "export: lost; error 2002: Can't connect to server on '127.0.0.1' (*); work "
               "connection to 127.0.0.1:%1";
        QTest::newRow("TLS required of a plain server")
            << "import"
            << "tls-required" << 7
            << "import: refused; error 2026: TLS is required (ssl_mode), but the server offers "
               "none: "
               "nothing of the login was sent; work connection to 127.0.0.1:%1";
        // A trigger's own insert refuses a code of the file: the load fails on the server,
        // and the rollback after it does not take the cause away.
        QTest::newRow("import refused by the server")
            << "import"
            << "refused-row" << 7
            << "import: refused; error 1062: Duplicate entry '…' for key 'PRIMARY'; work "
               "connection to 127.0.0.1:%1, node ";
    }

    void verboseNamesTheCause() {
        QFETCH(QString, command);
        QFETCH(QString, change);
        QFETCH(int, exitCode);
        QFETCH(QString, cause);
        Settings s = freshSettings();
        seed(s.database);
        writeFile(qs(s.referenceFile), referenceFile("v", 300));
        const Rows before = rowsOf(s.database);
        const std::string password = s.password;
        int port = server_->port();
        if (change == "wrong-password") {
            s.password = "Pw-" + password + "-not";
        } else if (change == "no-server") {
            port = tovrin::test::closedPort();
        } else if (change == "refused-row") {
            server_->exec(s.database, "create table seen (code varchar(20) primary key); "
                                      "insert into seen values ('v1000150'); create trigger "
                                      "refuse before insert on shtr_base for each row insert "
                                      "into seen values (new.shtr)");
        }
        QString ini = iniOf(s);
        if (change == "tls-required") {
            QByteArray text = fileBytes(ini);
            text.replace("[MYSQL]\n", "[MYSQL]\nssl_mode=REQUIRED\n");
            writeFile(ini, text);
        }
        const Run r =
            run({QStringLiteral("--verbose"), QStringLiteral("--config"), ini, command}, port);
        QCOMPARE(r.exitCode, exitCode);
        const QList<QByteArray> lines = r.err.split('\n');
        QCOMPARE(lines.size(), 3); // the message, the record's line, and the end
        if (command == "import")
            QCOMPARE(lines[0], QByteArray(kFailed));
        else
            QVERIFY2(lines[0].startsWith("MySQL50Connection2 : "), r.err.constData());
        // "*": the system's error number, which differs with the kernel's way of refusing.
        const QStringList parts = cause.arg(port).arg(qs(s.user)).split('*');
        const QString seen = QString::fromUtf8(lines[1]);
        QVERIFY2(seen.startsWith("tovrin-exchange: 20") && seen.contains(parts.front()) &&
                     seen.contains(parts.back()),
                 r.err.constData());
        for (const std::string& secret :
             {password, s.password, std::string("v1000150"), std::string("Молоко")})
            QVERIFY2(!r.err.contains(QByteArray::fromStdString(secret)), r.err.constData());
        QCOMPARE(rowsOf(s.database), before);
    }

    // A refused file gives the station's message too: the program's failure is the button's.
    // A server that asks for the password in the clear gets nothing, and --verbose names what
    // the administrator must give for such an account.
    void passwordOnlyOverCheckedTls() {
        tovrin::test::FakeLoginServer::Script script;
        script.switchTo = "mysql_clear_password";
        tovrin::test::FakeLoginServer fake(script);
        Settings s = freshSettings();
        s.server = "127.0.0.1";
        s.password = "Geheim-Passwort-4711";
        writeFile(qs(s.referenceFile), referenceFile("fake", 1));
        const QString ini = iniOf(s);
        for (const char* command : {"import", "export"}) {
            const Run r = run({QString::fromLatin1(command), QStringLiteral("--verbose"),
                               QStringLiteral("--config"), ini},
                              fake.port());
            QCOMPARE(r.exitCode, 7);
            QVERIFY2(r.err.contains("ssl_ca"), r.err.constData());
            QVERIFY(!r.err.contains(QByteArray::fromStdString(s.password)));
        }
        QVERIFY(fake.logins() >= 2);
        QCOMPARE(fake.received().find(s.password), std::string::npos);
    }

    void badFileAsTheButtonSaysIt() {
        Settings s = freshSettings();
        seed(s.database);
        writeFile(qs(s.referenceFile), "<base><item a=\"1\"/></base>");
        Station station(s);
        tovrin::test::BoxRecorder boxes;
        tovrin::BaseShFile = s.referenceFile;
        tovrin::ReadShtrFromXML(station.query);
        const Run r = run({QStringLiteral("--config"), iniOf(s), QStringLiteral("import"),
                           QStringLiteral("--verbose")});
        QCOMPARE(r.exitCode, 6);
        QCOMPARE(boxes.texts(), std::vector<std::string>{kFailed});
        QCOMPARE(r.err.split('\n').value(0), QByteArray(kFailed));
        // --verbose names the cause on a line of its own.
        QVERIFY2(r.err.count('\n') == 2 && r.err.contains("tovrin-exchange: "), r.err.constData());
    }

    // The answer to the rename is lost and the server cannot be asked afterwards: the outcome
    // is unknown, and the program says so with its own status.
    void unknownOutcome() {
        Settings s = freshSettings();
        seed(s.database);
        writeFile(qs(s.referenceFile), referenceFile("u", 2000));
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        // The swap's RENAME reaches the server, its answer is lost, and from then on the server
        // cannot be reached: the look that would tell finds no server.
        tovrin::test::FaultServer::Fault fault;
        fault.prefix = "RENAME TABLE";
        fault.cutOnAnswer = true;
        fault.freezeAfterCut = true;
        proxy->arm(fault);
        auto p =
            start({QStringLiteral("--config"), iniOf(s), QStringLiteral("import")}, proxy->port());
        const Run r = finish(*p);
        QVERIFY(proxy->waitTriggered(1000));
        QCOMPARE(r.err, line(kUnknown));
        QCOMPARE(r.exitCode, 8);
    }

    // Two runs at once, and a run while a station imports: each whole, one after the other,
    // each message true. On the swap path and on the one-transaction path.
    void runsAtTheSameTime_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::newRow("table swap") << true;
        QTest::newRow("delete and load") << false;
    }

    void runsAtTheSameTime() {
        QFETCH(bool, mayCreate);
        Settings s = freshSettings();
        seed(s.database);
        if (!mayCreate) {
            std::tie(s.user, s.password) = server_->rowsOnlyUser(s.database);
        }
        constexpr int kItems = 100000;
        const std::vector<std::string> tags = {"first", "second", "station"};
        std::vector<QString> files;
        for (const std::string& tag : tags) {
            files.push_back(path(qs(tag + "-%1.xml").arg(++counter_)));
            writeFile(files.back(), referenceFile(tag, kItems));
        }
        const QString ini = iniOf(s);
        auto a = start({QStringLiteral("--config"), ini, QStringLiteral("import"), files[0]});
        auto b = start({QStringLiteral("--config"), ini, QStringLiteral("import"), files[1]});
        QVERIFY(a->waitForStarted() && b->waitForStarted());
        Station station(s);
        tovrin::test::BoxRecorder boxes;
        tovrin::BaseShFile = files[2].toStdString();
        tovrin::ReadShtrFromXML(station.query);
        const Run ra = finish(*a);
        const Run rb = finish(*b);
        QCOMPARE(boxes.texts(), std::vector<std::string>{kLoaded});
        QCOMPARE(ra.err, QByteArray());
        QCOMPARE(ra.exitCode, 0);
        QCOMPARE(rb.err, QByteArray());
        QCOMPARE(rb.exitCode, 0);
        // One file whole: all of its rows, none of another's.
        const Rows summary = server_->query(
            s.database, "select count(*), count(distinct nomename_s), min(nomename_s), "
                        "count(distinct shtr) from shtr_base");
        QCOMPARE(summary.size(), std::size_t(1));
        QCOMPARE(summary[0][0], std::optional<std::string>(std::to_string(kItems)));
        QCOMPARE(summary[0][1], std::optional<std::string>("1"));
        QCOMPARE(summary[0][3], std::optional<std::string>(std::to_string(kItems)));
        QVERIFY(std::find(tags.begin(), tags.end(), summary[0][2].value_or("")) != tags.end());
        QCOMPARE(swapTablesLeft(s.database), std::string("0"));
    }

    // Two exports at once and the station's export, into the same file: each succeeds, the
    // file is one whole export, and no temporary file stays behind.
    void exportsAtTheSameTime() {
        Settings s = freshSettings();
        server_->exec(s.database, "insert into base (cnt, nomename, nomename_s, sernum, shtr) "
                                  "select seq, concat('Молоко ', seq), 'М', seq % 97, "
                                  "4600000000000 + seq from seq_1_to_50000");
        const QString folder = path(QStringLiteral("exports"));
        QVERIFY(QDir().mkpath(folder));
        s.resultsFile = (folder + "/results.xml").toStdString();
        const QString alone = path(QStringLiteral("alone.xml"));
        const QString ini = iniOf(s);
        QCOMPARE(run({QStringLiteral("--config"), ini, QStringLiteral("export"), alone}).exitCode,
                 0);
        const QByteArray expected = fileBytes(alone);
        QCOMPARE(expected.count("<base_shtr "), qsizetype(50000));

        auto a = start({QStringLiteral("--config"), ini, QStringLiteral("export")});
        auto b = start({QStringLiteral("--config"), ini, QStringLiteral("export")});
        QVERIFY(a->waitForStarted() && b->waitForStarted());
        Station station(s);
        tovrin::test::BoxRecorder boxes;
        tovrin::OutFile = s.resultsFile;
        tovrin::exportResults(station.query);
        const Run ra = finish(*a);
        const Run rb = finish(*b);
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        QCOMPARE(ra.err, QByteArray());
        QCOMPARE(ra.exitCode, 0);
        QCOMPARE(rb.err, QByteArray());
        QCOMPARE(rb.exitCode, 0);
        QCOMPARE(fileBytes(qs(s.resultsFile)), expected);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("results.xml")});
    }

    // On a terminal the work shows how far it has come, in place; a log gets nothing (the
    // other slots check that standard error stays empty on success).
    void progressOnATerminal() {
        Settings s = freshSettings();
        writeFile(qs(s.referenceFile), referenceFile("t", 300000));
        const QString ini = iniOf(s);
        // The rows stop about 1 MB into what the program sends until the line has shown.
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        tovrin::test::FaultServer::Fault hold;
        hold.afterBytes = 1 << 20;
        hold.freezeMs = 0;
        proxy->arm(hold);
        // script(1) gives the program a terminal of its own.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MYSQL_TCP_PORT"), QString::number(proxy->port()));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("script"),
                {QStringLiteral("-qefc"),
                 QStringLiteral("'%1' --config '%2' import 2>&1").arg(kProgram, ini),
                 QStringLiteral("/dev/null")});
        if (!p.waitForStarted())
            QSKIP("script(1) is not installed");
        QByteArray out;
        const auto shownWhileHeld = [&] {
            out += p.readAllStandardOutput();
            return proxy->fired() && out.contains("\rread ");
        };
        // The line is drawn every 200 ms; only a failure waits this long.
        QTRY_VERIFY_WITH_TIMEOUT(shownWhileHeld(), 60'000);
        proxy->thaw();
        QVERIFY(p.waitForFinished(120'000));
        QCOMPARE(p.exitCode(), 0);
        out += p.readAllStandardOutput();
        QVERIFY2(out.contains("\rread ") && out.contains(" MB of ") && out.contains("(100%)"),
                 out.constData());
        QVERIFY2(out.endsWith("\n"), out.constData());
        QCOMPARE(server_->value(s.database, "select count(*) from shtr_base"),
                 std::optional<std::string>("300000"));
    }
};

QTEST_GUILESS_MAIN(ExchangeToolTest)

#include "test_exchange_tool.moc"
