// ReadShtrFromXML against the real server: what the table holds after a good and a bad file,
// after a refused row and after a connection lost in the middle.
#include "common/error.h"
#include "common/progress.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "tests/exchange/exchange_tests.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/proxied.h"
#include "tests/helpers/record_capture.h"
#include "tests/helpers/reference_table.h"
#include "tests/helpers/test_server.h"
#include "ui/exchange_actions.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

using tovrin::test::Proxied;
using tovrin::test::Rows;
using tovrin::test::TestServer;

namespace {

const std::string kCodePage = "CP1251";
const char* const kLoaded = "База штрихкодов загружена!";
const char* const kFailed = "Базу штрихкодов загрузить не удалось!";

// The station's work connection, transaction and query, on the test server.
struct Station : tovrin::db::OwnConnection {
    Station(const std::string& user, const std::string& password, const std::string& database)
        : OwnConnection(2, {"127.0.0.1", database, user, password}) {}
};

const char* const kRowsQuery =
    "select nomename, nomename_s, sernum, shtr from shtr_base order by id";

Rows rowsOf(std::initializer_list<std::array<const char*, 4>> rows) {
    Rows out;
    for (const auto& r : rows)
        out.push_back({r[0], r[1], r[2], r[3]});
    return out;
}

// While it lives the server refuses LOAD DATA LOCAL INFILE to every session.
class LocalInfileOff {
public:
    explicit LocalInfileOff(TestServer& server) : server_(server) {
        server_.exec({}, "SET GLOBAL local_infile = 0");
    }
    ~LocalInfileOff() { server_.exec({}, "SET GLOBAL local_infile = 1"); }
    LocalInfileOff(const LocalInfileOff&) = delete;
    LocalInfileOff& operator=(const LocalInfileOff&) = delete;

private:
    TestServer& server_;
};

// 2147480000: the reference numbering 3,647 ids below the maximum of int(11).
constexpr long long kNearTheEnd = 2147480000;

// Two known rows in shtr_base, and its counter at kNearTheEnd, as after years of imports. The
// rows keep ids 1 and 2 unless `rowsAtTheEnd`, which gives them the two ids below the counter.
void numberingNearTheEnd(TestServer& server, const std::string& db, bool rowsAtTheEnd = true) {
    tovrin::test::seedReference(server, db);
    if (rowsAtTheEnd)
        server.exec(db, "set @first = (select min(id) from shtr_base); update shtr_base set id = "
                        "id - @first + " +
                            std::to_string(kNearTheEnd - 2) + " order by id desc");
    server.exec(db, "ALTER TABLE shtr_base AUTO_INCREMENT = " + std::to_string(kNearTheEnd));
}

// `items` items of about 70 bytes: more than 3,647 possible items in 300 of them.
QByteArray itemsDocument(int items) {
    QByteArray doc = "<base>";
    for (int i = 0; i < items; ++i)
        doc += R"(<i shtr=")" + QByteArray::number(4600000000000LL + i) +
               R"(" sernum="s" nomename="n)" + QByteArray::number(i) + R"(" nomename_s="ns"/>)";
    return doc + "</base>";
}

