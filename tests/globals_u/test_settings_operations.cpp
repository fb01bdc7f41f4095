// What the settings dialog does, without the dialog, against the real server: which field a
// line break is reported in, saving the fields, and creating the database and its tables.
#include "common/error.h"
#include "common/posix_file.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/create_database.h"
#include "db/statements.h"
#include "globals/globals.h"
#include "globals/password.h"
#include "globals_u/settings_operations.h"
#include "tests/helpers/file_checks.h"
#include "tests/helpers/record_capture.h"
#include "tests/helpers/reference_table.h"
#include "tests/helpers/table_rows.h"
#include "tests/helpers/test_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovrin;
using tovrin::test::Change;
using tovrin::test::fileBytes;
using tovrin::test::TestServer;

Q_DECLARE_METATYPE(Change<SettingsFields>)

namespace {

SettingsFields sampleFields() {
    return {{"/srv/in.xml", "Файл для импорта штрихкодов"},
            {"/srv/out.xml", "Файл для выгрузки данных"},
            {"127.0.0.1", "MySQL сервер"},
            {"tovrin", "Имя базы"},
            {"station", "Логин"},
            {"secret", "Пароль"}};
}

// The dialog's connection, transaction and query; createDatabase sets the connection to the
// fields.
struct Work : db::OwnConnection {
    Work() : OwnConnection(1, {}) {}
    DatabaseCreation create(const SettingsFields& fields) { return createDatabase(query, fields); }
};

std::vector<std::string> currentSettings() {
    return {BaseShFile, OutFile, MySQLServer, MySQLBase, MySQLLogin, MySQLPass};
}
std::vector<std::string> textsOf(const SettingsFields& f) {
    return {f.baseShFile.text, f.outFile.text, f.server.text,
            f.base.text,       f.login.text,   f.password.text};
}
void clearSettings() {
    for (std::string* s :
         {&BaseShFile, &OutFile, &MySQLServer, &MySQLBase, &MySQLLogin, &MySQLPass})
        s->clear();
}

} // namespace

class TestSettingsOperations : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;
    std::unique_ptr<QTemporaryDir> keys;
    std::unique_ptr<QTemporaryDir> dir;
    QString ini;

    // The fields of the test server's account and a database of this name.
    SettingsFields forServer(const std::string& base) {
        SettingsFields f = sampleFields();
        f.server.text = server->host();
        f.base.text = base;
        f.login.text = server->user();
        f.password.text = server->password();
        return f;
    }
    bool databaseExists(const std::string& name) { return server->databaseExists(name); }
    std::vector<std::string> tablesOf(const std::string& name) { return server->tablesOf(name); }

