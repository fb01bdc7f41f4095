// ReadShtrFromXML against the real server: what the table holds after a good and a bad file,
// after a refused row and after a connection lost in the middle.
#include "common/error.h"
#include "db/connection.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "tests/exchange/exchange_tests.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/test_server.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using tovrin::test::Rows;
using tovrin::test::TestServer;

namespace {

const std::string kCodePage = "CP1251";
const char* const kLoaded = "База штрихкодов загружена!";
const char* const kFailed = "Базу штрихкодов загрузить не удалось!";

struct Station {
    tovrin::db::Connection connection{"MySQL50Connection2"};
    tovrin::db::Transaction transaction{"SQLTransaction2", connection};
    tovrin::db::Query query{"SQLQuery2", connection, transaction};
    Station(const std::string& user, const std::string& password, const std::string& database) {
        connection.HostName = "127.0.0.1";
        connection.UserName = user;
        connection.Password = password;
        connection.DatabaseName = database;
    }
};

const char* const kRowsQuery =
    "select nomename, nomename_s, sernum, shtr from shtr_base order by id";

Rows rowsOf(std::initializer_list<std::array<const char*, 4>> rows) {
    Rows out;
    for (const auto& r : rows)
        out.push_back({r[0], r[1], r[2], r[3]});
    return out;
}

} // namespace

class ImportTest : public QObject {
    Q_OBJECT

    TestServer* server_ = nullptr;
    std::string database_;
    std::pair<std::string, std::string> account_;
    FixtureFiles dir_;

    std::string fixture(const QByteArray& bytes) { return dir_.write(bytes); }

    // Puts two known rows into the table, as an earlier import would have left them.
    void seed() {
        server_->exec(database_, "delete from shtr_base; insert into shtr_base values "
                                 "(null,'Старое','Ст','1','4600000000001'),"
                                 "(null,'Old','O','2','4600000000002')");
    }
    const Rows seeded =
        rowsOf({{"Старое", "Ст", "1", "4600000000001"}, {"Old", "O", "2", "4600000000002"}});

    std::vector<std::string> import(Station& s, const std::string& path) {
        CycleBoxes boxes(s.connection);
        tovrin::BaseShFile = path;
        tovrin::ReadShtrFromXML(s.connection, s.transaction, s.query, kCodePage);
        if (boxes.anyInsideCycle())
            return {"<box shown inside the work cycle>"};
        return boxes.texts();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = &TestServer::shared();
        database_ = server_->freshDatabase();
        account_ = server_->freshUser(database_);
    }

    void replacesTheTable() {
        seed();
        Station s(account_.first, account_.second, database_);
        const std::string path = fixture(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<base>\n"
            "  <item shtr=\"4607001234567\" sernum=\"1204\" nomename=\"Кефир 茶\" "
            "nomename_s=\"Кеф\"/>\n"
            "  <item nomename_s=\"q\" shtr=\"it's\" nomename=\"say &quot;hi&quot; \\ \\\\ "
            "\\0 \\n\" sernum=\":shtr :nomename\"/>\n"
            "  <item shtr=\"x'); delete from shtr_base; --\" sernum=\"%_\" nomename=\"a\tb\" "
            "nomename_s=\"\"/>\n"
            "  <item shtr=\"4607001234567\" sernum=\"1204\" nomename=\"Кефир\" "
            "nomename_s=\"Кеф\"/>\n"
            "</base>\n");
        QCOMPARE(import(s, path), std::vector<std::string>{kLoaded});
        Rows got = server_->query(database_, kRowsQuery);
        QCOMPARE(got.size(), std::size_t(4));
        QCOMPARE(got[0][1], std::optional<std::string>("Кеф"));
        QVERIFY2(got[0][0]->rfind("Кефир ", 0) == 0 && got[0][0]->find("茶") == std::string::npos,
                 got[0][0]->c_str());
        const Rows rest = rowsOf({{"say \"hi\" \\ \\\\ \\0 \\n", "q", ":shtr :nomename", "it's"},
                                  {"a b", "", "%_", "x'); delete from shtr_base; --"},
                                  {"Кефир", "Кеф", "1204", "4607001234567"}});
        QCOMPARE(Rows(got.begin() + 1, got.end()), rest);
        // Ids come from the server's numbering, in document order.
        Rows ids = server_->query(database_,
                                  "select count(distinct id), min(id) < max(id) from shtr_base");
        QCOMPARE(ids[0][0], std::optional<std::string>("4"));
        QCOMPARE(ids[0][1], std::optional<std::string>("1"));
        QVERIFY(!s.connection.Connected());
    }

    void emptyRootEmptiesTheTable() {
        seed();
        Station s(account_.first, account_.second, database_);
        QCOMPARE(import(s, fixture("<tovrin/>")), std::vector<std::string>{kLoaded});
        QCOMPARE(server_->value(database_, "select count(*) from shtr_base"),
                 std::optional<std::string>("0"));
    }

