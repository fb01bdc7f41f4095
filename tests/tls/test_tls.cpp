// TLS between the station and its server, from the keys of tovrin.ini to the row stored: a
// server of its own with an authority made here and require_secure_transport=ON, the
// fixture's plain server beside it, and the fault proxy reading what crosses the wire.
#include "db/connection.h"
#include "db/statements.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "globals_u/settings_operations.h"
#include "station/operations.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/test_server.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tovrin;
using tovrin::test::FaultServer;
using tovrin::test::PortOverride;
using tovrin::test::TestServer;

namespace {

struct Work {
    db::Connection connection{"MySQL50Connection2"};
    db::Transaction transaction{"SQLTransaction2", connection};
    db::Query query{"SQLQuery2", connection, transaction};
    explicit Work(const ConnectionSettings& s) { applyConnectionSettings(connection, s); }
};

const EntryFields kRow{"3", "Секретный товар 4711", "шт", "SN-4711", "4600000047110"};

// An authority, a second one that signed nothing of the server's, a server certificate for
// 127.0.0.1, one for another name, and a client certificate.
const char* const kMakeCertificates = R"(set -e
key() { openssl genrsa -out "$1" 2048 2>/dev/null; }
authority() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" 2>/dev/null; }
signed() { # NAME CN SAN
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
}
authority ca "Site authority"
authority other-ca "Another authority"
signed server 127.0.0.1 IP:127.0.0.1
signed elsewhere db.example DNS:db.example
signed client station DNS:station
chmod 644 *.key
)";

} // namespace

class TestTls : public QObject {
    Q_OBJECT
    TestServer* plain = nullptr;
    std::unique_ptr<TestServer> secure;
    QTemporaryDir dir;
    std::string secureDatabase;

    std::string path(const std::string& name) const {
        return dir.path().toStdString() + "/" + name;
    }
    std::vector<std::string> serverOptions(const std::string& certificate) const {
        return {"--ssl-ca=" + path("ca.pem"), "--ssl-cert=" + path(certificate + ".pem"),
                "--ssl-key=" + path(certificate + ".key"), "--require-secure-transport=ON"};
    }
    void writeFile(const std::string& file, const std::string& text) {
        QFile f(QString::fromStdString(file));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(text.data(), qint64(text.size())), qint64(text.size()));
    }
    // A tovrin.ini with the six settings and `keys` in [MYSQL], read as the station reads it
    // at start. Returns the settings; `tlsError` gets what useConfiguredTls reports.
    ConnectionSettings configure(const std::string& database, const std::string& user,
                                 const std::string& password, const std::string& keys,
                                 std::string& tlsError) {
        const std::string ini = path("tovrin.ini");
        writeFile(ini, "[SCAN]\nbase_sh_file=/tmp/in.xml\nbase_file=/tmp/out.xml\n[MYSQL]\n"
                       "server=127.0.0.1\nbase=" +
                           database + "\nlogin=" + user + "\npass=" + password + "\n" + keys);
        setConfigFilePathForTesting(ini);
        ReadConfig();
        tlsError = useConfiguredTls();
        return currentConnectionSettings();
    }
    std::string rowsIn(TestServer& server, const std::string& database) {
        return server.value(database, "select count(*) from base").value_or("");
    }