bool anyStartsWith(const std::vector<std::string>& statements, const std::string& prefix) {
    return std::any_of(statements.begin(), statements.end(),
                       [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// Values as the reader delivers them (UTF-8 station) and how each stands in the file.
struct HostileValue {
    const char* inFile;
    std::string delivered;
};

std::vector<HostileValue> hostileValues() {
    return {
        {"a&#9;b&#9;", "a\tb\t"},
        {"line&#10;feed&#13;cr&#13;&#10;", "line\nfeed\rcr\r\n"},
        {R"(back\slash \N \\ \0 \t \)", R"(back\slash \N \\ \0 \t \)"},
        {"\\N", "\\N"},
        {"NULL", "NULL"},
        {"", ""},
        {"it's &quot;q&quot; x'); delete from shtr_base; --",
         "it's \"q\" x'); delete from shtr_base; --"},
        {":shtr :nomename %_", ":shtr :nomename %_"},
        {"Кефир 😀 茶 ё", "Кефир 😀 茶 ё"},
        {"😀😀", "😀😀"},
        // Partly in latin1: a latin1 column keeps é « » ± as one byte each.
        {"Café «Ёлка» №5 ±", "Café «Ёлка» №5 ±"},
    };
}

} // namespace

class ImportTest : public QObject {
    Q_OBJECT

    TestServer* server_ = nullptr;
    std::unique_ptr<TestServer> own_; // a server whose global settings a test changes
    std::string database_;
    std::pair<std::string, std::string> account_;
    FixtureFiles dir_;

    std::string fixture(const QByteArray& bytes) { return dir_.write(bytes); }

    std::string swapTablesStanding(const std::string& db, const std::string& expected = "") {
        return tovrin::test::swapTablesStanding(*server_, db, expected);
    }
    std::string swapTablesLeft(const std::string& db) {
        return tovrin::test::swapTablesLeft(*server_, db);
    }

    // Puts two known rows into the table, as an earlier import would have left them.
    void seed() { seed(database_); }
    void seed(const std::string& db) { tovrin::test::seedReference(*server_, db); }
    const Rows seeded =
        rowsOf({{"Старое", "Ст", "1", "4600000000001"}, {"Old", "O", "2", "4600000000002"}});

    std::vector<std::string> import(Station& s, const std::string& path) {
        CycleBoxes boxes(s.connection);
        tovrin::BaseShFile = path;
        tovrin::ReadShtrFromXML(s.query, kCodePage);
        if (boxes.anyInsideCycle())
            return {"<box shown inside the work cycle>"};
        return boxes.texts();
    }

    // Imports through `proxy`, which holds the rows part-way (1 MB into what the station
    // sends) until `meanwhile` has run on a thread of its own; then lets them go on. Whether
    // the hold came at all is `held`.
    std::vector<std::string> importWhileHeld(Station& s, const std::string& path,
                                             tovrin::test::FaultServer& proxy,
                                             const std::function<void()>& meanwhile, bool& held) {
        tovrin::test::FaultServer::Fault hold;
        hold.afterBytes = 1 << 20;
        hold.freezeMs = 0;
        proxy.arm(hold);
        std::atomic<bool> ended{false};
        std::atomic<bool> fired{false};
        std::thread helper([&] {
            while (!ended && !proxy.waitTriggered(50)) {
            }
            if (proxy.fired()) {
                fired = true;
                meanwhile();
                proxy.thaw();
            }
        });
        std::vector<std::string> shown = import(s, path);
        ended = true;
        helper.join();
        proxy.disarm();
        held = fired;
        return shown;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = &TestServer::shared();
        database_ = server_->freshDatabase();
        account_ = server_->freshUser(database_);
        server_->enableGeneralLog();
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
        const Rows rest = rowsOf({{R"(say "hi" \ \\ \0 \n)", "q", ":shtr :nomename", "it's"},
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
        const QByteArray good = R"(<i shtr="1" sernum="2" nomename="3" nomename_s="4"/>)";
        QTest::newRow("no file named") << QByteArray() << QStringLiteral("");
        QTest::newRow("missing file")
            << QByteArray() << dir_.filePath(QStringLiteral("missing.xml"));
        QTest::newRow("three attributes at the end")
            << "<r>" + good + R"(<i shtr="1" sernum="2" nomename="3"/></r>)" << QString();
        QTest::newRow("comment between items")
            << "<r>" + good + "<!--x-->" + good + "</r>" << QString();
        QTest::newRow("windows-1251")
            << QByteArray(R"(<?xml version="1.0" encoding="windows-1251"?><r>)") + good + "</r>"
            << QString();
        QTest::newRow("truncated") << "<r>" + good << QString();
        // A small file whose internal subset gives long attribute defaults to thousands of
        // empty items would deliver gigabytes of values.
        QTest::newRow("attribute defaults outgrow the file")
            << "<!DOCTYPE r [<!ATTLIST i shtr CDATA \"" + QByteArray(50000, 's') +
                   "\" sernum CDATA \"" + QByteArray(50000, 'n') +
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                   "\" nomename CDATA \"n\" nomename_s CDATA \"m\">]><r>" +
                   QByteArray("<i/>").repeated(40000) + "</r>"
            << QString();
        // The bounds on one token, nesting and attributes, found after good items were sent.
        const QByteArray many = "<r>" + good.repeated(2000);
        QTest::newRow("a token over 16 MB")
            << many + "<i shtr=\"" + QByteArray((16 << 20) + 1, 'x') +
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                   "\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\"/></r>"
            << QString();
        QTest::newRow("nesting over 10,000 levels")
            << many + QByteArray("<n>").repeated(10000) + QByteArray("</n>").repeated(10000) +
                   "</r>"
            << QString();
        QByteArray attributes = "<i";
        for (int i = 0; i < 10001; ++i)
            attributes += " a" + QByteArray::number(i) + "=\"v\"";
        QTest::newRow("more than 10,000 attributes") << many + attributes + "/></r>" << QString();
        QTest::newRow("parameter-entity reference")
            << "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'y'>\"> %p;]><r>" +
                   QByteArray(good).replace("nomename=\"3\"", "nomename=\"Tom &x; Jerry\"") + "</r>"
            << QString();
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
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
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
        // Every value fits the columns, so the refusal comes from a trigger.
        server_->exec(database_, "DELIMITER //\nCREATE TRIGGER refuse_x BEFORE INSERT ON shtr_base "
                                 "FOR EACH ROW IF NEW.shtr = 'x' THEN SIGNAL SQLSTATE '45000' SET "
                                 "MESSAGE_TEXT = 'refused'; END IF//\nDELIMITER ;");
        struct DropTrigger {
            TestServer* server;
            std::string db;
            ~DropTrigger() { server->exec(db, "DROP TRIGGER IF EXISTS refuse_x"); }
        } dropTrigger{server_, database_};
        Station s(account_.first, account_.second, database_);
        QByteArray doc = "<base>";
        for (int i = 0; i < 2000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(i) + R"(" sernum="s" nomename=")" +
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                   QByteArray(1000, 'n') + "\" nomename_s=\"ns\"/>";
        // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
        doc += "<i shtr=\"x\" sernum=\"s\" nomename=\"" + QByteArray(70000, 'n') +
               // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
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

    // Each way of replacing the table (a fresh table swapped in, or a delete in one
    // transaction) and of sending the rows (LOAD DATA LOCAL INFILE, or INSERTs where the
    // server refuses it) stores the same bytes, and the bytes a non-strict server stores.
    // The same on a table of another character set, made before the station's button (its
    // database's default, latin1 or utf8mb4): each value fitted to its column's own set.
    void everyPathStoresTheSameBytes_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<bool>("localInfile");
        // Empty: the station's own tables; "utf8mb4, shtr utf8": every column utf8mb4 but the
        // code's, whose 3-byte utf8 must not decide how the other values travel; "latin1, shtr
        // utf8": nor may a code column in UTF-8 send the other columns' values unconverted.
        QTest::addColumn<QString>("charset");
        for (const char* charset :
             {"", "latin1", "utf8mb4", "utf8mb4, shtr utf8", "latin1, shtr utf8"}) {
            const QByteArray tail = *charset ? QByteArray(", ") + charset : QByteArray();
            QTest::newRow(("fresh table, load data" + tail).constData()) << true << true << charset;
            QTest::newRow(("delete, load data" + tail).constData()) << false << true << charset;
            QTest::newRow(("fresh table, inserts" + tail).constData()) << true << false << charset;
            QTest::newRow(("delete, inserts" + tail).constData()) << false << false << charset;
        }
    }

    void everyPathStoresTheSameBytes() {
        QFETCH(bool, mayCreate);
        QFETCH(bool, localInfile);
        QFETCH(QString, charset);
        std::string db = database_;
        auto mainAccount = account_;
        if (!charset.isEmpty()) {
            db = server_->freshDatabase();
            const std::string set = charset.section(QLatin1Char(','), 0, 0).toStdString();
            server_->exec(db, "ALTER DATABASE CHARACTER SET " + set +
                                  "; ALTER TABLE shtr_base CONVERT TO CHARACTER SET " + set);
            if (charset.contains(QStringLiteral("shtr utf8")))
                server_->exec(db, "ALTER TABLE shtr_base MODIFY shtr text CHARACTER SET utf8 "
                                  "NOT NULL");
            mainAccount = server_->freshUser(db);
        }
        const std::vector<HostileValue> values = hostileValues();
        QByteArray doc = "<?xml version=\"1.0\"?>\n<base>\n";
        std::vector<std::string> raw; // nomename, nomename_s, sernum, shtr of each row
        auto item = [&](const char* shtr, const char* sernum, const char* name,
                        const char* shortName) {
            doc += QByteArray("  <item shtr=\"") + shtr + "\" sernum=\"" + sernum +
                   "\" nomename=\"" + name + "\" nomename_s=\"" + shortName + "\"/>\n";
        };
        for (std::size_t i = 0; i < values.size(); ++i) {
            const HostileValue& v = values[i];
            const HostileValue& w = values[(i + 3) % values.size()];
            item(v.inFile, w.inFile, v.inFile, w.inFile);
            raw.insert(raw.end(), {v.delivered, w.delivered, w.delivered, v.delivered});
        }
        // Longer than a text column holds: cut on a character boundary.
        const std::string longName = [] {
            std::string out;
            for (int i = 0; i < 35000; ++i)
                out += "я";
            return out;
        }();
        item("1", "2", longName.c_str(), "4");
        raw.insert(raw.end(), {longName, "4", "2", "1"});
        doc += "</base>\n";

        // What a non-strict server stores for the same values, sent as literals.
        std::string sql = "SET sql_mode = ''; DROP TABLE IF EXISTS nonstrict; CREATE TABLE "
                          "nonstrict LIKE shtr_base; INSERT INTO nonstrict VALUES ";
        for (std::size_t r = 0; r < raw.size(); r += 4)
            sql += std::string(r ? "," : "") + "(null," + TestServer::quoted(raw[r]) + "," +
                   TestServer::quoted(raw[r + 1]) + "," + TestServer::quoted(raw[r + 2]) + "," +
                   TestServer::quoted(raw[r + 3]) + ")";
        server_->exec(db, sql);
        const std::string hexRows = "select hex(nomename), hex(nomename_s), hex(sernum), "
                                    "hex(shtr) from %1 order by id";
        auto rowsOfTable = [&](const char* table) {
            return server_->query(
                db, QString::fromStdString(hexRows).arg(QLatin1String(table)).toStdString());
        };
        const Rows expected = rowsOfTable("nonstrict");
        QCOMPARE(expected.size(), raw.size() / 4);

        seed(db);
        const std::string lastOld = *server_->value(db, "select max(id) from shtr_base");
        auto account = mayCreate ? mainAccount : server_->rowsOnlyUser(db);
        Station s(account.first, account.second, db);
        server_->truncateGeneralLog();
        std::vector<std::string> shown;
        {
            std::optional<LocalInfileOff> off;
            if (!localInfile)
                off.emplace(*server_);
            CycleBoxes boxes(s.connection);
            tovrin::BaseShFile = fixture(doc);
            tovrin::ReadShtrFromXML(s.query, "UTF-8");
            shown = boxes.texts();
        }
        QCOMPARE(shown, std::vector<std::string>{kLoaded});
        QCOMPARE(rowsOfTable("shtr_base"), expected);
        // The numbering goes on from the old rows, as after a delete.
        QVERIFY(std::stoll(*server_->value(db, "select min(id) from shtr_base")) >
                std::stoll(lastOld));

        const std::vector<std::string> sent = server_->loggedStatements(account.first);
        QCOMPARE(anyStartsWith(sent, "RENAME TABLE"), mayCreate);
        QCOMPARE(anyStartsWith(sent, "delete from shtr_base"), !mayCreate);
        QCOMPARE(anyStartsWith(sent, "LOAD DATA LOCAL INFILE"), localInfile);
        QCOMPARE(anyStartsWith(sent, "INSERT INTO"), !localInfile);
        // Nothing of the swap is left behind.
        QCOMPARE(swapTablesLeft(db), std::string("0"));
    }

    // The numbering goes on from the table's own counter, not from the ids that stand: a row
    // that was deleted keeps its id spent, on both ways of replacing the table.
    void idsContinueFromTheCounter_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<bool>("emptyFirst"); // an import of no items before
        QTest::newRow("fresh table") << true << false;
        QTest::newRow("fresh table, after an empty file") << true << true;
        QTest::newRow("delete") << false << false;
        QTest::newRow("delete, after an empty file") << false << true;
    }
    void idsContinueFromTheCounter() {
        QFETCH(bool, mayCreate);
        QFETCH(bool, emptyFirst);
        seed();
        server_->exec(database_, "insert into shtr_base values (null,'gone','g','3','3'),"
                                 "(null,'gone','g','4','4'); delete from shtr_base where "
                                 "nomename = 'gone'");
        const std::string spent =
            *server_->value(database_, "select AUTO_INCREMENT - 1 from information_schema.TABLES "
                                       "where TABLE_SCHEMA = database() and TABLE_NAME = "
                                       "'shtr_base'");
        auto account = mayCreate ? account_ : server_->rowsOnlyUser(database_);
        Station s(account.first, account.second, database_);
        if (emptyFirst)
            QCOMPARE(import(s, fixture("<r/>")), std::vector<std::string>{kLoaded});
        QCOMPARE(import(s, fixture("<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\" "
                                   "nomename_s=\"4\"/></r>")),
                 std::vector<std::string>{kLoaded});
        QCOMPARE(server_->value(database_, "select min(id) from shtr_base"),
                 std::optional<std::string>(std::to_string(std::stoll(spent) + 1)));
    }

    // Near the end of the id column, an import whose rows could pass its maximum numbers them
    // from 1, on the server's step; one that fits carries the numbering on. Both paths (and
    // the INSERTs where the server refuses local data), then the next import after it.
    void numbersFromOneNearTheEnd_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<bool>("localInfile");
        QTest::addColumn<int>("items");
        QTest::addColumn<bool>("rowsAtTheEnd");
        // auto_increment_increment; the offset is 2 beside 3, which the fresh table's counter
        // follows, while the delete path's ids start on 1 on every node of a cluster.
        QTest::addColumn<int>("step");
        QTest::addColumn<long long>("firstId");
        QTest::newRow("fresh table, room") << true << true << 1 << true << 1 << kNearTheEnd;
        QTest::newRow("fresh table, could pass") << true << true << 300 << true << 1 << 1LL;
        QTest::newRow("fresh table, could pass, step 3") << true << true << 300 << true << 3 << 2LL;
        QTest::newRow("delete, room") << false << true << 1 << true << 1 << kNearTheEnd;
        QTest::newRow("delete, could pass") << false << true << 300 << true << 1 << 1LL;
        QTest::newRow("delete, could pass, inserts") << false << false << 300 << true << 1 << 1LL;
        // The first id differs from the old rows' first, for the look-up after a lost commit.
        QTest::newRow("delete, could pass, old rows from 1")
            << false << true << 300 << false << 1 << 2LL;
        QTest::newRow("delete, could pass, step 3") << false << true << 300 << true << 3 << 1LL;
        QTest::newRow("delete, could pass, step 3, inserts")
            << false << false << 300 << true << 3 << 1LL;
    }
    void numbersFromOneNearTheEnd() {
        QFETCH(bool, mayCreate);
        QFETCH(bool, localInfile);
        QFETCH(int, items);
        QFETCH(bool, rowsAtTheEnd);
        QFETCH(int, step);
        QFETCH(long long, firstId);
        // A step other than 1 is the server's global setting: on a server of the test's own.
        if (step != 1 && !own_)
            own_ = TestServer::startPrivate();
        TestServer& server = step == 1 ? *server_ : *own_;
        struct Globals {
            TestServer& server;
            ~Globals() {
                server.exec({}, "SET GLOBAL auto_increment_increment = 1, GLOBAL "
                                "auto_increment_offset = 1, GLOBAL local_infile = 1");
            }
        } restore{server};
        server.exec({}, "SET GLOBAL auto_increment_increment = " + std::to_string(step) +
                            ", GLOBAL auto_increment_offset = " + (step == 1 ? "1" : "2") +
                            ", GLOBAL local_infile = " + (localInfile ? "1" : "0"));
        const std::string db = server.freshDatabase();
        numberingNearTheEnd(server, db, rowsAtTheEnd);
        const auto account = mayCreate ? server.freshUser(db) : server.rowsOnlyUser(db);
        const std::string path = fixture(itemsDocument(items));
        tovrin::test::PortOverride port(server.port());
        Station s(account.first, account.second, db);
        QCOMPARE(import(s, path), std::vector<std::string>{kLoaded});
        const std::string last = std::to_string(firstId + (items - 1LL) * step);
        QCOMPARE(server.value(db, "select concat(count(*), ' ', min(id), ' ', max(id)) from "
                                  "shtr_base"),
                 std::optional<std::string>(std::to_string(items) + " " + std::to_string(firstId) +
                                            " " + last));
        // Every id on the step's grid, the rows in the file's order.
        QCOMPARE(server.value(db, "select count(*) from (select id, row_number() over (order by "
                                  "id) - 1 n, nomename from shtr_base) r where id = " +
                                      std::to_string(firstId) + " + n * " + std::to_string(step) +
                                      " and nomename = concat('n', n)"),
                 std::optional<std::string>(std::to_string(items)));
        QCOMPARE(tovrin::test::swapTablesLeft(server, db), std::string("0"));
        // And the import after it loads too.
        QCOMPARE(import(s, path), std::vector<std::string>{kLoaded});
        QCOMPARE(server.value(db, "select count(*) from shtr_base"),
                 std::optional<std::string>(std::to_string(items)));
    }

    // The swap only where the account could see a trigger that exists: it holds TRIGGER on
    // the table (a MySQL 8 server hides triggers otherwise); else the one transaction.
    void swapOnlyWithTheTriggerRight_data() {
        QTest::addColumn<QString>("grants"); // %1: the account, %2: the database
        QTest::addColumn<bool>("swap");
        const QString rest = QStringLiteral("SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, "
                                            "INDEX");
        QTest::newRow("every right but TRIGGER") << "GRANT " + rest + " ON `%2`.* TO %1;" << false;
        QTest::newRow("TRIGGER on the database")
            << "GRANT " + rest + ", TRIGGER ON `%2`.* TO %1;" << true;
        QTest::newRow("TRIGGER on the table alone")
            << "GRANT " + rest + " ON `%2`.* TO %1; GRANT TRIGGER ON `%2`.`shtr_base` TO %1;"
            << true;
        QTest::newRow("TRIGGER, but no DROP")
            << "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, TRIGGER ON `%2`.* TO %1;"
            << false;
    }

    void swapOnlyWithTheTriggerRight() {
        QFETCH(QString, grants);
        QFETCH(bool, swap);
        seed();
        const std::string name = TestServer::uniqueName("g_");
        const std::string password = "pw-" + name;
        std::string sql;
        for (const char* h : {"127.0.0.1", "localhost"}) {
            const std::string account = TestServer::quoted(name) + "@'" + h + "'";
            sql +=
                "CREATE USER " + account + " IDENTIFIED BY " + TestServer::quoted(password) + ";";
            sql += grants.arg(QString::fromStdString(account), QString::fromStdString(database_))
                       .toStdString();
        }
        server_->exec({}, sql);
        Station s(name, password, database_);
        server_->truncateGeneralLog();
        QCOMPARE(
            import(s, fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)")),
            std::vector<std::string>{kLoaded});
        QCOMPARE(server_->query(database_, kRowsQuery), rowsOf({{"3", "4", "2", "1"}}));
        const std::vector<std::string> sent = server_->loggedStatements(name);
        QCOMPARE(anyStartsWith(sent, "RENAME TABLE"), swap);
        QCOMPARE(anyStartsWith(sent, "delete from shtr_base"), !swap);
        QCOMPARE(swapTablesLeft(database_), std::string("0"));
    }

    // The swap gives the fresh table the lookup's index, unless the table had one that serves
    // (any name, a prefix of 13 or more), which the fresh table then keeps, not doubled; the
    // delete path leaves whatever index stands.
    void importKeepsOrGivesTheIndex_data() {
        QTest::addColumn<QString>("index"); // of the table before the import; empty: none
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<QString>("after"); // name(prefix) of each index on shtr after
        QTest::newRow("swap, none") << "" << true << "shtr(20)";
        QTest::newRow("swap, the station's") << "ADD INDEX shtr (shtr(20))" << true << "shtr(20)";
        QTest::newRow("swap, another name, prefix 13")
            << "ADD INDEX code (shtr(13))" << true << "code(13)";
        QTest::newRow("swap, prefix 12 does not serve")
            << "ADD INDEX code (shtr(12))" << true << "code(12) shtr(20)";
        QTest::newRow("swap, shtr second in the index")
            << "ADD INDEX pair (sernum(5), shtr(20))" << true << "pair(20) shtr(20)";
        QTest::newRow("delete, none") << "" << false << "";
        QTest::newRow("delete, another name") << "ADD INDEX code (shtr(13))" << false << "code(13)";
    }

    void importKeepsOrGivesTheIndex() {
        QFETCH(QString, index);
        QFETCH(bool, mayCreate);
        QFETCH(QString, after);
        const std::string db = server_->freshDatabase();
        if (!index.isEmpty())
            server_->exec(db, "ALTER TABLE shtr_base " + index.toStdString());
        auto account = mayCreate ? server_->freshUser(db) : server_->rowsOnlyUser(db);
        Station s(account.first, account.second, db);
        server_->truncateGeneralLog();
        QCOMPARE(
            import(s, fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)")),
            std::vector<std::string>{kLoaded});
        QCOMPARE(anyStartsWith(server_->loggedStatements(account.first), "RENAME TABLE"),
                 mayCreate);
        QCOMPARE(tovrin::test::indexesOnCode(*server_, db),
                 std::optional<std::string>(after.toStdString()));
        QCOMPARE(server_->query(db, kRowsQuery), rowsOf({{"3", "4", "2", "1"}}));
    }

    // Under NO_BACKSLASH_ESCAPES the import still goes as LOAD DATA (the server's log shows
    // it) and stores the bytes of every other mode; with a small max_allowed_packet the
    // INSERTs never pass it, even for an item whose escaped values alone are larger.
    // A server of its own, since both are the server's global settings.
    void anySqlModeAndPacket_data() {
        QTest::addColumn<QString>("sqlMode");
        QTest::addColumn<bool>("localInfile");
        QTest::addColumn<int>("packet"); // max_allowed_packet; 0: the server's own
        QTest::newRow("NO_BACKSLASH_ESCAPES, load data") << "NO_BACKSLASH_ESCAPES" << true << 0;
        QTest::newRow("NO_BACKSLASH_ESCAPES, inserts") << "NO_BACKSLASH_ESCAPES" << false << 0;
        QTest::newRow("256 KB, inserts") << "" << false << 256 * 1024;
        QTest::newRow("512 KB, inserts") << "" << false << 512 * 1024;
        QTest::newRow("256 KB, NO_BACKSLASH_ESCAPES, inserts")
            << "NO_BACKSLASH_ESCAPES" << false << 256 * 1024;
        QTest::newRow("256 KB, load data") << "" << true << 256 * 1024;
    }

    void anySqlModeAndPacket() {
        QFETCH(QString, sqlMode);
        QFETCH(bool, localInfile);
        QFETCH(int, packet);
        if (!own_)
            own_ = TestServer::startPrivate();
        TestServer& own = *own_;
        const std::string db = own.freshDatabase();
        const auto account = own.freshUser(db);
        own.enableGeneralLog();
        // What every mode stores: the values as literals in a session of the default mode.
        const std::vector<HostileValue> values = hostileValues();
        QByteArray doc = "<base>";
        std::string sql = "SET sql_mode = ''; CREATE TABLE expected LIKE shtr_base; INSERT INTO "
                          "expected VALUES ";
        for (std::size_t i = 0; i < values.size(); ++i) {
            const HostileValue& v = values[i];
            const HostileValue& w = values[(i + 1) % values.size()];
            doc += QByteArray("<i shtr=\"") + v.inFile + "\" sernum=\"" + w.inFile +
                   "\" nomename=\"" + w.inFile + "\" nomename_s=\"" + v.inFile + "\"/>";
            sql += std::string(i ? "," : "") + "(null," + TestServer::quoted(w.delivered) + "," +
                   TestServer::quoted(v.delivered) + "," + TestServer::quoted(w.delivered) + "," +
                   TestServer::quoted(v.delivered) + ")";
        }
        // Four values of 65,535 apostrophes: twice as long escaped, 512 KB in one row.
        const QByteArray apostrophes = QByteArray("&apos;").repeated(65535);
        doc += "<i shtr=\"" + apostrophes + "\" sernum=\"" + apostrophes + "\" nomename=\"" +
               apostrophes + "\" nomename_s=\"" + apostrophes + "\"/>";
        const std::string big = "repeat('''', 65535)";
        sql += ",(null," + big + "," + big + "," + big + "," + big + ")";
        doc += R"(<i shtr="after" sernum="s" nomename="n" nomename_s="m"/></base>)";
        sql += ",(null,'n','m','s','after')";
        own.exec(db, sql);

        struct Globals {
            TestServer& server;
            std::string mode, packet, infile;
            bool restored = false;
            void restore() {
                if (!std::exchange(restored, true))
                    server.exec({}, "SET GLOBAL sql_mode = " + TestServer::quoted(mode) +
                                        ", GLOBAL max_allowed_packet = " + packet +
                                        ", GLOBAL local_infile = " + infile);
            }
            ~Globals() { restore(); }
        } restore{own, *own.value({}, "select @@GLOBAL.sql_mode"),
                  *own.value({}, "select @@GLOBAL.max_allowed_packet"),
                  *own.value({}, "select @@GLOBAL.local_infile")};
        std::string set = "SET GLOBAL local_infile = " + std::string(localInfile ? "1" : "0");
        if (!sqlMode.isEmpty())
            set +=
                ", GLOBAL sql_mode = concat(@@GLOBAL.sql_mode, '," + sqlMode.toStdString() + "')";
        if (packet)
            set += ", GLOBAL max_allowed_packet = " + std::to_string(packet);
        own.exec({}, set);

        std::vector<std::string> shown;
        {
            tovrin::test::PortOverride port(own.port());
            Station s(account.first, account.second, db);
            CycleBoxes boxes(s.connection);
            tovrin::BaseShFile = fixture(doc);
            own.truncateGeneralLog();
            tovrin::ReadShtrFromXML(s.query, "UTF-8");
            shown = boxes.texts();
        }
        // The log's statements pass a small packet when read as hex.
        restore.restore();
        QCOMPARE(shown, std::vector<std::string>{kLoaded});
        const std::vector<std::string> sent = own.loggedStatements(account.first);
        QCOMPARE(anyStartsWith(sent, "LOAD DATA LOCAL INFILE"), localInfile);
        QCOMPARE(anyStartsWith(sent, "INSERT INTO"), !localInfile);
        if (packet) {
            for (const std::string& statement : sent)
                QVERIFY2(statement.size() < std::size_t(packet),
                         std::to_string(statement.size()).c_str());
        }
        // Row by row, in document order, with the bytes the literals give (compared on the
        // server: a row of the big item passes a small packet as text).
        QCOMPARE(own.value(db, "select count(*) from shtr_base"),
                 own.value(db, "select count(*) from expected"));
        QCOMPARE(own.value(db, "select count(*) from (select row_number() over (order by id) n, "
                               "nomename, nomename_s, sernum, shtr from shtr_base) a join (select "
                               "row_number() over (order by id) n, nomename, nomename_s, sernum, "
                               "shtr from expected) b on a.n = b.n and binary a.nomename = binary "
                               "b.nomename and binary a.nomename_s = binary b.nomename_s and "
                               "binary a.sernum = binary b.sernum and binary a.shtr = binary "
                               "b.shtr"),
                 own.value(db, "select count(*) from expected"));
    }

    // A large file whose very last byte is wrong: the rows went to the server while it was
    // read, and still the table keeps exactly its earlier rows, on either path.
    void faultInTheLastByteKeepsTheRows_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::newRow("fresh table") << true;
        QTest::newRow("delete") << false;
    }

    void faultInTheLastByteKeepsTheRows() {
        QFETCH(bool, mayCreate);
        seed();
        QByteArray doc = "<base>";
        for (int i = 0; i < 150000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(4600000000000LL + i) +
                   "\" sernum=\"s\" nomename=\"Молоко &amp; кефир\" nomename_s=\"ns\"/>\n";
        doc += "</base";
        const std::string good = fixture(doc + ">");
        const std::string bad = fixture(doc + "<");
        auto account = mayCreate ? account_ : server_->rowsOnlyUser(database_);
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, account.first, account.second, database_);
        // Another session reads the table while the rows stream in: it sees the old rows.
        Rows seenMeanwhile;
        bool held = false;
        std::vector<std::string> shown = importWhileHeld(
            s, bad, *proxy,
            [&] {
                seenMeanwhile = server_->query(
                    database_, "select (select count(*) from information_schema.processlist "
                               "where user = " +
                                   TestServer::quoted(account.first) +
                                   " and info like 'LOAD DATA%'), count(*) from shtr_base");
            },
            held);
        QCOMPARE(shown, std::vector<std::string>{kFailed});
        QVERIFY2(held, "the rows were held part-way");
        QCOMPARE(seenMeanwhile, Rows({{"1", "2"}}));
        QCOMPARE(server_->query(database_, kRowsQuery), seeded);
        QCOMPARE(swapTablesLeft(database_), std::string("0"));
        QCOMPARE(import(s, good), std::vector<std::string>{kLoaded});
        QCOMPARE(server_->value(database_, "select count(*) from shtr_base"),
                 std::optional<std::string>("150000"));
    }

    // A reference table whose engine cannot roll back (MyISAM) would keep whatever part of a
    // failed delete and load went in: it is replaced only by the swap. The delete path's
    // account is refused before the table is touched, whatever the file, and the cause is
    // told; the swap's account loads a good file and keeps the rows on a half-written one.
    void tableThatCannotRollBack_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<bool>("good");
        QTest::newRow("delete-path account, half-written file") << false << false;
        QTest::newRow("delete-path account, good file") << false << true;
        QTest::newRow("swap account, half-written file") << true << false;
        QTest::newRow("swap account, good file") << true << true;
    }
    void tableThatCannotRollBack() {
        QFETCH(bool, mayCreate);
        QFETCH(bool, good);
        const std::string db = server_->freshDatabase();
        seed(db);
        server_->exec(db, "alter table shtr_base engine=MyISAM");
        QByteArray doc = "<base>";
        for (int i = 0; i < 30000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(4600000000000LL + i) +
                   "\" sernum=\"s\" nomename=\"Товар\" nomename_s=\"Т\"/>\n";
        const std::string path =
            fixture(good ? doc + "</base>" : doc + "<i shtr=\"1\" nomename=\"Това");
        auto account = mayCreate ? server_->freshUser(db) : server_->rowsOnlyUser(db);
        Station s(account.first, account.second, db);
        server_->truncateGeneralLog();
        const bool loads = mayCreate && good;
        QCOMPARE(import(s, path), std::vector<std::string>{loads ? kLoaded : kFailed});
        if (loads)
            QCOMPARE(server_->value(db, "select count(*) from shtr_base"),
                     std::optional<std::string>("30000"));
        else
            QCOMPARE(server_->query(db, kRowsQuery), seeded);
        QCOMPARE(server_->value(db, "select engine from information_schema.TABLES where "
                                    "TABLE_SCHEMA = database() and TABLE_NAME = 'shtr_base'"),
                 std::optional<std::string>("MyISAM"));
        QCOMPARE(swapTablesLeft(db), std::string("0"));
        if (mayCreate)
            return;
        const std::vector<std::string> sent = server_->loggedStatements(account.first);
        QVERIFY(!anyStartsWith(sent, "delete from shtr_base"));
        QVERIFY(!anyStartsWith(sent, "LOAD DATA"));
        QVERIFY(!anyStartsWith(sent, "INSERT"));
        tovrin::ImportDetail detail;
        QCOMPARE(int(tovrin::importReferenceFile(s.query, path, kCodePage, nullptr, &detail)),
                 int(tovrin::ImportOutcome::Failed));
        QCOMPARE(int(detail.failure), int(tovrin::ImportFailure::Server));
        QVERIFY2(detail.reason.find("cannot roll back") != std::string::npos,
                 detail.reason.c_str());
    }

    // A station killed half-way leaves its fresh table; the next import drops it, and leaves
    // other tables alone.
    void leftoversOfEndedImportsAreDropped() {
        server_->exec(database_, "CREATE TABLE shtr_base_new_999999 LIKE shtr_base; CREATE "
                                 "TABLE shtr_base_old_999998 LIKE shtr_base; CREATE TABLE "
                                 "shtr_base_new_keep LIKE shtr_base");
        Station s(account_.first, account_.second, database_);
        QCOMPARE(import(s, fixture("<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\" "
                                   "nomename_s=\"4\"/></r>")),
                 std::vector<std::string>{kLoaded});
        QCOMPARE(swapTablesStanding(database_, "shtr_base_new_keep"),
                 std::string("shtr_base_new_keep"));
        server_->exec(database_, "DROP TABLE shtr_base_new_keep");
    }

    // No connection of the station hands a file to the server that asks for it, whether it
    // accepts local data for the import or not.
    void serverNeverGetsAFile() {
        const QString marker = dir_.filePath(QStringLiteral("secret.txt"));
        QFile f(marker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("SECRET-OF-THE-STATION\n");
        f.close();
        for (bool accept : {false, true}) {
            tovrin::db::Connection c("MySQL50Connection2");
            c.HostName = "127.0.0.1";
            c.UserName = account_.first;
            c.Password = account_.second;
            c.DatabaseName = database_;
            c.AcceptLocalData = accept;
            c.setConnected(true);
            QVERIFY_THROWS_EXCEPTION(tovrin::Error,
                                     c.execute("LOAD DATA LOCAL INFILE " +
                                               TestServer::quoted(marker.toStdString()) +
                                               " INTO TABLE shtr_base (shtr)"));
            c.setConnected(false);
            QCOMPARE(server_->value(database_, "select count(*) from shtr_base where shtr like "
                                               "'SECRET%'"),
                     std::optional<std::string>("0"));
        }
    }

    // The core runs without any box and reports its outcome; progress follows the file.
    void coreReportsTheOutcome() {
        seed();
        Station s(account_.first, account_.second, database_);
        tovrin::test::BoxRecorder boxes;
        tovrin::Progress progress;
        const QByteArray doc = R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)";
        QCOMPARE(tovrin::importReferenceFile(s.query, fixture(doc), kCodePage, &progress),
                 tovrin::ImportOutcome::Loaded);
        QCOMPARE(progress.total(), std::uint64_t(doc.size()));
        QCOMPARE(progress.done(), std::uint64_t(doc.size()));
        QCOMPARE(tovrin::importReferenceFile(s.query, fixture("<r><!-- x --></r>"), kCodePage,
                                             &progress),
                 tovrin::ImportOutcome::Failed);
        QVERIFY(boxes.texts().empty());
        QVERIFY(!s.connection.Connected());
        QCOMPARE(server_->query(database_, kRowsQuery), rowsOf({{"3", "4", "2", "1"}}));
    }

    // The server refuses the rows (a code twice where the table keeps each code once): the
    // cause stays past the DROP of the fresh table, or the ROLLBACK, that follows it, and goes
    // to the record with the code replaced; the box is the station's.
    void serverRefusalKeepsItsCause_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::newRow("fresh table, dropped after") << true;
        QTest::newRow("one transaction, rolled back after") << false;
    }
    void serverRefusalKeepsItsCause() {
        QFETCH(bool, mayCreate);
        const std::string db = server_->freshDatabase();
        seed(db);
        server_->exec(db, "alter table shtr_base add unique key code_once (shtr)");
        const Rows before = server_->query(db, kRowsQuery);
        const auto account = mayCreate ? server_->freshUser(db) : server_->rowsOnlyUser(db);
        Station s(account.first, account.second, db);
        QByteArray doc = "<r>";
        for (int i = 0; i < 5; ++i)
            doc += "<i shtr='4699999999990' sernum='1' nomename='Секрет " + QByteArray::number(i) +
                   "' nomename_s='x'/>";
        doc += "</r>";
        const std::string file = fixture(doc);
        tovrin::test::RecordCapture capture;
        tovrin::test::BoxRecorder boxes;
        tovrin::ImportDetail detail;
        {
            // As INSERTs: LOAD DATA LOCAL would skip the second row as a warning.
            LocalInfileOff off(*server_);
            QCOMPARE(tovrin::importReferenceFile(s.query, file, kCodePage, nullptr, &detail),
                     tovrin::ImportOutcome::Failed);
            tovrin::BaseShFile = file;
            tovrin::ReadShtrFromXML(s.query, kCodePage);
        }
        QCOMPARE(boxes.texts(), std::vector<std::string>{kFailed});
        QCOMPARE(int(detail.failure), int(tovrin::ImportFailure::Server));
        QCOMPARE(detail.errorNumber, 1062u);
        QVERIFY2(detail.reason.rfind("Duplicate entry '4699999999990' for key 'code_once'", 0) == 0,
                 detail.reason.c_str());
        QVERIFY(!detail.mayMendItself);
        const std::vector<std::string> lines = capture.linesOf("import");
        QCOMPARE(lines.size(), std::size_t(2));
        for (const std::string& line : lines)
            QVERIFY2(line.find("import: refused; error 1062: Duplicate entry '…' for key "
                               "'code_once'; work connection to 127.0.0.1:" +
                               std::to_string(server_->port()) + ", node ") != std::string::npos,
                     line.c_str());
        QCOMPARE(capture.carrying({"4699999999990", "Секрет", account.second}),
                 std::vector<std::string>{});
        QCOMPARE(server_->query(db, kRowsQuery), before);
        QCOMPARE(swapTablesLeft(db), std::string("0"));
    }

    // The rename waits for a lock and its connection breaks meanwhile: the server tells that
    // it did not go through, the table keeps its rows and nothing is left behind.
    void renameCutOffKeepsTheRows() {
        seed();
        const std::string db = database_;
        Station s(account_.first, account_.second, db);
        const std::string user = account_.first;
        QProcess locker;
        QVERIFY(server_->holdInBackground(locker, db, "LOCK TABLES shtr_base READ", 20000));
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                Rows r = server_->query(
                    "", "select id from information_schema.processlist where user = " +
                            TestServer::quoted(user) + " and info like 'RENAME TABLE%'");
                if (!r.empty() && r[0][0]) {
                    server_->exec("", "KILL " + *r[0][0]);
                    killed = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::string> shown =
            import(s, fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)"));
        killer.join();
        locker.kill();
        locker.waitForFinished();
        QVERIFY(killed);
        QCOMPARE(shown, std::vector<std::string>{kFailed});
        QCOMPARE(server_->query(db, kRowsQuery), seeded);
        QCOMPARE(swapTablesLeft(db), std::string("0"));
    }

    // The connection is cut after the server ran the statement that makes the new rows the
    // table's (the rename, or the commit after the delete) and before its answer arrived: the
    // import looks on a fresh connection and tells that the rows were loaded.
    void answerOfTheLastStatementLost_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("nearTheEnd"); // the rows numbered from 1
        QTest::newRow("rename") << true << QStringLiteral("RENAME TABLE") << false;
        QTest::newRow("commit") << false << QStringLiteral("COMMIT") << false;
        QTest::newRow("rename, numbered from 1") << true << QStringLiteral("RENAME TABLE") << true;
        QTest::newRow("commit, numbered from 1") << false << QStringLiteral("COMMIT") << true;
    }

    void answerOfTheLastStatementLost() {
        QFETCH(bool, mayCreate);
        QFETCH(QString, last);
        QFETCH(bool, nearTheEnd);
        const std::string database = nearTheEnd ? server_->freshDatabase() : database_;
        const auto creator = nearTheEnd ? server_->freshUser(database) : account_;
        if (nearTheEnd)
            numberingNearTheEnd(*server_, database);
        else
            seed();
        QByteArray doc = "<base>";
        for (int i = 0; i < 200000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(4600000000000LL + i) +
                   "\" sernum=\"s\" nomename=\"Молоко\" nomename_s=\"ns\"/>";
        doc += "</base>";
        const std::string path = fixture(doc);
        auto account = mayCreate ? creator : server_->rowsOnlyUser(database);
        const std::string user = account.first;
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, user, account.second, database);
        server_->truncateGeneralLog();
        // Armed while the rows are held part-way, the cut hits the statement that follows
        // them.
        Rows loading;
        bool held = false;
        std::vector<std::string> shown = importWhileHeld(
            s, path, *proxy,
            [&] {
                loading = server_->query(
                    "", "select count(*) from information_schema.processlist where user = " +
                            TestServer::quoted(user) + " and info like 'LOAD DATA%'");
                tovrin::test::FaultServer::Fault cut;
                cut.prefix = last.toStdString();
                cut.cutOnAnswer = true;
                proxy->arm(cut);
            },
            held);
        QVERIFY2(held, "the rows were held part-way");
        QCOMPARE(loading, Rows({{"1"}}));
        QVERIFY(proxy->fired());
        const std::vector<std::string> sent = server_->loggedStatements(user);
        QVERIFY(anyStartsWith(sent, last.toStdString()));
        QCOMPARE(shown, std::vector<std::string>{kLoaded});
        QCOMPARE(server_->value(database, "select count(*) from shtr_base"),
                 std::optional<std::string>("200000"));
        if (nearTheEnd)
            QCOMPARE(server_->value(database, "select min(id) from shtr_base"),
                     std::optional<std::string>("1"));
        QCOMPARE(swapTablesLeft(database), std::string("0"));
    }

    // The answer of the statement that makes the new rows the table's is lost while that
    // statement may still land (in transit, behind a lock), or is an error whose outcome is
    // unknown (a cluster's 1180). The import ends the old session before it judges: what it
    // says is what the table holds, then and later.
    void lastStatementMayStillLand_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("lock");  // another session reads shtr_base under LOCK TABLES
        QTest::addColumn<int>("holdMs"); // the statement this long in transit
        QTest::addColumn<int>("cutMs");  // -1: no cut of the client's side
        QTest::addColumn<unsigned>("code");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("nearTheEnd"); // 300 items numbered from 1
        QTest::newRow("commit in transit, client cut")
            << false << "COMMIT" << false << 500 << 0 << 0u << true << false << false;
        QTest::newRow("commit answered 1180, committed")
            << false << "COMMIT" << false << 0 << -1 << 1180u << true << true << false;
        QTest::newRow("commit answered 1180, never reached the server")
            << false << "COMMIT" << false << 0 << -1 << 1180u << false << false << false;
        QTest::newRow("rename in transit, client cut")
            << true << "RENAME" << false << 500 << 0 << 0u << true << false << false;
        QTest::newRow("rename behind a lock, client cut")
            << true << "RENAME" << true << 0 << 300 << 0u << true << false << false;
        QTest::newRow("rename answered 1927, done")
            << true << "RENAME" << false << 0 << -1 << 1927u << true << true << false;
        QTest::newRow("commit in transit, client cut, numbered from 1")
            << false << "COMMIT" << false << 500 << 0 << 0u << true << false << true;
        QTest::newRow("commit answered 1180, committed, numbered from 1")
            << false << "COMMIT" << false << 0 << -1 << 1180u << true << true << true;
        QTest::newRow("commit answered 1180, never reached the server, numbered from 1")
            << false << "COMMIT" << false << 0 << -1 << 1180u << false << false << true;
    }

    void lastStatementMayStillLand() {
        QFETCH(bool, mayCreate);
        QFETCH(QString, last);
        QFETCH(bool, lock);
        QFETCH(int, holdMs);
        QFETCH(int, cutMs);
        QFETCH(unsigned, code);
        QFETCH(bool, forward);
        QFETCH(bool, loaded);
        QFETCH(bool, nearTheEnd);
        const std::string database = nearTheEnd ? server_->freshDatabase() : database_;
        const auto creator = nearTheEnd ? server_->freshUser(database) : account_;
        if (nearTheEnd)
            numberingNearTheEnd(*server_, database);
        else
            seed();
        auto account = mayCreate ? creator : server_->rowsOnlyUser(database);
        QProcess locker;
        if (lock) {
            QVERIFY(
                server_->holdInBackground(locker, database, "LOCK TABLES shtr_base READ", 3000));
        }
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, account.first, account.second, database);
        tovrin::test::FaultServer::Fault f;
        f.prefix = last.toStdString();
        f.holdMs = holdMs;
        f.cutClientMs = cutMs;
        f.errorCode = code;
        f.forward = forward;
        proxy->arm(f);
        const std::string path =
            nearTheEnd ? fixture(itemsDocument(300))
                       : fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)");
        const std::vector<std::string> shown = import(s, path);
        const auto ms = proxy->msSinceFired() - std::max(cutMs, 0);
        qInfo("from the fault to the message: %lld ms", static_cast<long long>(ms));
        QVERIFY(proxy->fired());
        QCOMPARE(shown, std::vector<std::string>{loaded ? kLoaded : kFailed});
        if (lock)
            QVERIFY(locker.waitForFinished(10000));
        // Once no session of the station is left to carry the statement, nothing lands later.
        s.connection.setConnected(false);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return server_->value({}, "select count(*) from information_schema.processlist "
                                          "where user = " +
                                              TestServer::quoted(account.first)) ==
                       std::optional<std::string>("0");
            },
            20000));
        if (nearTheEnd) {
            QCOMPARE(server_->value(database, "select concat(count(*), ' ', min(id)) from "
                                              "shtr_base"),
                     std::optional<std::string>(loaded ? "300 1" : "2 2147479998"));
        } else {
            const Rows expected = loaded ? rowsOf({{"3", "4", "2", "1"}}) : seeded;
            QCOMPARE(server_->query(database, kRowsQuery), expected);
        }
        QCOMPARE(swapTablesLeft(database), std::string("0"));
    }

    // A server (local_infile off) that freezes once the last piece of rows is sent: the
    // import ends with its failure once no answer has come for the statement bound, not after
    // the long bound of its commit, and the table keeps its rows.
    void frozenInsertsEndAtTheBound_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::newRow("fresh table") << true;
        QTest::newRow("delete") << false;
    }

    void frozenInsertsEndAtTheBound() {
        QFETCH(bool, mayCreate);
        seed();
        auto account = mayCreate ? account_ : server_->rowsOnlyUser(database_);
        LocalInfileOff off(*server_);
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, {.connect = 1, .read = 2, .write = 2}, account.first,
                           account.second, database_);
        tovrin::test::FaultServer::Fault f;
        f.prefix = "INSERT INTO";
        f.freezeMs = 0;
        proxy->arm(f);
        const std::vector<std::string> shown =
            import(s, fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)"));
        const auto ms = proxy->msSinceFired();
        qInfo("from the freeze to the message: %lld ms", static_cast<long long>(ms));
        QVERIFY(proxy->fired());
        proxy->resume();
        QCOMPARE(shown, std::vector<std::string>{kFailed});
        // The read bound (2 s) and the look-up's connect bound (1 s, the proxy frozen) make at
        // most 3 s; the 3 s beyond are the margin a busy two-core machine keeps, far below the
        // commit's long bound that must not apply.
        QVERIFY2(ms >= 1500 && ms < 6000, std::to_string(ms).c_str());
        QCOMPARE(s.connection.ReadTimeout, 2u);
        QTRY_COMPARE(server_->query(database_, kRowsQuery), seeded);
    }

    // The answer of a long statement (the commit, the rename, the delete) never comes. Where
    // only that answer is withheld, the server, asked after the read bound, says the statement
    // is over: the wait ends then and the outcome is looked up. Where the whole server froze,
    // it does not answer the question within the connect bound: the import ends a read bound
    // and a connect bound after the statement, and says what it can know. A short statement
    // (the first after the login) is not asked after: it ends at the read bound. Bounds of 2 s
    // and 1 s; the upper margin of 5 s is what a busy two-core machine keeps.
    void longStatementWithoutAnswer_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("frozen"); // the whole server, not one answer
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("loaded"); // what the table holds once it is over
        QTest::addColumn<int>("floorMs"); // the bound from the statement to the message
        const QString loaded = QString::fromUtf8(kLoaded);
        const QString failed = QString::fromUtf8(kFailed);
        const QString unknown =
            QString::fromUtf8(tovrin::importMessage(tovrin::ImportOutcome::Unknown));
        QTest::newRow("commit, answer withheld")
            << false << "COMMIT" << false << loaded << true << 2000;
        QTest::newRow("rename, answer withheld")
            << true << "RENAME TABLE" << false << loaded << true << 2000;
        QTest::newRow("delete, answer withheld")
            << false << "delete from shtr_base" << false << failed << false << 2000;
        QTest::newRow("commit, server frozen")
            << false << "COMMIT" << true << unknown << true << 3000;
        QTest::newRow("rename, server frozen")
            << true << "RENAME TABLE" << true << unknown << true << 3000;
        QTest::newRow("delete, server frozen")
            << false << "delete from shtr_base" << true << failed << false << 3000;
        QTest::newRow("first statement after the login, server frozen")
            << true << "select concat_ws(' ', connection_id()" << true << failed << false << 2000;
    }
    void longStatementWithoutAnswer() {
        QFETCH(bool, mayCreate);
        QFETCH(QString, prefix);
        QFETCH(bool, frozen);
        QFETCH(QString, message);
        QFETCH(bool, loaded);
        QFETCH(int, floorMs);
        seed();
        auto account = mayCreate ? account_ : server_->rowsOnlyUser(database_);
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, {.connect = 1, .read = 2, .write = 2}, account.first,
                           account.second, database_);
        tovrin::test::FaultServer::Fault f;
        f.prefix = prefix.toStdString();
        if (frozen)
            f.freezeMs = 0;
        else
            f.withholdAnswers = true;
        proxy->arm(f);
        const std::vector<std::string> shown =
            import(s, fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)"));
        const auto ms = proxy->msSinceFired();
        qInfo("from the statement to the message: %lld ms", static_cast<long long>(ms));
        QVERIFY(proxy->fired());
        proxy->resume();
        proxy->closeOrphans();
        QCOMPARE(shown, std::vector<std::string>{message.toStdString()});
        // Never before the read bound (and, frozen, the connect bound after it), and within
        // 5 s of it, the look-up's own connect bound included.
        QVERIFY2(ms >= floorMs - 50 && ms < floorMs + 1000 + 5000, std::to_string(ms).c_str());
        QCOMPARE(s.connection.ReadTimeout, 2u);
        const Rows expected = loaded ? rowsOf({{"3", "4", "2", "1"}}) : seeded;
        QTRY_COMPARE_WITH_TIMEOUT(server_->query(database_, kRowsQuery), expected, 10000);
    }

    // A long statement that is working (the rename or the delete behind another session's
    // lock, the read bound 2 s) is waited for: the server says at each bound that it still
    // runs, and the rows load. The lock is held until the server has said so twice.
    void longStatementAtWorkIsWaitedFor_data() {
        QTest::addColumn<bool>("mayCreate");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("release");
        QTest::newRow("rename behind LOCK TABLES") << true << "LOCK TABLES shtr_base READ"
                                                   << "";
        QTest::newRow("delete behind a row lock")
            << false << "BEGIN; SELECT * FROM shtr_base FOR UPDATE"
            << "COMMIT";
    }
    void longStatementAtWorkIsWaitedFor() {
        QFETCH(bool, mayCreate);
        QFETCH(QString, hold);
        QFETCH(QString, release);
        seed();
        auto account = mayCreate ? account_ : server_->rowsOnlyUser(database_);
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        // The server's answer whether the statement still runs (a connection, its login and
        // one statement: milliseconds here) must come within the connect bound: 10 s is a
        // margin of a hundred times, which a busy two-core machine keeps.
        Proxied<Station> s(*proxy, {.connect = 10, .read = 2}, account.first, account.second,
                           database_);
        const std::string path =
            fixture(R"(<r><i shtr="1" sernum="2" nomename="3" nomename_s="4"/></r>)");
        std::vector<std::string> shown;
        QElapsedTimer timer;
        QVERIFY(server_->holdUntilAsked(database_, hold.toStdString(), release.toStdString(),
                                        account.first, 2, [&] {
                                            timer.start();
                                            shown = import(s, path);
                                        }));
        qInfo("the import took %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(shown, std::vector<std::string>{kLoaded});
        QVERIFY2(timer.elapsed() >= 4000, std::to_string(timer.elapsed()).c_str());
        QCOMPARE(server_->query(database_, kRowsQuery), rowsOf({{"3", "4", "2", "1"}}));
    }

    // The connection is killed while the inserts run: the rows of before, and the next import
    // works on a fresh connection.
    void connectionLostMidImport() {
        seed();
        const std::string db = database_;
        const std::string user = account_.first;
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, user, account_.second, db);
        QByteArray doc = "<base>";
        for (int i = 0; i < 200000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(4600000000000LL + i) +
                   "\" sernum=\"s\" nomename=\"Молоко &amp; кефир\" nomename_s=\"ns\"/>";
        doc += "</base>";
        const std::string path = fixture(doc);

        bool killed = false;
        bool held = false;
        std::vector<std::string> shown = importWhileHeld(
            s, path, *proxy,
            [&] {
                Rows r = server_->query(
                    "", "select id from information_schema.processlist where user = " +
                            TestServer::quoted(user) +
                            " and (info like 'LOAD DATA%' or info like 'INSERT INTO%')");
                if (r.size() == 1 && r[0][0]) {
                    server_->exec("", "KILL " + *r[0][0]);
                    killed = true;
                }
            },
            held);
        QVERIFY2(held, "the rows were held part-way");
        QVERIFY2(killed, "the import's statement was not under way while held");
        QCOMPARE(shown, std::vector<std::string>{kFailed});
        QVERIFY(!s.connection.Connected());
        QCOMPARE(server_->query(db, kRowsQuery), seeded);

        QCOMPARE(import(s, path), std::vector<std::string>{kLoaded});
        QCOMPARE(server_->value(db, "select count(*) from shtr_base"),
                 std::optional<std::string>("200000"));
    }
};

QTEST_GUILESS_MAIN(ImportTest)

#include "test_import.moc"
