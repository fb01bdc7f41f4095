// The lookup's index on shtr against the real server: the plan of the lookup exactly as the
// station sends it names the index on every path that makes or replaces the reference table
// (the settings button, the import's swap), the delete path keeps it, the answers are those
// of the table without it, and many sessions looking up at once all get their rows.
#include "db/client_library.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/create_database.h"
#include "db/statements.h"
#include "exchange/import.h"
#include "station/operations.h"
#include "tests/helpers/test_server.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace tovrin;
using tovrin::test::Rows;
using tovrin::test::TestServer;

namespace {

constexpr int kItems = 100000;
constexpr long long kFirstCode = 4600000000000LL;

// The station's work connection, transaction and query.
struct Work : db::OwnConnection {
    explicit Work(const ConnectionSettings& s) : OwnConnection(2, s) {}
};

} // namespace

class TestLookupIndex : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;
    QTemporaryDir dir;

    // A reference file of kItems items, codes from kFirstCode, names telling the code.
    std::string referenceFile() {
        const QString path = dir.filePath(QStringLiteral("reference.xml"));
        QFile f(path);
        if (!f.exists()) {
            if (!f.open(QIODevice::WriteOnly))
                qFatal("cannot write the reference file");
            QByteArray doc = "<base>\n";
            for (int i = 0; i < kItems; ++i)
                doc += "<item shtr=\"" + QByteArray::number(kFirstCode + i) +
                       "\" sernum=\"S\" nomename=\"Кефир №" + QByteArray::number(i) +
                       "\" nomename_s=\"Кеф\"/>\n";
            f.write(doc + "</base>\n");
        }
        return path.toStdString();
    }

    // EXPLAIN of the lookup exactly as the station sent it for `code`: the index it uses
    // ("NULL": none).
    std::string lookupPlanKey(const ConnectionSettings& s, const std::string& code) {
        server->truncateGeneralLog();
        const std::optional<ReferenceMatch> item = lookupCode(s, code);
        if (!item)
            return "(no item for " + code + ")";
        std::string sent;
        for (const std::string& statement : server->loggedStatements(s.user))
            if (statement.rfind("select * from shtr_base where shtr=", 0) == 0)
                sent = statement;
        if (sent.empty())
            return "(lookup not in the log)";
        const Rows plan = server->query(s.database, "EXPLAIN " + sent);
        if (plan.size() != 1 || plan[0].size() < 6)
            return "(unexpected plan)";
        return plan[0][5].value_or("NULL");
    }

    void import(const ConnectionSettings& s) {
        Work w(s);
        QCOMPARE(importReferenceFile(w.query, referenceFile(), "UTF-8"), ImportOutcome::Loaded);
        QCOMPARE(server->value(s.database, "select count(*) from shtr_base"),
                 std::optional<std::string>(std::to_string(kItems)));
    }

    // `sessions` threads, each looking up `each` codes on connections of its own at once;
    // how many found the item of their code.
    int lookUpAtOnce(const ConnectionSettings& s, int sessions, int each) {
        std::atomic<int> found{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        threads.reserve(std::size_t(sessions));
        for (int t = 0; t < sessions; ++t)
            threads.emplace_back([&, t] {
                db::ClientLibrary::ThreadScope scope;
                ++ready;
                while (ready < sessions)
                    std::this_thread::yield();
                for (int k = 0; k < each; ++k) {
                    const int i = (t * 7919 + k * 104729) % kItems;
                    try {
                        const auto item = lookupCode(s, std::to_string(kFirstCode + i));
                        if (item && item->nomename == "Кефир №" + std::to_string(i))
                            ++found;
                    } catch (...) {
                    }
                }
            });
        for (std::thread& t : threads)
            t.join();
        return found;
    }

private slots:
    void initTestCase() {
        server = &TestServer::shared();
        QVERIFY(dir.isValid());
        server->enableGeneralLog();
    }

    // From an empty server: the button's table, the swap's, and the delete path's.
    void everyPathKeepsTheLookupOnTheIndex() {
        const std::string base = TestServer::uniqueName("lookup_index_");
        QVERIFY(!server->databaseExists(base));
        {
            Work w({server->host(), "", server->user(), server->password()});
            db::createDatabaseAndTables(w.query,
                                        {server->host(), base, server->user(), server->password()});
        }
        server->exec(base, "insert into shtr_base (nomename, nomename_s, sernum, shtr) select "
                           "concat('Кефир №', seq), 'Кеф', 'S', " +
                               std::to_string(kFirstCode) + " + seq from seq_0_to_" +
                               std::to_string(kItems - 1) + "; analyze table shtr_base");
        auto [user, password] = server->freshUser(base);
        const ConnectionSettings station{server->host(), base, user, password};
        const std::string code = std::to_string(kFirstCode + kItems / 2);
        QCOMPARE(lookupPlanKey(station, code), std::string("shtr"));

        // The swap, from a table without the index: the fresh table has it.
        server->exec(base, "ALTER TABLE shtr_base DROP INDEX shtr");
        QCOMPARE(lookupPlanKey(station, code), std::string("NULL"));
        import(station);
        QCOMPARE(lookupPlanKey(station, code), std::string("shtr"));
        QCOMPARE(lookUpAtOnce(station, 16, 5), 16 * 5);

        // The delete path, an index of another name: it stands, and serves.
        server->exec(base, "ALTER TABLE shtr_base DROP INDEX shtr, ADD INDEX code (shtr(13))");
        auto [rowsUser, rowsPassword] = server->rowsOnlyUser(base);
        const ConnectionSettings rowsOnly{server->host(), base, rowsUser, rowsPassword};
        import(rowsOnly);
        QCOMPARE(server->value(base, "select group_concat(INDEX_NAME) from "
                                     "information_schema.STATISTICS where TABLE_SCHEMA = "
                                     "database() and TABLE_NAME = 'shtr_base' and COLUMN_NAME = "
                                     "'shtr'"),
                 std::optional<std::string>("code"));
        QCOMPARE(lookupPlanKey(rowsOnly, code), std::string("code"));
        QCOMPARE(lookUpAtOnce(rowsOnly, 16, 5), 16 * 5);
    }

    // The lookup gives the rows, in the order, of the same table without the index, for every
    // kind of value as the column's collation compares them; the station shows the first.
    void sameAnswersAsWithoutTheIndex_data() {
        QTest::addColumn<QString>("code");
        for (const char* code : {"4600000000017",
                                 "4600000000017 ",
                                 "4600000000017  ",
                                 " 4600000000017",
                                 "460000000001",
                                 "46000000000171",
                                 "4600000000017123456789",
                                 "4600000000017123456780",
                                 "46000000000171234567",
                                 "4600000000024",
                                 "abc",
                                 "ABC",
                                 "aBc ",
                                 "ё",
                                 "Ё",
                                 "е",
                                 "",
                                 " ",
                                 "x'y",
                                 "nothing like it",
                                 "4600000000031"})
            QTest::newRow(code) << QString::fromUtf8(code);
    }

    void sameAnswersAsWithoutTheIndex() {
        QFETCH(QString, code);
        if (plainBase_.empty()) {
            plainBase_ = server->freshDatabase();
            std::string sql = db::sql::addReferenceIndex() + "; insert into shtr_base values ";
            int n = 0;
            for (const char* stored : {"4600000000017",
                                       "4600000000017 ",
                                       "460000000001",
                                       "46000000000171",
                                       "4600000000017123456789",
                                       "4600000000017123456780",
                                       "46000000000171234567",
                                       "4600000000024",
                                       "4600000000024",
                                       "abc",
                                       "ABC",
                                       "Abc",
                                       "abc ",
                                       "е",
                                       "ё",
                                       "Ё",
                                       "",
                                       " ",
                                       "x'y",
                                       "4600000000024",
                                       "4600000000031"}) {
                sql += std::string(n ? "," : "") + "(null, 'item " + std::to_string(n + 1) +
                       "', 's', 'n', " + TestServer::quoted(stored) + ")";
                ++n;
            }
            // Filler, so that the plan has a reason to use the index.
            sql += "; insert into shtr_base (nomename, nomename_s, sernum, shtr) select "
                   "concat('filler ', seq), 's', 'n', 4700000000000 + seq from seq_1_to_20000";
            sql += "; CREATE TABLE plain LIKE shtr_base; INSERT INTO plain SELECT * FROM "
                   "shtr_base; ALTER TABLE plain DROP INDEX shtr; analyze table shtr_base";
            server->exec(plainBase_, sql);
            plainAccount_ = server->freshUser(plainBase_);
        }
        const std::string value = code.toStdString();
        const std::string where = " where shtr=" + TestServer::quoted(value);
        const Rows indexed = server->query(plainBase_, "select * from shtr_base" + where);
        const Rows plain = server->query(plainBase_, "select * from plain" + where);
        QCOMPARE(indexed, plain);
        QCOMPARE(server->query(plainBase_, "EXPLAIN select * from shtr_base" + where)
                     .at(0)
                     .at(5)
                     .value_or("NULL"),
                 std::string("shtr"));
        const ConnectionSettings s{server->host(), plainBase_, plainAccount_.first,
                                   plainAccount_.second};
        const std::optional<ReferenceMatch> item = lookupCode(s, value);
        QCOMPARE(item.has_value(), !plain.empty());
        if (item)
            QCOMPARE(item->nomename, plain.at(0).at(1));
    }

private:
    std::string plainBase_;
    std::pair<std::string, std::string> plainAccount_;
};

QTEST_GUILESS_MAIN(TestLookupIndex)

#include "test_lookup_index.moc"
