// The data layer against a real server: connecting, statements and parameters, reading rows,
// the failure texts, and the work cycle.
#include "common/error.h"
#include "db/background.h"
#include "db/bulk_load.h"
#include "db/client_library.h"
#include "db/column_fit.h"
#include "db/connection.h"
#include "db/failure_record.h"
#include "db/statements.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/proxied.h"
#include "tests/helpers/test_server.h"
#include "tests/helpers/test_text.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

using namespace tovrin;
using namespace tovrin::db;
using tovrin::test::errorOf;
using tovrin::test::FaultServer;
using tovrin::test::PortOverride;
using tovrin::test::Proxied;
using tovrin::test::TestServer;

namespace {

struct Objects {
    Connection connection{"MySQL50Connection2"};
    Transaction transaction{"SQLTransaction2", connection};
    Query query{"SQLQuery2", connection, transaction};
    Objects(const TestServer& s, const std::string& database) {
        connection.HostName = s.host();
        connection.UserName = s.user();
        connection.Password = s.password();
        connection.DatabaseName = database;
    }
};

// How a fault case reaches its server.
enum class Via {
    Direct,
    NeverAccepting,
    Silent,
    Proxy,
    FrozenProxy,
    FreezeAfterStatement,
    CutAfterStatement
};

} // namespace

// What a row sends in its work cycle: the statement, its parameters set. A row without one
// only connects.
using Statement = std::function<Query&(WorkCycle&, const std::string& name)>;
Statement plain(const std::string& text) {
    return [text](WorkCycle& cycle, const std::string&) -> Query& {
        return cycle.statement(text);
    };
}
// The insert of "Enter", every text field the given name, so that its stored rows are counted.
Statement recordInsert() {
    return [](WorkCycle& cycle, const std::string& name) -> Query& {
        Query& q = cycle.statement(sql::kRecord);
        q.ParamByName("cnt").setAsString("1");
        for (const char* p : {"nomename", "nomename_s", "sernum", "shtr"})
            q.ParamByName(p).setAsString(name);
        return q;
    };
}

Q_DECLARE_METATYPE(Via)
Q_DECLARE_METATYPE(Statement)

class TestDb : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;
    std::string database;