private slots:
    void initTestCase() {
        server = &TestServer::shared();
        keys = std::make_unique<QTemporaryDir>();
        QVERIFY(keys->isValid());
        setPasswordKeyDirForTesting(QFile::encodeName(keys->filePath("keys")).toStdString());
    }
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        ini = dir->filePath("tovrin.ini");
        setConfigFilePathForTesting(QFile::encodeName(ini).toStdString());
        clearSettings();
    }
    void cleanup() {
        setConfigFilePathForTesting({});
        dir.reset();
    }

    // ---------------------------------------------------------------- line breaks

    void firstFieldWithLineBreak_data() {
        QTest::addColumn<Change<SettingsFields>>("change");
        QTest::addColumn<QString>("caption"); // of the field reported; empty: none
        QTest::newRow("none") << Change<SettingsFields>([](SettingsFields&) {}) << "";
        QTest::newRow("break in a caption only")
            << Change<SettingsFields>([](SettingsFields& f) { f.base.caption += "\n"; }) << "";
        QTest::newRow("LF in the import file")
            << Change<SettingsFields>([](SettingsFields& f) { f.baseShFile.text += "\n"; })
            << "Файл для импорта штрихкодов";
        QTest::newRow("CR in the export file")
            << Change<SettingsFields>([](SettingsFields& f) { f.outFile.text.insert(0, "\r"); })
            << "Файл для выгрузки данных";
        QTest::newRow("CRLF in the server")
            << Change<SettingsFields>([](SettingsFields& f) { f.server.text.insert(3, "\r\n"); })
            << "MySQL сервер";
        QTest::newRow("LF alone as the database")
            << Change<SettingsFields>([](SettingsFields& f) { f.base.text = "\n"; }) << "Имя базы";
        QTest::newRow("CR in the login")
            << Change<SettingsFields>([](SettingsFields& f) { f.login.text += "\r"; }) << "Логин";
        QTest::newRow("LF in the password")
            << Change<SettingsFields>([](SettingsFields& f) { f.password.text = "a\nb"; })
            << "Пароль";
        // The order is that of the dialog's check, not of the members.
        QTest::newRow("password and export file") << Change<SettingsFields>([](SettingsFields& f) {
            f.password.text += "\n";
            f.outFile.text += "\n";
        }) << "Файл для выгрузки данных";
        QTest::newRow("export file and server") << Change<SettingsFields>([](SettingsFields& f) {
            f.server.text += "\r";
            f.outFile.text += "\r";
        }) << "Файл для выгрузки данных";
        QTest::newRow("all six") << Change<SettingsFields>([](SettingsFields& f) {
            for (SettingsField* x :
                 {&f.baseShFile, &f.outFile, &f.server, &f.base, &f.login, &f.password})
                x->text += "\n";
        }) << "Файл для импорта штрихкодов";
    }
    void firstFieldWithLineBreak() {
        QFETCH(Change<SettingsFields>, change);
        QFETCH(QString, caption);
        SettingsFields fields = sampleFields();
        change(fields);
        const SettingsField* found = tovrin::firstFieldWithLineBreak(fields);
        QCOMPARE(found ? found->caption : std::string(), caption.toStdString());
    }

    void lineBreakMessageNamesTheField() {
        QCOMPARE(lineBreakMessage("Логин"),
                 std::string("Поле \"Логин\" содержит перевод строки. Такое значение сохранить "
                             "нельзя: уберите перевод строки и сохраните снова. Настройки не "
                             "сохранены."));
    }

    // ---------------------------------------------------------------- saving

    // The six texts become the settings and the file, which reads back to the same texts; the
    // password is not in the file in the clear.
    void saveWritesTheSettings() {
        SettingsFields fields = sampleFields();
        fields.baseShFile.text = "/папка/штрихкоды.xml";
        fields.password.text = "пароль=;#[x]";
        saveSettings(fields);
        QCOMPARE(currentSettings(), textsOf(fields));
        const QByteArray bytes = fileBytes(ini);
        QVERIFY(bytes.contains("\r\nbase=tovrin\r\n"));
        QVERIFY(!bytes.contains(QByteArray::fromStdString(fields.password.text)));
        clearSettings();
        ReadConfig();
        QCOMPARE(currentSettings(), textsOf(fields));
    }

    // Empty texts are saved as empty settings, replacing the earlier values.
    void saveEmptyFields() {
        saveSettings(sampleFields());
        SettingsFields empty = sampleFields();
        for (SettingsField* f : {&empty.baseShFile, &empty.outFile, &empty.server, &empty.base,
                                 &empty.login, &empty.password})
            f->text.clear();
        saveSettings(empty);
        QCOMPARE(currentSettings(), textsOf(empty));
        // None of the earlier values comes back from the file.
        clearSettings();
        ReadConfig();
        QCOMPARE(currentSettings(), textsOf(empty));
    }

    // A save that fails throws the settings file's error; the settings hold the texts anyway.
    void saveThatFailsThrows() {
        const QString plain = dir->filePath("plain-file");
        {
            QFile f(plain);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        const std::string path = QFile::encodeName(plain + "/tovrin.ini").toStdString();
        setConfigFilePathForTesting(path);
        const SettingsFields fields = sampleFields();
        std::string error;
        try {
            saveSettings(fields);
        } catch (const Error& e) {
            error = e.what();
        }
        QCOMPARE(error, "Unable to create file \"" + path + "\"");
        QCOMPARE(currentSettings(), textsOf(fields));
        QCOMPARE(fileBytes(plain), QByteArray("x"));
    }

    // Under a file size limit the save ends with the file's error; the old file stays and no
    // temporary file is left. The child starts from SIGXFSZ as any process does and ignores
    // it as the station's start does; ended by the signal, it would leave both behind.
    void saveUnderFileSizeLimitKeepsOldFile() {
        saveSettings(sampleFields());
        const QByteArray old = fileBytes(ini);
        QVERIFY(old.size() > 64);
        pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_DFL);
            tovrin::ignoreFileSizeSignal();
            struct rlimit small {};
            ::getrlimit(RLIMIT_FSIZE, &small);
            small.rlim_cur = 32;
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
                ::_exit(3);
            SettingsFields fields = sampleFields();
            fields.base.text = "another";
            try {
                saveSettings(fields);
            } catch (const Error& e) {
                ::_exit(std::string(e.what()) == "Stream write error" ? 0 : 1);
            }
            ::_exit(2);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(!WIFSIGNALED(status),
                 qPrintable(QStringLiteral("ended by signal %1")
                                .arg(WIFSIGNALED(status) ? WTERMSIG(status) : 0)));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(fileBytes(ini), old);
        QCOMPARE(
            QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"tovrin.ini"});
    }

    // The station itself ignores SIGXFSZ from its start, before any save or export: the
    // running program's ignored signals, read from outside.
    void stationIgnoresFileSizeSignalFromStart() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // A copy of its own, so that the station reads no settings of another test.
        const QString exe = folder.filePath("tovrin");
        QVERIFY(QFile::copy(QStringLiteral(TOVRIN_APP), exe));
        QProcess station;
        station.start(exe, {});
        QVERIFY(station.waitForStarted(10000));
        const QString status = QStringLiteral("/proc/%1/status").arg(station.processId());
        bool ignored = false;
        for (int i = 0; i < 200 && !ignored && station.state() == QProcess::Running; ++i) {
            const QByteArray text = fileBytes(status);
            const qsizetype at = text.indexOf("\nSigIgn:");
            if (at >= 0) {
                const QByteArray mask = text.mid(at + 9).trimmed().split('\n').first();
                ignored = (mask.toULongLong(nullptr, 16) >> (SIGXFSZ - 1)) & 1;
            }
            if (!ignored)
                QTest::qWait(50);
        }
        station.kill();
        station.waitForFinished(10000);
        QVERIFY(ignored);
    }

    // ---------------------------------------------------------------- database creation

    // The database and both tables are created; the connection is closed afterwards; a second
    // run over them succeeds and keeps their rows.
    void createDatabaseAndTables() {
        const std::string base = TestServer::uniqueName("settings_ops_");
        Work work;
        QCOMPARE(work.create(forServer(base)), DatabaseCreation::Created);
        QVERIFY(!work.connection.Connected());
        QCOMPARE(tablesOf(base), (std::vector<std::string>{"base", "shtr_base"}));

        server->exec(base, "INSERT INTO shtr_base VALUES (null,'n','s','1','4600000000017')");
        QCOMPARE(work.create(forServer(base)), DatabaseCreation::Created);
        QVERIFY(!work.connection.Connected());
        QCOMPARE(server->value(base, "SELECT COUNT(*) FROM shtr_base"),
                 std::optional<std::string>("1"));
    }

    // The reference table the button creates has the lookup's index; one that stood before,
    // with or without an index of its own, is left as it is; a second press adds nothing.
    void createIndexesOnlyItsOwnTable_data() {
        QTest::addColumn<QString>("before"); // statements run first; empty: an empty server
        QTest::addColumn<QString>("after");  // name(prefix) of each index on shtr
        QTest::newRow("empty server") << ""
                                      << "shtr(20)";
        QTest::newRow("table without an index")
            << QString::fromLatin1(db::sql::kCreateReferenceTable) << "";
        QTest::newRow("table with an index of its own")
            << QString::fromLatin1(db::sql::kCreateReferenceTable) +
                   " ALTER TABLE shtr_base ADD INDEX code (shtr(13));"
            << "code(13)";
    }
    void createIndexesOnlyItsOwnTable() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        const std::string base = TestServer::uniqueName("settings_index_");
        if (!before.isEmpty()) {
            server->exec({}, db::createDatabaseStatement(base));
            server->exec(base, before.toStdString());
        }
        Work work;
        for (int press = 0; press < 2; ++press) {
            QCOMPARE(work.create(forServer(base)), DatabaseCreation::Created);
            QCOMPARE(tovrin::test::indexesOnCode(*server, base),
                     std::optional<std::string>(after.toStdString()));
        }
    }

    void createFails_data() {
        QTest::addColumn<Change<SettingsFields>>("change");
        QTest::addColumn<bool>("named");    // whether the database name is a real one to look for
        QTest::addColumn<QString>("cause"); // the record's line: "Не удалось!" says no more
        QTest::newRow("empty name")
            << Change<SettingsFields>([](SettingsFields& f) { f.base.text.clear(); }) << false
            << "create database: refused; error 1102: Incorrect database name '…'";
        QTest::newRow("name too long") << Change<SettingsFields>([](SettingsFields& f) {
            f.base.text += std::string(70, 'n');
        }) << true << "create database: refused; error 1102: Incorrect database name '…'";
        QTest::newRow("wrong password") << Change<SettingsFields>([](SettingsFields& f) {
            f.password.text = "not-" + f.password.text;
        }) << true << "create database: refused; error 1045: Access denied for user '";
        QTest::newRow("unknown user") << Change<SettingsFields>([](SettingsFields& f) {
            f.login.text = "nobody_" + f.base.text;
        }) << true << "create database: refused; error 1045: Access denied for user 'nobody_";
        QTest::newRow("account without the right")
            << Change<SettingsFields>([this](SettingsFields& f) {
                   f.login.text = server->limitedUser();
                   f.password.text = server->limitedPassword();
               })
            << true << "create database: refused; error 1044: Access denied for user 'limited'@'";
    }
    // A failure is reported as such, creates nothing and leaves the connection closed; the
    // same objects then succeed with good fields.
    void createFails() {
        QFETCH(Change<SettingsFields>, change);
        QFETCH(bool, named);
        QFETCH(QString, cause);
        SettingsFields fields = forServer(TestServer::uniqueName("settings_ops_failed_"));
        change(fields);
        Work work;
        tovrin::test::RecordCapture capture;
        QCOMPARE(work.create(fields), DatabaseCreation::Failed);
        const std::vector<std::string> lines = capture.lines();
        QCOMPARE(lines.size(), std::size_t(1));
        QVERIFY2(lines[0].find(cause.toStdString()) != std::string::npos, lines[0].c_str());
        QVERIFY2(lines[0].find("; setup connection to 127.0.0.1:") != std::string::npos,
                 lines[0].c_str());
        QCOMPARE(capture.carrying({fields.password.text}), std::vector<std::string>{});
        QVERIFY(!work.connection.Connected());
        if (named)
            QVERIFY(!databaseExists(fields.base.text));

        const std::string good = TestServer::uniqueName("settings_ops_after_");
        QCOMPARE(work.create(forServer(good)), DatabaseCreation::Created);
        QVERIFY(!work.connection.Connected());
        QCOMPARE(tablesOf(good), (std::vector<std::string>{"base", "shtr_base"}));
    }
};

QTEST_GUILESS_MAIN(TestSettingsOperations)

#include "test_settings_operations.moc"
