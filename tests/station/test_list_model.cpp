// The grid's model over the real list query, watched by Qt's QAbstractItemModelTester through
// opening, fetching packet by packet, refreshing and closing: every signal must match the row
// counts before and after it, and every row must show the value the server holds.
#include "common/error.h"
#include "db/connection.h"
#include "db/statements.h"
#include "station/list_model.h"
#include "station/operations.h"
#include "tests/helpers/test_server.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace tovrin;
using tovrin::test::TestServer;

namespace {

// The list connection, transaction and query as the main window has them, with the model on
// top and the tester watching it from the start. Open and refresh are the station's own list
// operations, bracketed by the model as the main window brackets them.
struct List {
    db::Connection connection{"MySQL50Connection1"};
    db::Transaction transaction{"SQLTransaction1", connection};
    db::Query query{"SQLQuery1", connection, transaction};
    ListModel model{query};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};

    List(const TestServer& s, const std::string& database) {
        // The test fetches itself. The tester's own fetches would run from its handler of
        // modelReset before it has marked the reset finished, and it would take the packet
        // announced there for rows inserted in the middle of a reset.
        tester.setUseFetchMore(false);
        connection.HostName = s.host();
        connection.UserName = s.user();
        connection.Password = s.password();
        connection.DatabaseName = database;
        query.setSQL(db::sql::kList);
    }
    // Returns whether the operation succeeded; the model's bracket closes either way.
    bool open() {
        return change([&] { openList(connection, transaction, query); });
    }
    bool refresh() {
        return change([&] { refreshList(connection, transaction, query); });
    }
    template <typename F> bool change(F operation) {
        model.beginQueryChange();
        bool ok = true;
        try {
            operation();
        } catch (const Error&) {
            ok = false;
        }
        model.endQueryChange();
        return ok;
    }
    void close() {
        model.beginQueryChange();
        query.Close();
        model.endQueryChange();
    }
    // Fetches until the model has everything; each step may add at most one packet.
    void fetchAll() {
        for (int guard = 0; model.canFetchMore({}); ++guard) {
            QVERIFY2(guard < 1000, "fetchMore never ends");
            const int before = model.rowCount();
            model.fetchMore({});
            QVERIFY(model.rowCount() > before);
            QVERIFY(model.rowCount() - before <= 10);
        }
    }
    QString cell(int row, int column) const {
        return model.data(model.index(row, column), Qt::DisplayRole).toString();
    }
};

// Rows with the ids first .. first+count-1, each with a count and texts that name its id.
void insertRows(TestServer& server, const std::string& database, int first, int count) {
    QString sql;
    for (int id = first; id < first + count; ++id)
        sql += QString("insert into base values (%1,%1,'товар %1','n %1','s%1','%1');").arg(id);
    if (!sql.isEmpty())
        server.exec(database, sql.toStdString());
}

// Newest first, as the list statement orders them.
void checkRows(List& list, int total) {
    QCOMPARE(list.model.rowCount(), total);
    QCOMPARE(list.model.canFetchMore({}), false);
    for (int row = 0; row < total; ++row) {
        const QString id = QString::number(total - row);
        QCOMPARE(list.cell(row, 0), id);
        QCOMPARE(list.cell(row, 1), "товар " + id);
        QCOMPARE(list.cell(row, 2), "s" + id);
        QCOMPARE(list.cell(row, 3), id);
        QCOMPARE(list.cell(row, 4), id);
    }
}

} // namespace

class TestListModel : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;

