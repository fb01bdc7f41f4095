// The data layer against a real server: connecting, statements and parameters, reading rows,
// the failure texts, and the work cycle.
#include "common/error.h"
#include "db/client_library.h"
#include "db/connection.h"
#include "db/statements.h"
#include "tests/helpers/test_server.h"

#include <QTest>

using namespace tovrin;
using namespace tovrin::db;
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

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

class TestDb : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;
    std::string database;

private slots:
    void initTestCase() {
        // Must come first: the library is looked for only while none is loaded.
        ClientLibrary::setFileNames({"libtovrin-no-such-client.so", "libnothere.so.9"});
        Connection c("MySQL50Connection1");
        c.DatabaseName = "x";
        QCOMPARE(errorOf([&] { c.setConnected(true); }),
                 std::string("Can not load default MySQL library (\"libtovrin-no-such-client.so\" "
                             "or \"libnothere.so.9\"). Check your installation."));
        QVERIFY(!ClientLibrary::loaded());
        ClientLibrary::setFileNames({"libmariadb.so.3", "libmysqlclient.so.21"});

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
            WorkCycle cycle(o.connection, o.transaction, o.query);
            Query& q = cycle.statement(sql::kInsertReference);
            for (const char* p : {"nomename", "nomename_s", "sernum", "shtr"})
                q.ParamByName(p).setAsString(v);
            q.ExecSQL();
            cycle.finish();
        }
        WorkCycle cycle(o.connection, o.transaction, o.query);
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
        WorkCycle cycle(o.connection, o.transaction, o.query);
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

        WorkCycle read(o.connection, o.transaction, o.query);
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
        WorkCycle cycle(o.connection, o.transaction, o.query);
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
                     WorkCycle cycle(o.connection, o.transaction, o.query);
                     cycle.statement("select * from no_such_table").Open();
                 }),
                 std::string("MySQL50Connection2 : Error executing query: Table '") + database +
                     ".no_such_table' doesn't exist");
        QCOMPARE(errorOf([&] {
                     WorkCycle cycle(o.connection, o.transaction, o.query);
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
            WorkCycle cycle(o.connection, o.transaction, o.query);
            Query& q = cycle.statement("delete from no_such_table where id=:id");
            q.ParamByName("id").setAsString("7");
            q.ExecSQL();
        } catch (const Error&) {
        }
        {
            WorkCycle cycle(o.connection, o.transaction, o.query);
            Query& q = cycle.statement(sql::kLookup);
            q.ParamByName("shtr").setAsString("4600000000017");
            q.Open();
            cycle.finish();
        }
        {
            WorkCycle cycle(o.connection, o.transaction, o.query);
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
                     WorkCycle cycle(o.connection, o.transaction, o.query);
                     cycle.statement(sql::kClearResults).ExecSQL();
                     cycle.finish();
                 }),
                 std::string("MySQL50Connection2 : Server connect failed."));
        // The list query reconnects once on a lost connection; with the server down that fails.
        QCOMPARE(errorOf([&] { list.Refresh(); }),
                 std::string("MySQL50Connection1 : Server connect failed."));
        own->start();
        {
            WorkCycle cycle(o.connection, o.transaction, o.query);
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
};

QTEST_GUILESS_MAIN(TestDb)
#include "test_db.moc"