    void badFileKeepsTheRows_data() {
        QTest::addColumn<QByteArray>("bytes"); // empty with path "": no file named
        QTest::addColumn<QString>("path");
        const QByteArray good = "<i shtr=\"1\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\"/>";
        QTest::newRow("no file named") << QByteArray() << QStringLiteral("");
        QTest::newRow("missing file")
            << QByteArray() << dir_.filePath(QStringLiteral("missing.xml"));
        QTest::newRow("three attributes at the end")
            << "<r>" + good + "<i shtr=\"1\" sernum=\"2\" nomename=\"3\"/></r>" << QString();
        QTest::newRow("comment between items")
            << "<r>" + good + "<!--x-->" + good + "</r>" << QString();
        QTest::newRow("windows-1251")
            << QByteArray("<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>") + good + "</r>"
            << QString();
        QTest::newRow("truncated") << "<r>" + good << QString();
    }

    void badFileKeepsTheRows() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, path);
        seed();
        Station s(account_.first, account_.second, database_);
        std::string p = path.isNull() ? fixture(bytes) : path.toStdString();
        QCOMPARE(import(s, p), std::vector<std::string>{kFailed});
        QCOMPARE(server_->query(database_, kRowsQuery), seeded);
    }

    // Many items go in several statements, in document order.
    void manyItems() {
        seed();
        Station s(account_.first, account_.second, database_);
        QByteArray doc = "<base>";
        const QByteArray filler(2000, 'z');
        for (int i = 0; i < 3000; ++i)
            doc += "<item shtr=\"" + QByteArray::number(4600000000000LL + i) + "\" sernum=\"" +
                   QByteArray::number(i) + "\" nomename=\"Имя &amp; " + filler +
                   "\" nomename_s=\"ns\"/>";
        doc += "</base>";
        QCOMPARE(import(s, fixture(doc)), std::vector<std::string>{kLoaded});
        Rows got = server_->query(
            database_, "select count(*), min(shtr), max(shtr), sum(sernum), "
                       "sum(nomename = concat('Имя & ', repeat('z', 2000))) from shtr_base");
        QCOMPARE(got[0],
                 (tovrin::test::Row{"3000", "4600000000000", "4600000002999", "4498500", "3000"}));
        // In document order: ids rise with the series.
        QCOMPARE(server_->value(database_, "select count(*) from shtr_base a join shtr_base b on "
                                           "b.id = a.id + 1 where b.sernum + 0 <> a.sernum + 1"),
                 std::optional<std::string>("0"));
    }

    // The server refuses a row after others were sent: nothing of the import stays.
    void refusedRowKeepsTheRows() {
        seed();
        Station s(account_.first, account_.second, database_);
        QByteArray doc = "<base>";
        for (int i = 0; i < 2000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(i) + "\" sernum=\"s\" nomename=\"" +
                   QByteArray(1000, 'n') + "\" nomename_s=\"ns\"/>";
        // Longer than a text column holds.
        doc += "<i shtr=\"x\" sernum=\"s\" nomename=\"" + QByteArray(70000, 'n') +
               "\" nomename_s=\"ns\"/></base>";
        QCOMPARE(import(s, fixture(doc)), std::vector<std::string>{kFailed});
        QCOMPARE(server_->query(database_, kRowsQuery), seeded);
        // The next operation gets its own work cycle.
        QCOMPARE(import(s, fixture("<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\" "
                                   "nomename_s=\"4\"/></r>")),
                 std::vector<std::string>{kLoaded});
        QCOMPARE(server_->query(database_, kRowsQuery), rowsOf({{"3", "4", "2", "1"}}));
    }

    void serverDownKeepsTheRows() {
        seed();
        Station s(account_.first, "wrong password", database_);
        QCOMPARE(import(s, fixture("<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\" "
                                   "nomename_s=\"4\"/></r>")),
                 std::vector<std::string>{kFailed});
        QCOMPARE(server_->query(database_, kRowsQuery), seeded);
    }

    // The connection is killed while the inserts run: the rows of before, and the next import
    // works on a fresh connection.
    void connectionLostMidImport() {
        seed();
        const std::string db = database_;
        const std::string user = account_.first;
        Station s(user, account_.second, db);
        QByteArray doc = "<base>";
        for (int i = 0; i < 200000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(4600000000000LL + i) +
                   "\" sernum=\"s\" nomename=\"Молоко &amp; кефир\" nomename_s=\"ns\"/>";
        doc += "</base>";
        const std::string path = fixture(doc);

        std::atomic<bool> killed{false};
        std::atomic<bool> stop{false};
        std::thread killer([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                Rows r = server_->query(
                    "", "select id from information_schema.processlist where user = " +
                            TestServer::quoted(user) + " and info like 'INSERT INTO shtr_base%'");
                if (!r.empty() && r[0][0]) {
                    server_->exec("", "KILL " + *r[0][0]);
                    killed = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::string> shown = import(s, path);
        stop = true;
        killer.join();
        QVERIFY2(killed, "the import ended before its connection could be killed");
        QCOMPARE(shown, std::vector<std::string>{kFailed});
        QVERIFY(!s.connection.Connected());
        QCOMPARE(server_->query(db, kRowsQuery), seeded);

        QCOMPARE(import(s, path), std::vector<std::string>{kLoaded});
        QCOMPARE(server_->value(db, "select count(*) from shtr_base"),
                 std::optional<std::string>("200000"));
    }
};

int runImportTests(int argc, char** argv) {
    ImportTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "import_test.moc"