private slots:
    void initTestCase() {
        plain = &TestServer::shared();
        QVERIFY(dir.isValid());
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QString::fromUtf8(kMakeCertificates)});
        QVERIFY(p.waitForFinished(60'000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        secure = TestServer::startPrivate(serverOptions("server"));
        secureDatabase = secure->freshDatabase();
    }
    void cleanup() {
        db::setDefaultTlsOptions({});
        setConfigFilePathForTesting({});
    }

    void keysDecideWhatIsStored_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("error"); // part of useConfiguredTls's text
        QTest::newRow("the six settings alone") << "" << true << "";
        QTest::newRow("PREFERRED named") << "ssl_mode=preferred\n" << true << "";
        QTest::newRow("REQUIRED") << "ssl_mode=REQUIRED\n" << true << "";
        QTest::newRow("VERIFY_CA, relative path") << "Ssl_Mode=verify_ca\nssl_ca=ca.pem\n"
                                                  << true << "";
        QTest::newRow("VERIFY_IDENTITY")
            << "ssl_mode=VERIFY_IDENTITY\nssl_ca=" + dir.path() + "/ca.pem\n"
            << true << "";
        QTest::newRow("an authority alone") << "ssl_ca=ca.pem\n" << true << "";
        QTest::newRow("a client certificate alone") << "ssl_cert=client.pem\nssl_key=client.key\n"
                                                    << true << "";
        QTest::newRow("VERIFY_CA, another authority") << "ssl_mode=VERIFY_CA\nssl_ca=other-ca.pem\n"
                                                      << false << "";
        QTest::newRow("VERIFY_IDENTITY, another authority")
            << "ssl_mode=VERIFY_IDENTITY\nssl_ca=other-ca.pem\n"
            << false << "";
        QTest::newRow("an authority alone, another one") << "ssl_ca=other-ca.pem\n" << false << "";
        // Without an authority of the site, the system's authorities, which never signed it.
        QTest::newRow("VERIFY_CA, the system's authorities") << "ssl_mode=VERIFY_CA\n"
                                                             << false << "";
        QTest::newRow("VERIFY_IDENTITY, the system's authorities") << "ssl_mode=VERIFY_IDENTITY\n"
                                                                   << false << "";
        QTest::newRow("DISABLED: the server wants TLS") << "ssl_mode=DISABLED\n" << false << "";
        QTest::newRow("an unknown mode") << "ssl_mode=SOMETIMES\n"
                                         << false << "ssl_mode \"SOMETIMES\"";
        QTest::newRow("a missing authority") << "ssl_mode=VERIFY_CA\nssl_ca=missing.pem\n"
                                             << false << "cannot be read";
        QTest::newRow("DISABLED with an authority") << "ssl_mode=DISABLED\nssl_ca=ca.pem\n"
                                                    << false << "DISABLED";
    }
    void keysDecideWhatIsStored() {
        QFETCH(QString, keys);
        QFETCH(bool, stored);
        QFETCH(QString, error);
        std::string tlsError;
        const ConnectionSettings s = configure(secureDatabase, secure->user(), secure->password(),
                                               keys.toStdString(), tlsError);
        QVERIFY2(error.isEmpty() ? tlsError.empty()
                                 : tlsError.find(error.toStdString()) != std::string::npos,
                 tlsError.c_str());
        PortOverride port(secure->port());
        const std::string before = rowsIn(*secure, secureDatabase);
        Work w(s);
        const RecordOutcome outcome = recordEntry(w.query, kRow);
        QCOMPARE(outcome, stored ? RecordOutcome::Stored : RecordOutcome::NotStored);
        const int expected = std::stoi(before) + (stored ? 1 : 0);
        QCOMPARE(rowsIn(*secure, secureDatabase), std::to_string(expected));
        if (!stored && error.isEmpty())
            QVERIFY(w.connection.lastErrorNumber() != 0);
    }

    // PREFERRED speaks TLS where it is offered and stays plain where it is not, as every
    // station did before (the fixture's server offers none).
    void preferredTakesWhatIsOffered() {
        for (TestServer* server : {secure.get(), plain}) {
            PortOverride port(server->port());
            db::Connection c("MySQL50Connection1");
            c.HostName = "127.0.0.1";
            c.UserName = server->user();
            c.Password = server->password();
            c.DatabaseName = "mysql";
            c.setConnected(true);
            QCOMPARE(c.encrypted(), server == secure.get());
            c.setConnected(false);
        }
    }

    // Against a server without TLS, a mode that demands it connects to nothing: no statement
    // reaches the server, nothing is stored.
    void plainServerRefusedWhereTlsIsDemanded_data() {
        QTest::addColumn<QString>("keys");
        QTest::newRow("REQUIRED") << "ssl_mode=REQUIRED\n";
        QTest::newRow("VERIFY_CA") << "ssl_mode=VERIFY_CA\nssl_ca=ca.pem\n";
        QTest::newRow("VERIFY_IDENTITY") << "ssl_ca=ca.pem\n";
        QTest::newRow("a client certificate") << "ssl_cert=client.pem\nssl_key=client.key\n";
    }
    void plainServerRefusedWhereTlsIsDemanded() {
        QFETCH(QString, keys);
        const std::string database = plain->freshDatabase();
        auto [user, password] = plain->freshUser(database);
        plain->enableGeneralLog();
        std::string tlsError;
        const ConnectionSettings s =
            configure(database, user, password, keys.toStdString(), tlsError);
        QCOMPARE(tlsError, std::string());
        PortOverride port(plain->port());
        Work w(s);
        QCOMPARE(recordEntry(w.query, kRow), RecordOutcome::NotStored);
        QCOMPARE(rowsIn(*plain, database), std::string("0"));
        QCOMPARE(plain->loggedStatements(user), std::vector<std::string>());
    }

    // What crosses the wire of a TLS session carries no statement and no value; the same
    // capture of a plain session does (so the capture itself is sound).
    void wireCarriesNoStatementText() {
        for (bool encrypted : {true, false}) {
            TestServer& server = encrypted ? *secure : *plain;
            const std::string database = encrypted ? secureDatabase : plain->freshDatabase();
            std::string tlsError;
            const ConnectionSettings s =
                configure(database, server.user(), server.password(),
                          encrypted ? "ssl_ca=ca.pem\n" : "ssl_mode=DISABLED\n", tlsError);
            auto proxy = FaultServer::proxy(server.host(), server.port());
            PortOverride port(proxy->port());
            Work w(s);
            QCOMPARE(recordEntry(w.query, kRow), RecordOutcome::Stored);
            const std::string wire = proxy->captured();
            QVERIFY(!wire.empty());
            for (const std::string& text :
                 {std::string("INSERT INTO base"), kRow.nomename, kRow.sernum, kRow.shtr})
                QCOMPARE(wire.find(text) != std::string::npos, !encrypted);
        }
    }

    // Every connection the station opens takes the keys: the list, the lookup on its own
    // thread, the import and export, the settings dialog's database creation. A server that
    // refuses plain connections serves each of them with TLS and none without.
    void everyConnectionTakesTheKeys() {
        secure->exec(secureDatabase, "delete from shtr_base; insert into shtr_base values "
                                     "(null,'Кефир','Кеф','1204','4607001234567')");
        const std::string reference = path("reference.xml");
        writeFile(reference, "<r><i shtr=\"4607001234567\" sernum=\"1204\" nomename=\"Кефир\" "
                             "nomename_s=\"Кеф\"/></r>");
        for (const bool tls : {true, false}) {
            std::string tlsError;
            const ConnectionSettings s =
                configure(secureDatabase, secure->user(), secure->password(),
                          tls ? "ssl_ca=ca.pem\n" : "ssl_mode=DISABLED\n", tlsError);
            PortOverride port(secure->port());
            db::Connection list("MySQL50Connection1");
            applyConnectionSettings(list, s);
            db::Transaction listTransaction("SQLTransaction1", list);
            db::Query listQuery("SQLQuery1", list, listTransaction);
            listQuery.setSQL(db::sql::kList);
            bool opened = true;
            try {
                openList(listQuery);
            } catch (const std::exception&) {
                opened = false;
            }
            QCOMPARE(opened, tls);
            list.setConnected(false);

            std::optional<ReferenceMatch> item;
            try {
                item = lookupCode(s, "4607001234567");
            } catch (const std::exception&) {
            }
            QCOMPARE(item.has_value(), tls);

            Work w(s);
            QCOMPARE(importReferenceFile(w.query, reference, "UTF-8", nullptr),
                     tls ? ImportOutcome::Loaded : ImportOutcome::Failed);
            bool exported = true;
            try {
                exportResultsFile(w.query, path("results.xml"), "UTF-8", nullptr);
            } catch (const std::exception&) {
                exported = false;
            }
            QCOMPARE(exported, tls);

            const std::string created = TestServer::uniqueName("tls_");
            SettingsFields fields{{"", "a"},
                                  {"", "b"},
                                  {"127.0.0.1", "c"},
                                  {created, "d"},
                                  {secure->user(), "e"},
                                  {secure->password(), "f"}};
            QCOMPARE(createDatabase(w.query, fields),
                     tls ? DatabaseCreation::Created : DatabaseCreation::Failed);
            QCOMPARE(secure->databaseExists(created), tls);
        }
    }

    // The settings dialog's save keeps the administrator's keys where they stand.
    void dialogSaveKeepsTheKeys() {
        std::string tlsError;
        configure(secureDatabase, secure->user(), secure->password(),
                  "ssl_mode=VERIFY_CA\nssl_ca=ca.pem\nssl_cert=client.pem\nssl_key=client.key\n",
                  tlsError);
        SettingsFields fields{{"/tmp/a.xml", "a"}, {"/tmp/b.xml", "b"}, {"10.0.0.7", "c"},
                              {"shop", "d"},       {"clerk", "e"},      {"secret", "f"}};
        saveSettings(fields);
        QFile f(QString::fromStdString(path("tovrin.ini")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        for (const char* line :
             {"\nssl_mode=VERIFY_CA\r\n", "\nssl_ca=ca.pem\r\n", "\nssl_cert=client.pem\r\n",
              "\nssl_key=client.key\r\n", "\nserver=10.0.0.7\r\n"})
            QVERIFY2(text.contains(line), text.constData());
        ReadConfig();
        QCOMPARE(MySQLTlsKeys.ca, path("ca.pem"));
        QCOMPARE(MySQLTlsKeys.mode, std::string("VERIFY_CA"));
    }

    // A certificate for another name: the chain holds, the name does not. Last, since it
    // restarts the server with that certificate.
    void certificateForAnotherName() {
        secure->restartWith(serverOptions("elsewhere"));
        for (const auto& [keys, stored] :
             {std::pair{"ssl_mode=VERIFY_IDENTITY\nssl_ca=ca.pem\n", false},
              std::pair{"ssl_ca=ca.pem\n", false},
              std::pair{"ssl_mode=VERIFY_CA\nssl_ca=ca.pem\n", true}}) {
            std::string tlsError;
            const ConnectionSettings s =
                configure(secureDatabase, secure->user(), secure->password(), keys, tlsError);
            PortOverride port(secure->port());
            const int before = std::stoi(rowsIn(*secure, secureDatabase));
            Work w(s);
            QCOMPARE(recordEntry(w.query, kRow),
                     stored ? RecordOutcome::Stored : RecordOutcome::NotStored);
            QCOMPARE(rowsIn(*secure, secureDatabase), std::to_string(before + (stored ? 1 : 0)));
        }
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "test_tls.moc"