private slots:
    void initTestCase() { server = &TestServer::shared(); }

    void openFetchRefreshClose_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("added");
        QTest::newRow("empty, then one") << 0 << 1;
        QTest::newRow("one row") << 1 << 0;
        QTest::newRow("one packet exactly") << 10 << 10;
        QTest::newRow("one more than a packet") << 11 << 3;
        QTest::newRow("several packets") << 47 << 12;
    }
    void openFetchRefreshClose() {
        QFETCH(int, rows);
        QFETCH(int, added);
        const std::string database = server->freshDatabase();
        insertRows(*server, database, 1, rows);

        List list(*server, database);
        QCOMPARE(list.model.rowCount(), 0);
        QCOMPARE(list.model.canFetchMore({}), false);
        QCOMPARE(list.model.columnCount(), 5);

        // The open reads the first packet; each fetch appends the next, ten rows or the rest.
        QSignalSpy inserted(&list.model, &QAbstractItemModel::rowsInserted);
        QVERIFY(list.open());
        QCOMPARE(list.model.rowCount(), std::min(rows, 10));
        list.fetchAll();
        int expectedFirst = std::min(rows, 10);
        for (const QList<QVariant>& signal : inserted) {
            const int first = signal.at(1).toInt();
            const int last = signal.at(2).toInt();
            QCOMPARE(first, expectedFirst);
            QCOMPARE(last - first + 1, std::min(10, rows - first));
            expectedFirst = last + 1;
        }
        QCOMPARE(expectedFirst, rows);
        checkRows(list, rows);

        // The indicator column marks one row at a time.
        if (rows > 0) {
            list.model.setIndicatorRow(rows - 1);
            QCOMPARE(list.model.headerData(rows - 1, Qt::Vertical, Qt::DisplayRole).toString(),
                     QString(QChar(0x25B6)));
            list.model.setIndicatorRow(-1);
            QCOMPARE(list.model.headerData(rows - 1, Qt::Vertical, Qt::DisplayRole).toString(),
                     QString());
        }

        // A refresh starts over from the newest rows and forgets the marked row.
        insertRows(*server, database, rows + 1, added);
        QVERIFY(list.refresh());
        QCOMPARE(list.model.rowCount(), std::min(rows + added, 10));
        QCOMPARE(list.model.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), QString());
        list.fetchAll();
        checkRows(list, rows + added);

        // Fewer rows after a refresh: the model shrinks with a reset, not stale rows.
        server->exec(database, "delete from base where id > 5");
        QVERIFY(list.refresh());
        list.fetchAll();
        checkRows(list, std::min(rows + added, 5));

        list.close();
        QCOMPARE(list.model.rowCount(), 0);
        QCOMPARE(list.model.canFetchMore({}), false);
        QCOMPARE(list.model.data(list.model.index(0, 0), Qt::DisplayRole), QVariant());
    }

    // A list that could not be opened stays empty, and a later refresh that finds the table
    // opens it.
    void opensAtALaterRefresh() {
        const std::string database = server->freshDatabase(false);
        List list(*server, database);
        QVERIFY(!list.open());
        QCOMPARE(list.model.rowCount(), 0);
        QCOMPARE(list.model.canFetchMore({}), false);
        QVERIFY(!list.refresh());
        QCOMPARE(list.model.rowCount(), 0);

        server->exec(database, db::sql::kCreateResultsTable);
        insertRows(*server, database, 1, 23);
        QVERIFY(list.refresh());
        QCOMPARE(list.model.rowCount(), 10);
        list.fetchAll();
        checkRows(list, 23);
        list.close();
    }

    // Headers and the values of the grid's columns, NULL count included.
    void headersAndNull() {
        const std::string database = server->freshDatabase();
        server->exec(database, "insert into base values (1,null,'a','b','c','d')");
        List list(*server, database);
        QVERIFY(list.open());
        const QStringList titles{"№", "Номенклатура", "Серия", "EAN13", "Кол-во"};
        for (int c = 0; c < titles.size(); ++c)
            QCOMPARE(list.model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                     titles.at(c));
        QCOMPARE(list.model.rowCount(), 1);
        QCOMPARE(list.cell(0, 4), QString());
        QCOMPARE(list.cell(0, 1), "a");
        QCOMPARE(list.cell(0, 2), "c");
        QCOMPARE(list.cell(0, 3), "d");
        list.close();
    }
};

QTEST_GUILESS_MAIN(TestListModel)
#include "test_list_model.moc"
