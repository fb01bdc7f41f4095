// TLS between the station and its server, from the keys of tovrin.ini to the row stored: a
// server of its own with an authority made here and require_secure_transport=ON, the
// fixture's plain server beside it, and the fault proxy reading what crosses the wire.
#include "common/error.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/statements.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "globals_u/settings_operations.h"
#include "station/operations.h"
#include "tests/helpers/fake_login_server.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/proxied.h"
#include "tests/helpers/record_capture.h"
#include "tests/helpers/test_server.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tovrin;
using tovrin::test::FakeLoginServer;
using tovrin::test::FaultServer;
using tovrin::test::PortOverride;
using tovrin::test::Proxied;
using tovrin::test::TestServer;

namespace {

// The station's work connection, transaction and query.
struct Work : db::OwnConnection {
    explicit Work(const ConnectionSettings& s) : OwnConnection(2, s) {}
};

const EntryFields kRow{"3", "Секретный товар 4711", "шт", "SN-4711", "4600000047110"};

// An authority, a second one that signed nothing of the server's, a server certificate for
// 127.0.0.1, one for another name, one for 127.0.0.1 that expires as it is made, and a client
// certificate.
const char* const kMakeCertificates = R"(set -e
key() { openssl genrsa -out "$1" 2048 2>/dev/null; }
authority() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" 2>/dev/null; }
signed() { # NAME CN SAN [DAYS]
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days "${4:-2}" -extfile "$1.ext" 2>/dev/null
}
authority ca "Site authority"
authority other-ca "Another authority"
signed server 127.0.0.1 IP:127.0.0.1
signed elsewhere db.example DNS:db.example
signed expired 127.0.0.1 IP:127.0.0.1 0
signed client station DNS:station
# A man in the middle's own certificate for the server's address, signed by nobody the site
# trusts.
key mitm.key
openssl req -x509 -new -key mitm.key -out mitm.pem -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
chmod 640 *.key
cp -p client.key client-0644.key && chmod 644 client-0644.key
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
                "--ssl-key=" + path(certificate + ".key"), "--require-secure-transport=ON",
                "--plugin-load-add=auth_ed25519"};
    }
    void writeFile(const std::string& file, const std::string& text) {
        QFile f(QString::fromStdString(file));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(text.data(), qint64(text.size())), qint64(text.size()));
    }
    // A tovrin.ini with the six settings and `keys` in [MYSQL], read as the station reads it
    // at start. Returns the settings; `tlsError` gets what db::useTlsKeys reports.
    ConnectionSettings configure(const std::string& database, const std::string& user,
                                 const std::string& password, const std::string& keys,
                                 std::string& tlsError) {
        const std::string ini = path("tovrin.ini");
        writeFile(ini, "[SCAN]\nbase_sh_file=/tmp/in.xml\nbase_file=/tmp/out.xml\n[MYSQL]\n"
                       "server=127.0.0.1\nbase=" +
                           database + "\nlogin=" + user + "\npass=" + password + "\n" + keys);
        setConfigFilePathForTesting(ini);
        ReadConfig();
        ConnectionSettings settings = connectionSettings();
        tlsError = db::useTlsKeys(settings.tls);
        return settings;
    }
    std::string rowsIn(TestServer& server, const std::string& database) {
        return server.value(database, "select count(*) from base").value_or("");
    }
    struct Attempt {
        bool connected = false;
        bool encrypted = false;
        std::string what;  // the error's text
        std::string cause; // the connection's lastErrorText
    };
    // The work connection, with the keys of tovrin.ini, to 127.0.0.1 at `port`.
    Attempt connectWith(const std::string& keys, int port, const std::string& user,
                        const std::string& password, const std::string& database = "mysql") {
        Attempt a;
        std::string tlsError;
        const ConnectionSettings s = configure(database, user, password, keys, tlsError);
        if (!tlsError.empty()) {
            a.what = tlsError;
            return a;
        }
        PortOverride override(port);
        db::Connection c("MySQL50Connection2");
        applyConnectionSettings(c, s);
        try {
            c.setConnected(true);
            a.connected = true;
            a.encrypted = c.encrypted();
            c.setConnected(false);
        } catch (const Error& e) {
            a.what = e.what();
            a.cause = c.lastErrorText();
        }
        return a;
    }
    // An account of `server` for both hosts that logs in with client_ed25519.
    std::pair<std::string, std::string> ed25519User(TestServer& server,
                                                    const std::string& database) {
        if (server.value({}, "select count(*) from information_schema.plugins where "
                             "plugin_name='ed25519' and plugin_status='ACTIVE'") != "1")
            server.exec({}, "INSTALL SONAME 'auth_ed25519'");
        const std::string name = TestServer::uniqueName("ed_");
        const std::string password = "Ed-" + name;
        std::string sql;
        for (const char* host : {"127.0.0.1", "localhost"}) {
            const std::string account = "'" + name + "'@'" + host + "'";
            sql.append("CREATE USER ").append(account).append(" IDENTIFIED VIA ed25519 USING ");
            sql.append("PASSWORD(")
                .append(TestServer::quoted(password))
                .append("); GRANT ALL ON `");
            sql.append(database).append("`.* TO ").append(account).append(";");
        }
        server.exec({}, sql);
        return {name, password};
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
        QTest::addColumn<QString>("error"); // part of db::useTlsKeys's text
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
        QTest::newRow("a client key every account may read")
            << "ssl_cert=client.pem\nssl_key=client-0644.key\n"
            << false
            << "ssl_key \"" + dir.path() +
                   "/client-0644.key\" may be read by every account (mode 0644)";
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
            Proxied<Work> w(*proxy, s);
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
            // The lookup's kept connection, opened once and used again.
            {
                db::Connection kept("MySQL50Connection2");
                db::Transaction keptTransaction("SQLTransaction2", kept);
                db::Query keptQuery("SQLQuery2", kept, keptTransaction);
                for (int i = 0; i < 2; ++i) {
                    item.reset();
                    try {
                        item = lookupCodeKeepingConnection(keptQuery, s, "4607001234567");
                    } catch (const std::exception&) {
                    }
                    QCOMPARE(item.has_value(), tls);
                    QCOMPARE(kept.Connected(), tls);
                    QCOMPARE(kept.encrypted(), tls);
                }
            }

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

    // The usual login methods log in in every mode, over TLS wherever the mode has it.
    void usualLoginsInEveryMode() {
        const std::string plainDatabase = plain->freshDatabase();
        const std::vector<std::pair<std::string, std::string>> secureAccounts{
            {secure->user(), secure->password()}, ed25519User(*secure, secureDatabase)};
        const std::vector<std::pair<std::string, std::string>> plainAccounts{
            plain->freshUser(plainDatabase), ed25519User(*plain, plainDatabase)};
        struct Case {
            const char* keys;
            bool tls;
        };
        for (const Case& c :
             {Case{"ssl_mode=DISABLED\n", false}, Case{"", false}, Case{"", true},
              Case{"ssl_mode=REQUIRED\n", true}, Case{"ssl_mode=VERIFY_CA\nssl_ca=ca.pem\n", true},
              Case{"ssl_ca=ca.pem\n", true}}) {
            TestServer& server = c.tls ? *secure : *plain;
            for (const auto& [user, password] : c.tls ? secureAccounts : plainAccounts) {
                const Attempt a = connectWith(c.keys, server.port(), user, password,
                                              c.tls ? secureDatabase : plainDatabase);
                QVERIFY2(a.connected, (std::string(c.keys) + user + ": " + a.cause).c_str());
                QCOMPARE(a.encrypted, c.tls);
            }
        }
    }

    // A server that asks for the password itself, or for it encrypted to its own key, gets
    // nothing but over TLS with a certificate the site's authority signed; under REQUIRED and
    // stronger a server that offers no TLS gets not even the login.
    void fakeServerNeverGetsThePassword_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("tls"); // "", "mitm" (its own certificate), "site"
        QTest::addColumn<QString>("greetingPlugin");
        QTest::addColumn<QString>("switchTo");
        QTest::addColumn<bool>("fullAuthentication");
        QTest::addColumn<bool>("login");        // a login packet reached it
        QTest::addColumn<bool>("passwordSent"); // the password reached it
        QTest::addColumn<QString>("cause");     // part of lastErrorText
        const QString disabled = "ssl_mode=DISABLED\n", preferred = "",
                      required = "ssl_mode=REQUIRED\n",
                      verifyCa = "ssl_mode=VERIFY_CA\nssl_ca=ca.pem\n",
                      verifyIdentity = "ssl_ca=ca.pem\n";
        const QString native = "mysql_native_password", clear = "mysql_clear_password",
                      sha2 = "caching_sha2_password", sha256 = "sha256_password";
        auto row = [](const char* name) {
            return &QTest::newRow(name);
        };
        *row("plain, clear text, DISABLED")
            << disabled << "" << native << clear << false << true << false << "ssl_ca";
        *row("plain, clear text, PREFERRED")
            << preferred << "" << native << clear << false << true << false << "ssl_ca";
        *row("plain, clear text, REQUIRED")
            << required << "" << native << clear << false << false << false << "offers none";
        *row("plain, clear text, VERIFY_CA")
            << verifyCa << "" << native << clear << false << false << false << "offers none";
        *row("plain, clear text, VERIFY_IDENTITY")
            << verifyIdentity << "" << native << clear << false << false << false << "offers none";
        *row("plain, sha256_password, PREFERRED")
            << preferred << "" << native << sha256 << false << true << false << "ssl_ca";
        *row("plain, caching_sha2 in full, PREFERRED")
            << preferred << "" << native << sha2 << true << true << false << "ssl_ca";
        *row("plain, dialog, DISABLED")
            << disabled << "" << native << "dialog" << false << true << false << "ssl_ca";
        *row("plain, greeting names clear text")
            << preferred << "" << clear << "" << false << true << false << "Access denied";
        *row("own TLS, clear text, PREFERRED")
            << preferred << "mitm" << native << clear << false << true << false << "ssl_ca";
        *row("own TLS, clear text, REQUIRED")
            << required << "mitm" << native << clear << false << true << false << "ssl_ca";
        *row("own TLS, caching_sha2 in full, REQUIRED")
            << required << "mitm" << native << sha2 << true << true << false << "ssl_ca";
        *row("own TLS, sha256_password, PREFERRED")
            << preferred << "mitm" << native << sha256 << false << true << false << "ssl_ca";
        *row("own TLS, clear text, VERIFY_CA")
            << verifyCa << "mitm" << native << clear << false << false << false << "";
        *row("own TLS, clear text, VERIFY_IDENTITY")
            << verifyIdentity << "mitm" << native << clear << false << false << false << "";
        // The certificate of the site's server: the checked modes may hand the password over
        // (which also shows that the capture would see it).
        *row("site's TLS, clear text, PREFERRED")
            << preferred << "site" << native << clear << false << true << false << "ssl_ca";
        *row("site's TLS, clear text, REQUIRED")
            << required << "site" << native << clear << false << true << false << "ssl_ca";
        *row("own TLS, clear text, REQUIRED with ssl_ca")
            << "ssl_mode=REQUIRED\nssl_ca=ca.pem\n"
            << "mitm" << native << clear << false << false << false << "";
        *row("site's TLS, clear text, PREFERRED with ssl_ca")
            << "ssl_mode=PREFERRED\nssl_ca=ca.pem\n"
            << "site" << native << clear << false << true << false << "ssl_ca";
        *row("site's TLS, clear text, REQUIRED with ssl_ca")
            << "ssl_mode=REQUIRED\nssl_ca=ca.pem\n"
            << "site" << native << clear << false << true << true << "Access denied";
        *row("site's TLS, clear text, VERIFY_CA")
            << verifyCa << "site" << native << clear << false << true << true << "Access denied";
        *row("site's TLS, caching_sha2 in full, VERIFY_IDENTITY")
            << verifyIdentity << "site" << native << sha2 << true << true << true
            << "Access denied";
    }
    void fakeServerNeverGetsThePassword() {
        QFETCH(QString, keys);
        QFETCH(QString, tls);
        QFETCH(QString, greetingPlugin);
        QFETCH(QString, switchTo);
        QFETCH(bool, fullAuthentication);
        QFETCH(bool, login);
        QFETCH(bool, passwordSent);
        QFETCH(QString, cause);
        FakeLoginServer::Script script;
        script.offerTls = !tls.isEmpty();
        const std::string certificate = tls == "site" ? "server" : "mitm";
        script.certificate = path(certificate + ".pem");
        script.key = path(certificate + ".key");
        script.greetingPlugin = greetingPlugin.toStdString();
        script.switchTo = switchTo.toStdString();
        script.fullAuthentication = fullAuthentication;
        FakeLoginServer fake(script);
        const std::string password = "Geheim-Passwort-4711";
        const Attempt a = connectWith(keys.toStdString(), fake.port(), "clerk", password);
        QVERIFY(!a.connected);
        QCOMPARE(a.what, std::string("MySQL50Connection2 : Server connect failed."));
        QCOMPARE(fake.logins() > 0, login);
        const std::string received = fake.received();
        QCOMPARE(received.find(password) != std::string::npos, passwordSent);
        if (!passwordSent) // not even a scramble for another method, nor a request for a key
            QCOMPARE(fake.answersToSwitch(), std::string());
        if (!login && tls.isEmpty()) // nothing at all, not even a request for TLS
            QCOMPARE(received, std::string());
        QVERIFY2(a.cause.find(cause.toStdString()) != std::string::npos, a.cause.c_str());
    }

    // A real account whose method needs the password itself (PAM, which asks for it through
    // the dialog method): refused without a checked certificate, the cause naming ssl_ca, the
    // password nowhere on the wire; with the site's authority the station answers (and PAM,
    // which knows no such user here, refuses).
    void passwordAccountOfTheRealServer() {
        auto pamUser = [](TestServer& server) -> std::optional<std::string> {
            try {
                if (server.value({}, "select count(*) from information_schema.plugins where "
                                     "plugin_name='pam' and plugin_status='ACTIVE'") != "1")
                    server.exec({}, "INSTALL SONAME 'auth_pam'");
            } catch (const std::exception&) {
                return std::nullopt;
            }
            const std::string name = TestServer::uniqueName("pam_");
            for (const char* host : {"127.0.0.1", "localhost"})
                server.exec({}, "CREATE USER '" + name + "'@'" + host +
                                    "' IDENTIFIED VIA pam USING 'tovrin-none'");
            return name;
        };
        const std::optional<std::string> plainUser = pamUser(*plain);
        const std::optional<std::string> secureUser = pamUser(*secure);
        if (!plainUser || !secureUser)
            QSKIP("the server has no PAM plugin");
        const std::string password = "Pam-Passwort-4711";
        for (const char* keys : {"", "ssl_mode=DISABLED\n"}) {
            auto proxy = FaultServer::proxy(plain->host(), plain->port());
            const Attempt a = connectWith(keys, proxy->port(), *plainUser, password);
            QVERIFY(!a.connected);
            QVERIFY2(a.cause.find("ssl_ca") != std::string::npos, a.cause.c_str());
            QCOMPARE(proxy->capturedFromClient().find(password), std::string::npos);
        }
        const Attempt checked =
            connectWith("ssl_ca=ca.pem\n", secure->port(), *secureUser, password);
        QVERIFY(!checked.connected);
        QVERIFY2(checked.cause.find("Access denied") != std::string::npos, checked.cause.c_str());
    }

    // A relay that takes TLS out of the real server's greeting: PREFERRED goes on in the clear
    // with the scramble (the server then refuses the plain connection); the modes that demand
    // TLS send nothing at all.
    void strippingRelaySeesNoLogin_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("login");
        QTest::newRow("PREFERRED") << "" << true;
        QTest::newRow("REQUIRED") << "ssl_mode=REQUIRED\n" << false;
        QTest::newRow("VERIFY_CA") << "ssl_mode=VERIFY_CA\nssl_ca=ca.pem\n" << false;
        QTest::newRow("VERIFY_IDENTITY") << "ssl_ca=ca.pem\n" << false;
        QTest::newRow("a client certificate") << "ssl_cert=client.pem\nssl_key=client.key\n"
                                              << false;
    }
    void strippingRelaySeesNoLogin() {
        QFETCH(QString, keys);
        QFETCH(bool, login);
        auto relay = FaultServer::proxy(secure->host(), secure->port());
        relay->stripTls();
        const Attempt a = connectWith(keys.toStdString(), relay->port(), secure->user(),
                                      secure->password(), secureDatabase);
        QVERIFY(!a.connected);
        const std::string sent = relay->capturedFromClient();
        QCOMPARE(sent.find(secure->password()), std::string::npos);
        QCOMPARE(sent.find(secure->user()) != std::string::npos, login);
        if (!login) {
            QCOMPARE(sent, std::string());
            QVERIFY2(a.cause.find("offers none") != std::string::npos, a.cause.c_str());
        }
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

    // A server certificate past its end: no connection, and the record names the client
    // library's reason, a failure that a person must mend.
    void expiredCertificateNamedInTheRecord() {
        // Made with no days of validity: its end is the second it was made, and the check
        // compares whole seconds.
        QFileInfo made(QString::fromStdString(path("expired.pem")));
        QTRY_VERIFY_WITH_TIMEOUT(made.lastModified().secsTo(QDateTime::currentDateTime()) >= 2,
                                 5000);
        secure->restartWith(serverOptions("expired"));
        std::string tlsError;
        const ConnectionSettings s = configure(secureDatabase, secure->user(), secure->password(),
                                               "ssl_mode=VERIFY_CA\nssl_ca=ca.pem\n", tlsError);
        QCOMPARE(tlsError, std::string());
        PortOverride port(secure->port());
        const std::string before = rowsIn(*secure, secureDatabase);
        tovrin::test::RecordCapture capture;
        Work w(s);
        QCOMPARE(recordEntry(w.query, kRow), RecordOutcome::NotStored);
        QCOMPARE(rowsIn(*secure, secureDatabase), before);
        const std::vector<std::string> lines = capture.lines();
        QCOMPARE(lines.size(), std::size_t(1));
        QVERIFY2(lines[0].find(" Enter: refused; error 2026: ") != std::string::npos &&
                     lines[0].find("certificate has expired") != std::string::npos,
                 lines[0].c_str());
        QCOMPARE(capture.carrying({secure->password(), kRow.nomename, kRow.shtr}),
                 std::vector<std::string>{});
        QVERIFY(!db::mayMendItself(w.connection.lastErrorNumber(), true));
        secure->restartWith(serverOptions("server"));
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "test_tls.moc"
