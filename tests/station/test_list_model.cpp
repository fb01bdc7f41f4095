// The grid's model over the real list connection, watched by Qt's QAbstractItemModelTester
// through opening, page reads in every order, refreshing and failing: every signal must match
// the row counts before and after it, and every row must show what a full read of the table
// shows at the same place.
#include "db/background.h"
#include "db/connection.h"
#include "db/statements.h"
#include "station/list_model.h"
#include "tests/helpers/test_server.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <random>

using namespace tovrin;
using tovrin::test::TestServer;

namespace {

// The list connection, transaction and query as the main window has them, the model over
// them on a background queue of its own, and the tester watching it from the start.
struct List {
    db::Connection connection{"MySQL50Connection1"};
    db::Transaction transaction{"SQLTransaction1", connection};
    db::Query query{"SQLQuery1", connection, transaction};
    db::BackgroundQueue queue;
    ListModel model{query, queue};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};

    List(const TestServer& s, const std::string& database) {
        connection.HostName = s.host();
        connection.UserName = s.user();
        connection.Password = s.password();
        connection.DatabaseName = database;
    }
    // Returns whether the refresh succeeded. `removed`: see ListModel::refresh.
    bool refresh(std::optional<std::int64_t> removed = std::nullopt) {
        bool answered = false;
        bool ok = false;
        model.refresh(
            [&](const std::exception_ptr& failure) {
                answered = true;
                ok = !failure;
            },
            removed);
        [[maybe_unused]] const bool waited = QTest::qWaitFor([&] { return answered; }, 20000);
        return answered && ok;
    }
    // A row's cells once its page is read ("" for NULL), joined by "|".
    QString row(int r) {
        model.data(model.index(r, 0), Qt::DisplayRole); // asks for its page
        if (!QTest::qWaitFor([&] { return model.idAt(r).has_value() || r >= model.rowCount(); },
                             20000))
            return "(never read)";
        if (r >= model.rowCount())
            return "(gone)";
        QStringList cells;
        for (int c = 0; c < model.columnCount(); ++c)
            cells << model.data(model.index(r, c), Qt::DisplayRole).toString();
        return cells.join('|');
    }
};

// Rows with the ids first .. first+count-1, each with a count and texts that name its id.
void insertRows(TestServer& server, const std::string& database, int first, int count) {
    if (count > 0)
        server.exec(database, "insert into base select seq, seq, concat('товар ', seq), "
                              "concat('n ', seq), concat('s', seq), seq from seq_" +
                                  std::to_string(first) + "_to_" +
                                  std::to_string(first + count - 1));
}

// The table as a full read of the list shows it, newest first, in the grid's columns.
QStringList fullRead(TestServer& server, const std::string& database) {
    QStringList out;
    for (const auto& r :
         server.query(database, "select id,nomename,sernum,shtr,cnt from base order by id DESC")) {
        QStringList cells;
        for (const auto& v : r)
            cells << QString::fromStdString(v.value_or(""));
        out << cells.join('|');
    }
    return out;
}

enum class Order { Forward, Backward, Jumps };

// Every row of the model, read in `order`, placed where the full read has it. When the count
// changes on the way (rows deleted elsewhere), the rows are read again from the newest on.
QStringList readAll(List& list, Order order) {
    const int n = list.model.rowCount();
    std::vector<int> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        rows[std::size_t(i)] = i;
    if (order == Order::Backward)
        std::reverse(rows.begin(), rows.end());
    if (order == Order::Jumps)
        std::shuffle(rows.begin(), rows.end(), std::mt19937(20));
    std::vector<QString> out(static_cast<std::size_t>(n));
    for (int r : rows)
        if (r < list.model.rowCount())
            out[std::size_t(r)] = list.row(r);
    if (list.model.rowCount() == n)
        return {out.begin(), out.end()};
    QStringList again;
    for (int r = 0; r < list.model.rowCount(); ++r)
        again << list.row(r);
    return again;
}

// Ids of a long list as a site may have them: a cluster's step of 3, single rows deleted
// here and there, and (`skewed`) a block of ids deleted from the newer half, so that the
// place of an id in the ids' range is far from its place in the list.
void insertGappedRows(TestServer& server, const std::string& database, int rows, bool skewed) {
    server.exec(database, "insert into base select 3 * seq + 1, seq, concat('товар ', seq), "
                          "concat('n ', seq), concat('s', seq), seq from seq_1_to_" +
                              std::to_string(rows));
    server.exec(database, "delete from base where id % 11 = 0");
    if (skewed)
        server.exec(database, "delete from base where id between " + std::to_string(rows) +
                                  " and " + std::to_string(rows * 5 / 2));
}