private slots:
    // Work beside the window after the application was told to quit (its window closed):
    // the waiting thread sleeps until the work ends instead of spinning on a loop that
    // returns at once, and the work's end still ends the wait. Quitting is for good in a
    // process, so this runs in a child.
    void backgroundWaitAfterQuitDoesNotSpin() {
        if (qEnvironmentVariableIsSet("TOVRIN_QUIT_CHILD")) {
            // What quit() comes to in a running application (the test runs no exec()).
            QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
            timespec before{}, after{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
            QElapsedTimer wall;
            wall.start();
            bool ran = false;
            runInBackground([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                ran = true;
            });
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
            const double cpuMs = double(after.tv_sec - before.tv_sec) * 1e3 +
                                 double(after.tv_nsec - before.tv_nsec) / 1e6;
            QVERIFY(ran);
            QVERIFY(wall.elapsed() >= 1400);
            // The work takes 1.5 s; 3.5 s beyond it are the margin a busy two-core machine
            // keeps, and a wait that the work's end did not end would last for good.
            QVERIFY2(wall.elapsed() < 5000, "the end of the work did not end the wait");
            QVERIFY2(cpuMs < 300, qPrintable(QStringLiteral("%1 ms of CPU").arg(cpuMs)));
            return;
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOVRIN_QUIT_CHILD", "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"backgroundWaitAfterQuitDoesNotSpin"});
        QVERIFY(child.waitForFinished(30000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());
    }

    void initTestCase() {
        // Must come first: the library is looked for only while none is loaded.
        ClientLibrary::setFileNames({"libtovrin-no-such-client.so", "libnothere.so.9"});
        Connection c("MySQL50Connection1");
        c.DatabaseName = "x";
        QCOMPARE(errorOf([&] { c.setConnected(true); }),
                 std::string("Can not load default MySQL library (\"libtovrin-no-such-client.so\" "
                             "or \"libnothere.so.9\"). Check your installation."));
        QVERIFY(!ClientLibrary::loaded());
        // A library with the functions' names but not the interface the code was built
        // against (MySQL's libmysqlclient) is never taken.
        ClientLibrary::setFileNames({TOVRIN_STAND_IN_CLIENT});
        QCOMPARE(errorOf([&] { c.setConnected(true); }),
                 std::string("Can not load default MySQL library (\"" TOVRIN_STAND_IN_CLIENT
                             "\" or \"" TOVRIN_STAND_IN_CLIENT "\"). Check your installation."));
        QVERIFY(!ClientLibrary::loaded());
        ClientLibrary::setFileNames({"libmariadb.so.3"});

        server = &TestServer::shared();
        database = server->freshDatabase();
    }

    void markers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("plain") << "select :a, :b_2 from t where x=:A"
                               << QStringList{"a", "b_2", "A"};
        QTest::newRow("single quotes") << "select ':no', :yes" << QStringList{"yes"};
        QTest::newRow("escaped quote") << R"(select 'it\'s :no', :yes)" << QStringList{"yes"};
        QTest::newRow("doubled quote") << "select 'a'':no', :yes" << QStringList{"yes"};
        QTest::newRow("double quotes") << R"(select ":no", :yes)" << QStringList{"yes"};
        QTest::newRow("line comment") << "select 1 -- :no\n, :yes" << QStringList{"yes"};
        QTest::newRow("block comment") << "select /* :no */ :yes" << QStringList{"yes"};
        QTest::newRow("lone colon") << "select ': ', a : b, :" << QStringList{};
    }
    void markers() {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QStringList found;
        for (const Marker& m : findMarkers(text.toStdString()))
            found << QString::fromStdString(m.name);
        QCOMPARE(found, names);
    }

    void connectFailures() {
        Objects o(*server, "");
        QCOMPARE(errorOf([&] { o.connection.setConnected(true); }),
                 std::string("MySQL50Connection2 : Database connect string (DatabaseName) not "
                             "filled in!"));
        o.connection.DatabaseName = database;
        o.connection.Password = "wrong";
        QCOMPARE(errorOf([&] { o.connection.setConnected(true); }),
                 std::string("MySQL50Connection2 : Server connect failed."));
        o.connection.Password = server->password();
        o.connection.DatabaseName = "no_such_db_here";
        QCOMPARE(errorOf([&] { o.connection.setConnected(true); }),
                 std::string("MySQL50Connection2 : failed to select database: Unknown database "
                             "'no_such_db_here'"));
        QVERIFY(!o.connection.Connected());
        QVERIFY(!ClientLibrary::loaded()); // every failed connect counted itself off again
    }

    // Every failure carries the client library's number and text beside the text the user
    // sees, and is told a refusal (a person must mend it) or a failed connection (it may mend
    // itself); the record's line names the cause, never the password.
    void failuresCarryTheirCause_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("message");
        QTest::addColumn<unsigned>("number");
        QTest::addColumn<QString>("text"); // the start of the client library's text
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("mayMend");
        const QString connectFailed = "MySQL50Connection2 : Server connect failed.";
        QTest::newRow("wrong password")
            << "password" << connectFailed << 1045u << "Access denied for user '" << true << false;
        QTest::newRow("no server") << "no-server" << connectFailed << 2002u
                                   << "Can't connect to server on '127.0.0.1' (" << true << true;
        QTest::newRow("TLS required, not offered")
            << "tls" << connectFailed << 2026u
            << "TLS is required (ssl_mode), but the server offers none" << true << false;
        QTest::newRow("no such database")
            << "database"
            << "MySQL50Connection2 : failed to select database: Unknown database 'no_such_db_x'"
            << 1049u << "Unknown database 'no_such_db_x'" << true << false;
        QTest::newRow("no such table")
            << "statement"
            << QString::fromStdString("MySQL50Connection2 : Error executing query: Table '" +
                                      database + ".no_such_table' doesn't exist")
            << 1146u << QString::fromStdString("Table '" + database + ".no_such_table'") << false
            << false;
    }
    void failuresCarryTheirCause() {
        QFETCH(QString, change);
        QFETCH(QString, message);
        QFETCH(unsigned, number);
        QFETCH(QString, text);
        QFETCH(bool, connecting);
        QFETCH(bool, mayMend);
        QVERIFY(!ClientLibrary::loaded()); // the port is read when the library is loaded
        std::optional<PortOverride> port;
        const int closed = tovrin::test::closedPort();
        if (change == "no-server")
            port.emplace(closed);
        Objects o(*server, database);
        const std::string password = o.connection.Password;
        if (change == "password")
            o.connection.Password = "Pw-" + password + "-wrong";
        if (change == "tls")
            o.connection.Tls = TlsOptions{TlsMode::Required, {}, {}, {}, {}};
        if (change == "database")
            o.connection.DatabaseName = "no_such_db_x";
        std::exception_ptr failure;
        try {
            WorkCycle cycle(o.query);
            cycle.statement("select * from no_such_table").Open();
        } catch (...) {
            failure = std::current_exception();
        }
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const ServerError& e) {
            QCOMPARE(QString::fromStdString(e.what()), message);
            QCOMPARE(e.number(), number);
            QVERIFY2(QString::fromStdString(e.text()).startsWith(text), e.text().c_str());
            QCOMPARE(e.connecting(), connecting);
        }
        const Cause cause = causeOf(failure);
        QCOMPARE(cause.number, number);
        QCOMPARE(o.connection.lastErrorNumber(), number);
        QCOMPARE(o.connection.lastErrorText(), cause.text);
        QCOMPARE(db::mayMendItself(cause), mayMend);
        QCOMPARE(outcomeOf(cause), mayMend ? record::Outcome::Lost : record::Outcome::Refused);
        const std::string line =
            record::format(failureOn(o.connection, "Enter", "work", cause), {});
        QVERIFY2(line.find("; error " + std::to_string(number) + ": " + text.toStdString()) !=
                     std::string::npos,
                 line.c_str());
        const std::string address =
            "work connection to 127.0.0.1:" + std::to_string(port ? closed : server->port());
        QVERIFY2(line.find(address) != std::string::npos, line.c_str());
        QVERIFY2(line.find(password) == std::string::npos, line.c_str());
    }

    void valuesRoundTrip_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("quotes") << R"(it's "quoted")";
        QTest::newRow("backslash") << R"(C:\path\n\0 end\)";
        QTest::newRow("marker text") << ":nomename and :shtr";
        QTest::newRow("sql") << "x'); delete from base; --";
        QTest::newRow("cyrillic") << "Молоко «Домик в деревне» 3,2%";
        QTest::newRow("empty") << "";
    }
    void valuesRoundTrip() {
        QFETCH(QString, value);
        const std::string v = value.toStdString();
        Objects o(*server, database);
        {
            WorkCycle cycle(o.query);
            // The station never inserts one row of the reference: the test's own statement.
            Query& q = cycle.statement(
                "INSERT INTO shtr_base VALUES (null,:nomename,:nomename_s,:sernum,:shtr)");
            for (const char* p : {"nomename", "nomename_s", "sernum", "shtr"})
                q.ParamByName(p).setAsString(v);
            q.ExecSQL();
            cycle.finish();
        }
        WorkCycle cycle(o.query);
        Query& q = cycle.statement("select * from shtr_base order by id desc limit 1");
        q.Open();
        QCOMPARE(q.RecordCount(), 1);
        QCOMPARE(q.FieldByName("NomeName"), v); // column names match in any case
        QCOMPARE(q.FieldByName("shtr"), v);
        cycle.finish();
        QVERIFY(!o.connection.Connected());
    }

    void nullAndNumbers() {
        Objects o(*server, database);
        WorkCycle cycle(o.query);
        Query& q = cycle.statement(sql::kRecord);
        q.ParamByName("cnt").setAsString("5");
        q.ParamByName("nomename").setAsString("n");
        q.ParamByName("nomename_s").setAsString("");
        q.ParamByName("sernum").setAsString("s");
        q.ParamByName("shtr").setAsString("1");
        q.ExecSQL();
        // A parameter never given a value is sent as Null.
        q.setSQL(sql::kRecord);
        for (const char* p : {"nomename", "nomename_s", "sernum", "shtr"})
            q.ParamByName(p).setAsString("null-cnt");
        q.ExecSQL();
        cycle.finish();
        auto rows = server->query(database, "select cnt, nomename_s from base where nomename in "
                                            "('n','null-cnt') order by id");
        QCOMPARE(rows.size(), std::size_t(2));
        QCOMPARE(rows[0][0], std::optional<std::string>("5"));
        QCOMPARE(rows[0][1], std::optional<std::string>("")); // empty text is not NULL
        QVERIFY(!rows[1][0].has_value());

        WorkCycle read(o.query);
        Query& r = read.statement("select * from base where nomename='null-cnt'");
        r.Open();
        QCOMPARE(r.FieldByName("cnt"), std::string()); // NULL reads as empty
        read.finish();
        server->exec(database, "delete from base");
    }

    void packetsOfTen() {
        server->exec(database, "delete from base");
        std::string values;
        for (int i = 1; i <= 25; ++i)
            values += (i > 1 ? "," : "") + std::string("(null,") + std::to_string(i) +
                      ",'n','s','r','c')";
        server->exec(database, "insert into base values " + values);
        Objects o(*server, database);
        WorkCycle cycle(o.query);
        Query& q = cycle.statement(sql::kList);
        q.Open();
        QCOMPARE(q.RecordCount(), 10);
        QCOMPARE(q.RecNo(), 1);
        QCOMPARE(q.FieldByName("cnt"), std::string("25")); // highest id first
        for (int i = 0; i < 10; ++i)
            q.Next();
        QCOMPARE(q.RecordCount(), 20);
        QCOMPARE(q.RecNo(), 11);
        int seen = 11;
        while (!q.Eof()) {
            q.Next();
            if (!q.Eof())
                ++seen;
        }
        QCOMPARE(seen, 25);
        QCOMPARE(q.RecordCount(), 25);
        QCOMPARE(errorOf([&] { (void)q.FieldByName("nope"); }),
                 std::string("SQLQuery2 : Field not found : \"nope\""));
        cycle.finish();
        server->exec(database, "delete from base");
    }

    void statementErrors() {
        Objects o(*server, database);
        QCOMPARE(errorOf([&] {
                     WorkCycle cycle(o.query);
                     cycle.statement("select * from no_such_table").Open();
                 }),
                 std::string("MySQL50Connection2 : Error executing query: Table '") + database +
                     ".no_such_table' doesn't exist");
        QCOMPARE(errorOf([&] {
                     WorkCycle cycle(o.query);
                     cycle.statement("  \n ").ExecSQL();
                 }),
                 std::string("SQLQuery2 : SQL statement not set"));
        Query list("SQLQuery1", o.connection, o.transaction);
        list.setSQL(sql::kList);
        QCOMPARE(errorOf([&] { list.Refresh(); }),
                 std::string("Operation cannot be performed on an inactive dataset"));
    }

    // A cycle runs only its own statement, whatever a failed cycle left in the query.
    void cycleRunsOnlyItsOwnStatements() {
        auto [user, password] = server->freshUser(database);
        server->enableGeneralLog();
        server->truncateGeneralLog();
        Objects o(*server, database);
        o.connection.UserName = user;
        o.connection.Password = password;
        try {
            WorkCycle cycle(o.query);
            Query& q = cycle.statement("delete from no_such_table where id=:id");
            q.ParamByName("id").setAsString("7");
            q.ExecSQL();
        } catch (const Error&) {
        }
        {
            WorkCycle cycle(o.query);
            Query& q = cycle.statement(sql::kLookup);
            q.ParamByName("shtr").setAsString("4600000000017");
            q.Open();
            cycle.finish();
        }
        {
            WorkCycle cycle(o.query);
            cycle.statement(sql::kClearResults).ExecSQL();
            cycle.finish();
        }
        auto logged = server->loggedStatements(user);
        // The server logs a statement without its trailing semicolon.
        std::vector<std::string> expected{"delete from no_such_table where id='7'",
                                          "select * from shtr_base where shtr='4600000000017'",
                                          "delete from base"};
        if (logged != expected)
            for (const auto& l : logged)
                qWarning("logged: %s", l.c_str());
        QCOMPARE(logged, expected);
    }

    // Every wait for the network ends within its timeout, with the failure text of its phase,
    // the client's error number, and a truthful "may have been executed".
    void faults_data() {
        QTest::addColumn<Via>("via");
        QTest::addColumn<Statement>("statement");
        QTest::addColumn<QString>("message");
        QTest::addColumn<unsigned>("errorNumber");
        QTest::addColumn<bool>("outcomeUnknown");
        QTest::addColumn<double>("atLeast"); // seconds; the fault really made it wait
        QTest::addColumn<double>("atMost");
        QTest::addColumn<int>("rowsStored"); // -1: nothing to count
        const Statement insert = recordInsert();
        const QString lost = "MySQL50Connection2 : Error executing query: Lost connection to "
                             "server during query";
        const QString connectFailed = "MySQL50Connection2 : Server connect failed.";
        // ConnectTimeout 2, ReadTimeout 2, WriteTimeout 2 in every row; slack 3 s, the margin a
        // busy two-core machine keeps (the timeouts are the kernel's, not the CPU's).
        QTest::newRow("never accepts") << Via::NeverAccepting << Statement() << connectFailed
                                       << db::kErrorConnection << false << 1.5 << 5.0 << -1;
        QTest::newRow("silent greeting") << Via::Silent << Statement() << connectFailed
                                         << db::kErrorServerLost << false << 1.5 << 5.0 << -1;
        QTest::newRow("frozen before statement") << Via::FrozenProxy << insert << lost
                                                 << db::kErrorServerLost << true << 1.5 << 5.0 << 0;
        QTest::newRow("frozen mid-statement") << Via::FreezeAfterStatement << insert << lost
                                              << db::kErrorServerLost << true << 1.5 << 5.0 << 1;
        QTest::newRow("cut before answer") << Via::CutAfterStatement << insert << lost
                                           << db::kErrorServerLost << true << 0.0 << 3.0 << 1;
        QTest::newRow("frozen while sending")
            << Via::FrozenProxy << plain("select '" + std::string(8'000'000, 'a') + "'")
            << "MySQL50Connection2 : Error executing query: Server has gone away"
            << db::kErrorServerGone << false << 1.5 << 5.0 << -1;
        QTest::newRow("slow answer beyond timeout")
            << Via::Direct << plain("select sleep(10)") << lost << db::kErrorServerLost << true
            << 1.5 << 5.0 << -1;
    }
    void faults() {
        QFETCH(Via, via);
        QFETCH(Statement, statement);
        QFETCH(QString, message);
        QFETCH(unsigned, errorNumber);
        QFETCH(bool, outcomeUnknown);
        QFETCH(double, atLeast);
        QFETCH(double, atMost);
        QFETCH(int, rowsStored);

        // The client library takes the port from the environment when it is loaded.
        QVERIFY(!ClientLibrary::loaded());
        std::unique_ptr<FaultServer> standIn;
        switch (via) {
        case Via::Direct:
            break;
        case Via::NeverAccepting:
            standIn = FaultServer::neverAccepting();
            break;
        case Via::Silent:
            standIn = FaultServer::silent();
            break;
        default:
            standIn = FaultServer::proxy(server->host(), server->port());
        }
        std::optional<PortOverride> port;
        if (standIn)
            port.emplace(standIn->port());

        const std::string name = TestServer::uniqueName("fault_");
        Objects o(*server, database);
        o.connection.ConnectTimeout = 2;
        o.connection.ReadTimeout = 2;
        o.connection.WriteTimeout = 2;
        QElapsedTimer timer;
        std::string error = errorOf([&] {
            if (!statement) {
                timer.start();
                o.connection.setConnected(true);
                return;
            }
            WorkCycle cycle(o.query);
            if (via == Via::FrozenProxy)
                standIn->freeze();
            else if (via == Via::FreezeAfterStatement)
                standIn->freezeAfterNextStatement();
            else if (via == Via::CutAfterStatement)
                standIn->cutAfterNextStatement();
            Query& q = statement(cycle, name);
            timer.start();
            q.Open();
        });
        const double seconds = double(timer.elapsed()) / 1000.0;
        const std::string seen = error + " after " + std::to_string(seconds) + " s, error " +
                                 std::to_string(o.connection.lastErrorNumber());
        QVERIFY2(QString::fromStdString(error) == message, seen.c_str());
        QVERIFY2(o.connection.lastErrorNumber() == errorNumber, seen.c_str());
        QCOMPARE(o.connection.lastStatementOutcomeUnknown(), outcomeUnknown);
        // A statement that never wholly left is never carried out, whatever the error.
        QVERIFY(!db::outcomeUnknown(errorNumber, false));
        QVERIFY2(seconds >= atLeast && seconds <= atMost, seen.c_str());
        QVERIFY(!o.connection.Connected());
        if (rowsStored >= 0)
            QCOMPARE(server->value(database, "select count(*) from base where nomename=" +
                                                 TestServer::quoted(name)),
                     std::optional<std::string>(std::to_string(rowsStored)));

        // Once the server answers again, the next cycle works on a fresh connection.
        if (via != Via::NeverAccepting && via != Via::Silent) {
            if (standIn)
                standIn->resume();
            WorkCycle cycle(o.query);
            Query& q = cycle.statement("select 1 as one");
            q.Open();
            QCOMPARE(q.FieldByName("one"), std::string("1"));
            cycle.finish();
        }
        o.connection.setConnected(false);
    }

    // Every class of error after which a statement may or may not have been carried out, as
    // a server or a proxy answers it after the statement left (a forged error packet in place
    // of the server's answer), against errors that say the statement was refused.
    void unknownOutcomeClasses_data() {
        QTest::addColumn<unsigned>("code");
        QTest::addColumn<unsigned>("reported"); // as the client library reports it
        QTest::addColumn<bool>("closed");       // the proxy closes both sides after its answer
        QTest::addColumn<bool>("unknown");
        // The client library takes a client error number (2000-2999) in a server's packet for
        // a malformed answer (2027); it generates 2013 and 2006 itself (see faults()).
        const struct {
            const char* tag;
            unsigned code, reported;
            bool unknown;
        } rows[] = {
            {"2013 from a proxy", 2013, 2027, true},
            {"2006 from a proxy", 2006, 2027, true},
            {"2003 a proxy lost its server", 2003, 2027, true},
            {"1180 error during commit", 1180, 1180, true},
            {"1927 connection killed", 1927, 1927, true},
            {"1053 server shutdown", 1053, 1053, true},
            {"1062 duplicate entry: refused", 1062, 1062, false},
            {"1205 lock wait timeout: rolled back", 1205, 1205, false},
            {"1213 deadlock: rolled back", 1213, 1213, false},
            {"1142 access denied: refused", 1142, 1142, false},
        };
        for (const auto& r : rows)
            for (bool closed : {true, false})
                QTest::addRow("%s, %s", r.tag, closed ? "closed" : "open")
                    << r.code << r.reported << closed << r.unknown;
    }
    void unknownOutcomeClasses() {
        QFETCH(unsigned, code);
        QFETCH(unsigned, reported);
        QFETCH(bool, closed);
        QFETCH(bool, unknown);
        QVERIFY(!ClientLibrary::loaded());
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Objects> o(*proxy, {.read = 5}, *server, database);
        FaultServer::Fault f;
        f.prefix = "INSERT";
        f.errorCode = code;
        f.closeAfterError = closed;
        proxy->arm(f);
        const std::string name = TestServer::uniqueName("class_");
        const std::string error = errorOf([&] {
            WorkCycle cycle(o.query);
            recordInsert()(cycle, name).ExecSQL();
            cycle.finish();
        });
        QVERIFY2(error.rfind("MySQL50Connection2 : Error executing query: ", 0) == 0,
                 error.c_str());
        QCOMPARE(o.connection.lastErrorNumber(), reported);
        QCOMPARE(o.connection.lastStatementOutcomeUnknown(), unknown);
        QCOMPARE(db::outcomeUnknown(code, true), unknown);
        QVERIFY(!db::outcomeUnknown(code, false));
        QVERIFY(!db::outcomeUnknown(reported, false));
        // The server did carry it out: only the look-up could have told.
        QCOMPARE(server->value(database, "select count(*) from base where nomename=" +
                                             TestServer::quoted(name)),
                 std::optional<std::string>("1"));
    }

    // The identity a cycle reads, and the end of a lost session: on the same server it is
    // ended and gone; an identity of another server (a node behind a proxy) is never acted on.
    void endLostSessionOnlyOnItsServer() {
        Objects lost(*server, database);
        WorkCycle cycle(lost.query);
        const ServerIdentity id = cycle.readServerIdentity();
        QVERIFY(id.known());
        const std::string listed =
            "select count(*) from information_schema.PROCESSLIST where ID = " + id.session;
        Objects fresh(*server, database);
        fresh.connection.setConnected(true);
        ServerIdentity other = id;
        other.server += "-elsewhere";
        QVERIFY(!endLostSession(fresh.connection, other, 2));
        QVERIFY(!endLostSession(fresh.connection, ServerIdentity{}, 2));
        QCOMPARE(server->value({}, listed), std::optional<std::string>("1"));
        // Within its bound (2 s), or it would say it cannot tell.
        QVERIFY(endLostSession(fresh.connection, id, 2));
        QCOMPARE(server->value({}, listed), std::optional<std::string>("0"));
        // Once gone, again: nothing to end.
        QVERIFY(endLostSession(fresh.connection, id, 2));
        fresh.connection.setConnected(false);
    }

    // A statement that takes long but ends within the read timeout gets its answer.
    void slowStatementWithinTimeout() {
        Objects o(*server, database);
        o.connection.ReadTimeout = 5;
        WorkCycle cycle(o.query);
        Query& q = cycle.statement("select sleep(3) as slept");
        QElapsedTimer timer;
        timer.start();
        q.Open();
        QVERIFY(timer.elapsed() >= 2900);
        QCOMPARE(q.FieldByName("slept"), std::string("0"));
        cycle.finish();
    }

    // A list whose server freezes gives up after one read timeout, without a second attempt
    // on a new connection to the same frozen server.
    void frozenListRefreshWaitsOnce() {
        QVERIFY(!ClientLibrary::loaded());
        auto proxy = FaultServer::proxy(server->host(), server->port());
        // A second attempt would wait for a greeting the frozen proxy never sends: 20 s more.
        Proxied<Objects> o(*proxy, {.connect = 20, .read = 2}, *server, database);
        Query list("SQLQuery1", o.connection, o.transaction);
        list.setSQL(sql::kList);
        list.Open();
        proxy->freeze();
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(errorOf([&] { list.Refresh(); }),
                 std::string("MySQL50Connection2 : Error executing query: Lost connection to "
                             "server during query"));
        // One read bound is 2 s, a second attempt 22 s or more: 10 s beyond the one are the
        // margin a busy two-core machine keeps.
        QVERIFY2(timer.elapsed() < 12000, std::to_string(timer.elapsed()).c_str());
        QCOMPARE(proxy->connectionCount(), 1);
        proxy->resume();
        list.Refresh(); // the next refresh reconnects
        QVERIFY(list.Active());
        QCOMPARE(proxy->connectionCount(), 2);
        o.connection.setConnected(false);
    }

    // A value fitted to a column of each character set is what a non-strict server stores
    // in that column: the characters the set lacks as "?", cut at the width.
    void fittedAsTheServerStores() {
        const std::vector<std::string> values = {
            "Кефир 😀", "café € ‰ Ÿ", "ÿ\u0081\u0080x", "茶ё£", "😀😀😀😀😀😀", "abcdefgh", ""};
        for (const char* charset : {"latin1", "cp1251", "koi8r", "ascii", "utf8mb3", "utf8mb4"}) {
            for (const auto& [type, width] :
                 {std::pair{"varchar(5)", "5"}, std::pair{"tinytext", "255"}}) {
                const bool text = std::string(type) == "tinytext";
                const std::optional<ColumnLimit> limit = columnLimit(
                    text ? "tinytext" : "varchar", charset, text ? "" : width, text ? width : "");
                QVERIFY(limit);
                std::string sql = std::string("SET sql_mode = ''; DROP TABLE IF EXISTS fit; "
                                              "CREATE TABLE fit (n int, v ") +
                                  type + " CHARACTER SET " + charset + "); INSERT INTO fit VALUES ";
                for (std::size_t i = 0; i < values.size(); ++i)
                    sql += (i ? ",(" : "(") + std::to_string(i) + "," +
                           TestServer::quoted(text ? values[i] + values[i] + values[i] + values[i]
                                                   : values[i]) +
                           ")";
                server->exec(database, sql);
                for (std::size_t i = 0; i < values.size(); ++i) {
                    const std::string value =
                        text ? values[i] + values[i] + values[i] + values[i] : values[i];
                    // As the server reads it back in utf8mb4.
                    const std::string stored =
                        server->value(database, "select v from fit where n = " + std::to_string(i))
                            .value_or("NULL");
                    std::string what = std::string(charset) + " " + type + ": ";
                    what.append(value).append(" -> ").append(fitToColumn(value, *limit));
                    what.append(" / server ").append(stored);
                    QVERIFY2(fitToColumn(value, *limit) == stored, what.c_str());
                    QCOMPARE(fitsAsItIs(value, *limit) && fitToColumn(value, *limit) != value,
                             false);
                }
            }
        }
        QVERIFY(!columnLimit("int", "", "", ""));
        server->exec(database, "DROP TABLE fit");
    }

    // A server that ended the idle list session (MySQL 8's 4031 to a session past
    // wait_timeout, then the close) is a session to open again, like a drop.
    void listReconnectsAfterInactivityEnd() {
        QVERIFY(!ClientLibrary::loaded());
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Objects> o(*proxy, *server, database);
        Query list("SQLQuery1", o.connection, o.transaction);
        list.setSQL(sql::kList);
        list.Open();
        proxy->failNextStatement(kErrorDisconnectedForInactivity,
                                 "The client was disconnected by the server because of "
                                 "inactivity. See wait_timeout and interactive_timeout for "
                                 "configuring this behavior.");
        list.Refresh();
        QVERIFY(proxy->waitTriggered(0));
        QVERIFY(list.Active());
        QCOMPARE(proxy->connectionCount(), 2);
        // Any other error of the server is the statement's own: no second attempt.
        proxy->failNextStatement(1317, "Query execution was interrupted");
        QCOMPARE(errorOf([&] { list.Refresh(); }),
                 std::string("MySQL50Connection2 : Error executing query: Query execution was "
                             "interrupted"));
        QCOMPARE(proxy->connectionCount(), 2);
        o.connection.setConnected(false);
    }

    // A load whose server stops taking its data ends at the write bound, although the answer
    // at its end may take as long as the read bound allows.
    void frozenLoadEndsAtWriteBound() {
        QVERIFY(!ClientLibrary::loaded());
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Objects> o(*proxy, {.read = 20, .write = 2}, *server, database);
        o.connection.AcceptLocalData = true;
        o.connection.setConnected(true);
        o.connection.execute("create temporary table frozen_load (a text)");
        const std::string line(1023, 'x');
        std::size_t given = 0;
        QElapsedTimer sinceFreeze;
        auto source = [&](char* buffer, std::size_t size) {
            if (given >= (std::size_t(4) << 20) && !sinceFreeze.isValid()) {
                proxy->freeze();
                sinceFreeze.start();
            }
            std::size_t n = 0;
            while (n + line.size() + 1 <= size) {
                std::copy_n(line.data(), line.size(), buffer + n);
                buffer[n + line.size()] = '\n';
                n += line.size() + 1;
            }
            given += n;
            return n;
        };
        const std::string error = errorOf([&] {
            loadLocalData(o.connection, "LOAD DATA LOCAL INFILE 'frozen' INTO TABLE frozen_load",
                          source);
        });
        QVERIFY(sinceFreeze.isValid());
        const qint64 ms = sinceFreeze.elapsed();
        QCOMPARE(error, std::string("MySQL50Connection2 : Error executing query: Lost connection "
                                    "to server during query"));
        // The write bound is 2 s; 4 s beyond it are the margin a busy two-core machine keeps.
        QVERIFY2(ms >= 1500 && ms < 6000, (std::to_string(ms) + " ms: " + error).c_str());
        proxy->resume();
        o.connection.setConnected(false);
    }

    // Worker threads, each with its own connection, load and unload the library concurrently.
    void threadsWithOwnConnections() {
        QVERIFY(!ClientLibrary::loaded());
        std::atomic<int> done{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ClientLibrary::ThreadScope scope;
                for (int i = 0; i < 15; ++i) {
                    try {
                        Objects o(*server, database);
                        WorkCycle cycle(o.query);
                        Query& q = cycle.statement("select :v as v");
                        q.ParamByName("v").setAsString(std::to_string(t * 100 + i));
                        q.Open();
                        if (q.FieldByName("v") == std::to_string(t * 100 + i))
                            ++done;
                        cycle.finish();
                    } catch (const Error&) {
                        ++failed;
                    }
                }
            });
        // And threads that hold no scope: the library comes and goes between their cycles.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 15; ++i) {
                    try {
                        Objects o(*server, database);
                        WorkCycle cycle(o.query);
                        Query& q = cycle.statement("select :v as v");
                        q.ParamByName("v").setAsString(std::to_string(t));
                        q.Open();
                        if (q.FieldByName("v") == std::to_string(t))
                            ++done;
                        cycle.finish();
                    } catch (const Error&) {
                        ++failed;
                    }
                }
            });
        for (auto& th : threads)
            th.join();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(done.load(), 8 * 15);
        QVERIFY(!ClientLibrary::loaded());
    }

    // After a server restart the next cycle works, and the list query recovers on refresh.
    void serverRestart() {
        auto own = TestServer::startPrivate();
        // The process already read MYSQL_TCP_PORT; reach the private server by its socket.
        qputenv("MYSQL_UNIX_PORT", QByteArray::fromStdString(own->socket()));
        const std::string db = own->freshDatabase();
        own->exec(db, "insert into base values (null,1,'a','b','c','d')");
        Objects o(*own, db);
        o.connection.HostName = "localhost";
        Connection listConn("MySQL50Connection1");
        listConn.HostName = "localhost";
        listConn.UserName = own->user();
        listConn.Password = own->password();
        listConn.DatabaseName = db;
        Transaction listTr("SQLTransaction1", listConn);
        Query list("SQLQuery1", listConn, listTr);
        list.setSQL(sql::kList);
        list.Open();
        QCOMPARE(list.RecordCount(), 1);

        own->stop();
        QCOMPARE(errorOf([&] {
                     WorkCycle cycle(o.query);
                     cycle.statement(sql::kClearResults).ExecSQL();
                     cycle.finish();
                 }),
                 std::string("MySQL50Connection2 : Server connect failed."));
        // The list query reconnects once on a lost connection; with the server down that fails.
        QCOMPARE(errorOf([&] { list.Refresh(); }),
                 std::string("MySQL50Connection1 : Server connect failed."));
        own->start();
        {
            WorkCycle cycle(o.query);
            Query& q = cycle.statement(sql::kRecord);
            q.ParamByName("cnt").setAsString("2");
            for (const char* p : {"nomename", "nomename_s", "sernum", "shtr"})
                q.ParamByName(p).setAsString("after");
            q.ExecSQL();
            cycle.finish();
        }
        list.Refresh();
        QCOMPARE(list.RecordCount(), 2);
        QCOMPARE(list.FieldByName("nomename"), std::string("after"));
    }

    // A server that restarted numbers its sessions from 1 again: the id of a session lost in
    // the earlier run can name another station's session of the new one, in the middle of its
    // transaction. The identity tells the runs apart (the second each started), so the look-up
    // never ends that session, and that station's transaction commits.
    void lostSessionOfAnEarlierRunIsNeverEnded() {
        auto own = TestServer::startPrivate();
        qputenv("MYSQL_UNIX_PORT", QByteArray::fromStdString(own->socket()));
        const std::string db = own->freshDatabase();
        const auto session = [&] {
            auto c = std::make_unique<Connection>("other");
            c->HostName = "localhost";
            c->UserName = own->user();
            c->Password = own->password();
            c->DatabaseName = db;
            c->setConnected(true);
            return c;
        };
        // Sessions opened and closed first give the lost one an id the new run reaches with
        // a few sessions of its own, whatever the server started meanwhile.
        for (int i = 0; i < 20; ++i)
            session();
        Objects lost(*own, db);
        lost.connection.HostName = "localhost";
        ServerIdentity id;
        {
            WorkCycle cycle(lost.query);
            id = cycle.readServerIdentity();
            cycle.finish();
        }
        QVERIFY(id.known());
        {
            // The same run reads the same identity at every read.
            Objects again(*own, db);
            again.connection.HostName = "localhost";
            WorkCycle cycle(again.query);
            QCOMPARE(cycle.readServerIdentity().server, id.server);
            cycle.finish();
        }
        own->stop();
        own->start();
        std::vector<std::unique_ptr<Connection>> others;
        Connection* station = nullptr;
        for (int i = 0; i < 200 && !station; ++i) {
            others.push_back(session());
            if (others.back()->queryValue("select connection_id()") == id.session)
                station = others.back().get();
        }
        QVERIFY2(station, ("no session of the new run took the id " + id.session).c_str());
        station->execute("START TRANSACTION");
        station->execute("insert into base values (null,1,'other','s','ser','1')");
        Objects fresh(*own, db);
        fresh.connection.HostName = "localhost";
        fresh.connection.setConnected(true);
        QVERIFY(!endLostSession(fresh.connection, id, 2));
        station->execute("COMMIT");
        QCOMPARE(own->value(db, "select count(*) from base"), std::optional<std::string>("1"));
        fresh.connection.setConnected(false);
    }
};

QTEST_GUILESS_MAIN(TestDb)
#include "test_db.moc"