// A place in the list that follows the rows it is on when the model moves them, as the grid's
// view does.
struct Place {
    int row = 0;
    explicit Place(ListModel& model) {
        QObject::connect(&model, &ListModel::rowsShifted, &model,
                         [this](int first, int last, int by) {
                             if (row >= first && row <= last)
                                 row += by;
                         });
    }
};

// The id the place shows once its rows are read (0 when never read).
std::int64_t idAt(List& list, const Place& place) {
    [[maybe_unused]] const bool read = QTest::qWaitFor(
        [&] {
            list.model.data(list.model.index(place.row, 0), Qt::DisplayRole);
            return list.model.idAt(place.row).has_value();
        },
        20000);
    const auto id = list.model.idAt(place.row);
    return id ? std::stoll(*id) : 0;
}

} // namespace

Q_DECLARE_METATYPE(Order)

class TestListModel : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;

private slots:
    void initTestCase() { server = &TestServer::shared(); }

    // The same rows in the same order as a full read, whichever way the pages are read:
    // after the rows below the last page read (forward), above the next one (backward), or
    // counted from the nearer end (jumps); across refreshes after deletes and other stations'
    // rows.
    void sameRowsAsFullRead_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<Order>("order");
        const int page = ListModel::kPageRows;
        for (auto [name, order] :
             {std::pair{"forward", Order::Forward}, std::pair{"backward", Order::Backward},
              std::pair{"jumps", Order::Jumps}})
            for (int rows : {0, 1, page - 1, page, page + 1, 5 * page + 7})
                QTest::addRow("%d rows, %s", rows, name) << rows << order;
    }
    void sameRowsAsFullRead() {
        QFETCH(int, rows);
        QFETCH(Order, order);
        const std::string database = server->freshDatabase();
        insertRows(*server, database, 1, rows);
        List list(*server, database);
        QCOMPARE(list.model.rowCount(), 0);
        QCOMPARE(list.model.columnCount(), 5);
        QVERIFY(list.refresh());
        QVERIFY(list.model.isOpen());
        QCOMPARE(list.model.rowCount(), rows);
        QCOMPARE(readAll(list, order), fullRead(*server, database));

        // Another station adds rows: they wait for the next refresh, which shows them first.
        insertRows(*server, database, rows + 1, 3);
        QCOMPARE(list.model.rowCount(), rows);
        if (rows > 0)
            QCOMPARE(list.row(0).section('|', 0, 0), QString::number(rows));
        QVERIFY(list.refresh());
        QCOMPARE(list.model.rowCount(), rows + 3);
        QCOMPARE(list.model.newestId(), std::to_string(rows + 3));
        QCOMPARE(readAll(list, order), fullRead(*server, database));

        // Deletes here and there, the newest and the oldest among them.
        server->exec(database, "delete from base where id % 7 = 3 or id = 1 or id = " +
                                   std::to_string(rows + 3));
        QVERIFY(list.refresh());
        QCOMPARE(readAll(list, order), fullRead(*server, database));
        QCOMPARE(list.model.newestId(),
                 server->value(database, "select max(id) from base").value_or(""));
    }

    // A refresh that counts only what is new since the last one (and takes off what the
    // station itself deleted) comes to the count of a full read: with few new rows, with more
    // than a page of them, and after deleting.
    void countsOnlyNewRows_data() {
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("deleted");
        QTest::newRow("one new row") << 1 << 0;
        QTest::newRow("more than a page of new rows") << ListModel::kPageRows + 6 << 0;
        QTest::newRow("three deleted, two new") << 2 << 3;
        QTest::newRow("the newest deleted, none new") << 0 << 1;
    }
    void countsOnlyNewRows() {
        QFETCH(int, added);
        QFETCH(int, deleted);
        const std::string database = server->freshDatabase();
        const int rows = 3 * ListModel::kPageRows;
        insertRows(*server, database, 1, rows);
        List list(*server, database);
        QVERIFY(list.refresh());
        if (deleted == 1)
            server->exec(database, "delete from base where id = " + std::to_string(rows));
        else if (deleted > 0)
            server->exec(database, "delete from base where id in (5, 70, 150)");
        insertRows(*server, database, rows + 1, added);
        QVERIFY(list.refresh(deleted));
        QCOMPARE(list.model.rowCount(), rows + added - deleted);
        QCOMPARE(readAll(list, Order::Jumps), fullRead(*server, database));
    }

    // Rows another station deleted after a refresh that counted only new rows: the count
    // comes right before a page is placed from the oldest row, or when a page comes short, so
    // the rows are still those of a full read, in its order, with none twice.
    void otherStationDeletes_data() {
        QTest::addColumn<Order>("order");
        QTest::newRow("forward") << Order::Forward;
        QTest::newRow("backward") << Order::Backward;
        QTest::newRow("jumps") << Order::Jumps;
    }
    void otherStationDeletes() {
        QFETCH(Order, order);
        const std::string database = server->freshDatabase();
        const int rows = 5 * ListModel::kPageRows + 7;
        insertRows(*server, database, 1, rows);
        List list(*server, database);
        QVERIFY(list.refresh());
        insertRows(*server, database, rows + 1, 2);
        server->exec(database, "delete from base where id in (3, 100, 101, 250, 300)");
        QVERIFY(list.refresh(0));
        QCOMPARE(readAll(list, order), fullRead(*server, database));
        QCOMPARE(list.model.rowCount(), rows + 2 - 5);
    }

    // Another station emptied the table; this one's "X" then deleted nothing: the list is
    // empty at once, not as many blank rows as it counted before.
    void otherStationEmptiedTheTable() {
        const std::string database = server->freshDatabase();
        insertRows(*server, database, 1, 2 * ListModel::kPageRows + 3);
        List list(*server, database);
        QVERIFY(list.refresh());
        server->exec(database, "delete from base");
        QVERIFY(list.refresh(0));
        QCOMPARE(list.model.rowCount(), 0);
    }

    // Page reads never go past the rows of the last refresh, even when another station's
    // rows come in between.
    void otherStationRowsWaitForRefresh() {
        const std::string database = server->freshDatabase();
        const int rows = 3 * ListModel::kPageRows;
        insertRows(*server, database, 1, rows);
        List list(*server, database);
        QVERIFY(list.refresh());
        const QStringList before = fullRead(*server, database);
        insertRows(*server, database, rows + 1, 10);
        QCOMPARE(readAll(list, Order::Backward), before);
    }

    // A list that could not be opened is empty, and a later refresh that finds the table
    // opens it.
    void opensAtALaterRefresh() {
        const std::string database = server->freshDatabase(false);
        List list(*server, database);
        QVERIFY(!list.refresh());
        QVERIFY(!list.model.isOpen());
        QCOMPARE(list.model.rowCount(), 0);
        QCOMPARE(list.model.newestId(), std::string());
        QVERIFY(!list.refresh());

        server->exec(database, db::sql::kCreateResultsTable);
        insertRows(*server, database, 1, 100);
        QVERIFY(list.refresh());
        QCOMPARE(list.model.rowCount(), 100);
        QCOMPARE(readAll(list, Order::Forward), fullRead(*server, database));

        // The table goes away: the refresh fails and the list is empty again.
        server->exec(database, "drop table base");
        QVERIFY(!list.refresh());
        QCOMPARE(list.model.rowCount(), 0);
        QVERIFY(!list.model.idAt(0));
    }

    // Headers, the indicator and the values of the grid's columns, NULL count included.
    void headersIndicatorAndNull() {
        const std::string database = server->freshDatabase();
        server->exec(database, "insert into base values (1,null,'a','b','c','d'),"
                               "(2,5,'x','y','z','w')");
        List list(*server, database);
        QVERIFY(list.refresh());
        const QStringList titles{"№", "Номенклатура", "Серия", "EAN13", "Кол-во"};
        for (int c = 0; c < titles.size(); ++c)
            QCOMPARE(list.model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                     titles.at(c));
        QCOMPARE(list.row(1), QString("1|a|c|d|"));
        QCOMPARE(list.row(0), QString("2|x|z|w|5"));
        QCOMPARE(list.model.idAt(1), std::optional<std::string>("1"));

        list.model.setIndicatorRow(1);
        QCOMPARE(list.model.headerData(1, Qt::Vertical, Qt::DisplayRole).toString(),
                 QString(QChar(0x25B6)));
        QCOMPARE(list.model.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), QString());
        // A refresh forgets the marked row.
        QVERIFY(list.refresh());
        QCOMPARE(list.model.indicatorRow(), -1);
        QCOMPARE(list.model.headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QString());
    }

    // A page asked for while a refresh waits (behind another session's lock, a row added
    // meanwhile) shows the rows of the new list at its place, never the rows the older list
    // had there, one place off.
    void pageAskedDuringRefreshShowsTheNewList() {
        const std::string database = server->freshDatabase();
        insertRows(*server, database, 1, 3 * ListModel::kPageRows);
        List list(*server, database);
        QVERIFY(list.refresh());
        db::Connection locker("locker");
        locker.HostName = server->host();
        locker.UserName = server->user();
        locker.Password = server->password();
        locker.DatabaseName = database;
        locker.setConnected(true);
        locker.execute("lock tables base write");
        locker.execute("insert into base values (" + std::to_string(3 * ListModel::kPageRows + 1) +
                       ",1,'new','n','s','1')");
        bool answered = false;
        list.model.refresh([&](const std::exception_ptr&) { answered = true; }, std::nullopt);
        const int row = 2 * ListModel::kPageRows + 5;
        list.model.data(list.model.index(row, 0), Qt::DisplayRole);
        // The page's read would start from here, while the refresh waits for the lock.
        QCoreApplication::processEvents();
        QVERIFY(list.model.reading());
        QVERIFY(!answered);
        locker.execute("unlock tables");
        QTRY_VERIFY_WITH_TIMEOUT(answered && !list.model.reading(), 20000);
        QCOMPARE(list.model.rowCount(), 3 * ListModel::kPageRows + 1);
        QCOMPARE(list.row(row), fullRead(*server, database).at(row));
        locker.setConnected(false);
    }

    // After the station's own rows (a refresh that counts only the new ones), the oldest
    // rows and any row between are read without counting the whole table, and still sit
    // where a full read has them.
    void noWholeCountAfterOwnRows() {
        const std::string database = server->freshDatabase();
        const int rows = 6 * ListModel::kPageRows + 9;
        insertRows(*server, database, 1, rows);
        server->exec(database, "delete from base where id % 9 = 4");
        auto [user, password] = server->freshUser(database);
        List list(*server, database);
        list.connection.UserName = user;
        list.connection.Password = password;
        QVERIFY(list.refresh());
        server->enableGeneralLog();
        for (int added = 1; added <= 2; ++added) {
            insertRows(*server, database, rows + added, 1);
            QVERIFY(list.refresh(0));
        }
        const QStringList full = fullRead(*server, database);
        QCOMPARE(list.model.rowCount(), full.size());
        const int last = list.model.rowCount() - 1;
        QCOMPARE(list.row(last), full.back());
        QCOMPARE(list.row(last / 2), full.at(last / 2));
        QCOMPARE(readAll(list, Order::Backward), full);
        for (const std::string& statement : server->loggedStatements(user))
            QVERIFY2(statement.rfind("select count(*)", 0) != 0 ||
                         statement.find(" and id>") != std::string::npos,
                     statement.c_str());
    }

    // A jump into a long list reads from the id at its fraction of the ids' range, never
    // skipping rows by their place; scrolling on from there, a line or a screen at a time,
    // shows every row once, in order, and ends with the newest row at the top or the oldest at
    // the bottom, while the count stays that of the table.
    void jumpByIdScrollsToEitherEnd_data() {
        QTest::addColumn<bool>("skewed");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("from"); // the jump's place: -1 the middle, else rows from an end
        for (bool skewed : {false, true})
            for (int step : {-1, 1, -15, 15})
                for (int from : {-1, 150})
                    QTest::addRow("%s ids, from %s, %s %s", skewed ? "skewed" : "evenly gapped",
                                  from < 0 ? "the middle" : "near the end it goes to",
                                  step < 0 ? "up" : "down",
                                  std::abs(step) == 1 ? "a line" : "a screen")
                        << skewed << step << from;
    }
    void jumpByIdScrollsToEitherEnd() {
        QFETCH(bool, skewed);
        QFETCH(int, step);
        QFETCH(int, from);
        const std::string database = server->freshDatabase();
        insertGappedRows(*server, database, 3000, skewed);
        auto [user, password] = server->freshUser(database);
        List list(*server, database);
        list.connection.UserName = user;
        list.connection.Password = password;
        list.model.setExactReach(0);
        QVERIFY(list.refresh());
        std::vector<std::int64_t> all;
        for (const auto& r : server->query(database, "select id from base order by id desc"))
            all.push_back(std::stoll(r.at(0).value_or("0")));
        const int count = int(all.size());
        QCOMPARE(list.model.rowCount(), count);
        server->enableGeneralLog();

        // The jump: its page starts at the newest id at or below the one at the page's
        // fraction of the range.
        // Near an end the run soon meets the pages read from there (the newest, read with the
        // count).
        Place place(list.model);
        place.row = from < 0 ? count / 2 : step < 0 ? from : count - 1 - from;
        const int page = place.row - place.row % ListModel::kPageRows;
        const double fraction = double(page) / double(count - 1);
        const std::int64_t key =
            all.front() - std::llround(double(all.front() - all.back()) * fraction);
        std::size_t at = std::size_t(
            std::find_if(all.begin(), all.end(), [&](std::int64_t id) { return id <= key; }) -
            all.begin() + (place.row - page));
        QCOMPARE(idAt(list, place), all.at(at));

        while (true) {
            const int next = std::clamp(place.row + step, 0, count - 1);
            if (next == place.row)
                break;
            const std::size_t expected = at + std::size_t(next - place.row);
            place.row = next;
            const std::int64_t id = idAt(list, place);
            QCOMPARE(id, all.at(expected));
            at = expected;
            QCOMPARE(list.model.rowCount(), count);
        }
        // The end of the list stands at its end: the newest row at the top, the oldest at
        // the bottom.
        QCOMPARE(at, step < 0 ? std::size_t(0) : all.size() - 1);
        QCOMPARE(place.row, step < 0 ? 0 : count - 1);
        QVERIFY(QTest::qWaitFor([&] { return !list.model.reading(); }, 20000));
        for (const std::string& statement : server->loggedStatements(user))
            QVERIFY2(statement.find(" offset ") == std::string::npos ||
                         statement.find(" offset 0") != std::string::npos,
                     statement.c_str());
    }

    // In a list longer than twice the reach of the jumps read by their place, a jump into
    // the middle is read by id and the rows around it by their ids, while places within the
    // reach of either end stay exact; no read skips more rows than that reach.
    void middleOfALongListReadById() {
        const std::string database = server->freshDatabase();
        insertGappedRows(*server, database, 3 * ListModel::kExactReach, false);
        auto [user, password] = server->freshUser(database);
        List list(*server, database);
        list.connection.UserName = user;
        list.connection.Password = password;
        QVERIFY(list.refresh());
        std::vector<std::int64_t> all;
        for (const auto& r : server->query(database, "select id from base order by id desc"))
            all.push_back(std::stoll(r.at(0).value_or("0")));
        const int count = int(all.size());
        QVERIFY(count > 2 * ListModel::kExactReach + 2 * ListModel::kPageRows);
        server->enableGeneralLog();

        Place place(list.model);
        place.row = count / 2;
        const std::int64_t middle = idAt(list, place);
        const auto at = std::size_t(std::find(all.begin(), all.end(), middle) - all.begin());
        QVERIFY(at < all.size());
        const int from = place.row;
        for (int k = -100; k <= 100; ++k) {
            place.row = from + k;
            QCOMPARE(idAt(list, place), all.at(std::size_t(std::int64_t(at) + k)));
        }
        for (int row : {ListModel::kExactReach - ListModel::kPageRows,
                        count - ListModel::kExactReach + ListModel::kPageRows, count - 1}) {
            place.row = row;
            QCOMPARE(idAt(list, place), all.at(std::size_t(row)));
        }
        QVERIFY(QTest::qWaitFor([&] { return !list.model.reading(); }, 20000));
        int byId = 0;
        for (const std::string& statement : server->loggedStatements(user)) {
            const auto offset = statement.find(" offset ");
            if (offset != std::string::npos)
                QVERIFY2(std::stoll(statement.substr(offset + 8)) <= ListModel::kExactReach,
                         statement.c_str());
            if (statement.find("where id<") != std::string::npos &&
                statement.find(" offset ") == std::string::npos)
                ++byId;
        }
        QVERIFY(byId > 0);
    }

    // A page comes as one change of its rows, after the grid first asked for it.
    void pageArrivesAsOneChange() {
        const std::string database = server->freshDatabase();
        insertRows(*server, database, 1, 3 * ListModel::kPageRows);
        List list(*server, database);
        QVERIFY(list.refresh());
        QSignalSpy changed(&list.model, &QAbstractItemModel::dataChanged);
        const int row = 2 * ListModel::kPageRows + 5;
        QCOMPARE(list.model.data(list.model.index(row, 1), Qt::DisplayRole), QVariant());
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed[0].at(0).toModelIndex().row(), 2 * ListModel::kPageRows);
        QCOMPARE(changed[0].at(1).toModelIndex().row(), 3 * ListModel::kPageRows - 1);
        QCOMPARE(list.model.data(list.model.index(row, 0), Qt::DisplayRole).toString(),
                 QString::number(3 * ListModel::kPageRows - row));
    }
};

QTEST_GUILESS_MAIN(TestListModel)
#include "test_list_model.moc"
