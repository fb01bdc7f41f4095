// The station's operations without a window, against the real server: fitting a row to the
// results table exactly as a non-strict server stores it, the quantity's range, and the
// outcome of a recording whose connection breaks between the statement and its answer.
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/statements.h"
#include "station/operations.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/proxied.h"
#include "tests/helpers/record_capture.h"
#include "tests/helpers/test_server.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <optional>
#include <thread>

using namespace tovrin;
using tovrin::test::FaultServer;
using tovrin::test::Proxied;
using tovrin::test::TestServer;

namespace {

using Strings = std::vector<std::string>;

// What befalls the look-up after a lost answer of a delete.
enum class Then { Nothing, ServerAway, IdentityRefused };

// The station's work connection, transaction and query.
struct Work : db::OwnConnection {
    explicit Work(const ConnectionSettings& s) : OwnConnection(2, s) {}
};

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

} // namespace

class TestOperations : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;

    // Waits until the server holds no session of `user`: what one of them still carried can
    // then never land.
    bool sessionsGone(const std::string& user) {
        return QTest::qWaitFor(
            [&] {
                return server->value({}, "select count(*) from information_schema.processlist "
                                         "where user = " +
                                             TestServer::quoted(user)) ==
                       std::optional<std::string>("0");
            },
            20000);
    }

    ConnectionSettings freshAccount() {
        const std::string db = server->freshDatabase();
        auto [user, password] = server->freshUser(db);
        return {server->host(), db, user, password};
    }
    // Every column of a results row, as hex, so that a byte that differs shows.
    std::string storedRow(const ConnectionSettings& s, int id) {
        auto rows = server->query(s.database, "select cnt,hex(nomename),hex(nomename_s),"
                                              "hex(sernum),hex(shtr) from base where id=" +
                                                  std::to_string(id));
        if (rows.size() != 1)
            return "(" + std::to_string(rows.size()) + " rows)";
        std::string out;
        for (const auto& v : rows[0])
            out += v.value_or("NULL") + "|";
        return out;
    }
    std::string count(const ConnectionSettings& s) {
        return server->value(s.database, "select count(*) from base").value_or("");
    }

private slots:
    void initTestCase() { server = &TestServer::shared(); }

    // The row the station stores under a strict mode is, byte for byte, the row a server
    // without strict mode stores from the raw values over the same client library.
    void recordFitsAsNonStrictServer_data() {
        QTest::addColumn<QString>("mode"); // "default": the server's own
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shortName");
        QTest::addColumn<QString>("series");
        QTest::addColumn<QString>("code");
        const QString z = QString::fromUtf8("🎂");
        const struct {
            const char* tag;
            QString name, shortName, series, code;
        } rows[] = {
            {"101 characters", QString(101, 'n'), "s", QString(21, '7'), QString(21, '4')},
            {"1000 characters", QString(1000, 'w'), QString(1000, 'v'), QString(1000, 's'),
             QString(1000, '4')},
            {"emoji", "a" + z + "b", z, "S" + z, z + "46"},
            {"Cyrillic at the cut", QString(99, 'x') + QString::fromUtf8("Жж"),
             QString::fromUtf8(repeat("Щ", 101).c_str()),
             QString(19, '1') + QString::fromUtf8("ЖЖ"),
             QString::fromUtf8(repeat("д", 25).c_str())},
            {"emoji at the cut", QString(99, 'x') + z + "y", QString(100, 'x') + z,
             QString(19, '1') + z + "2", QString(20, '1') + z},
            {"1000 Cyrillic characters", QString::fromUtf8(repeat("Я", 1000).c_str()), "s", "s",
             "4"},
            {"fits as it is", QString::fromUtf8("Молоко 3,2%"), QString::fromUtf8("Мол"), "S-1",
             "4600000000017"},
        };
        for (const char* mode : {"default", "STRICT_ALL_TABLES", "STRICT_TRANS_TABLES"})
            for (const auto& r : rows)
                QTest::addRow("%s, %s", r.tag, mode)
                    << mode << r.name << r.shortName << r.series << r.code;
    }
    void recordFitsAsNonStrictServer() {
        QFETCH(QString, mode);
        QFETCH(QString, name);
        QFETCH(QString, shortName);
        QFETCH(QString, series);
        QFETCH(QString, code);
        const ConnectionSettings s = freshAccount();
        const EntryFields raw{"3", name.toStdString(), shortName.toStdString(),
                              series.toStdString(), code.toStdString()};
        {
            // The reference: the raw values, a session without strict mode.
            Work w(s);
            w.connection.setConnected(true);
            w.connection.execute("set session sql_mode=''");
            w.query.setSQL(db::sql::kRecord);
            w.query.ParamByName("cnt").setAsString(raw.cnt);
            w.query.ParamByName("nomename").setAsString(raw.nomename);
            w.query.ParamByName("nomename_s").setAsString(raw.nomename_s);
            w.query.ParamByName("sernum").setAsString(raw.sernum);
            w.query.ParamByName("shtr").setAsString(raw.shtr);
            w.query.ExecSQL();
        }
        Work w(s);
        w.connection.setConnected(true);
        if (mode != "default")
            w.connection.execute("set session sql_mode='" + mode.toStdString() + "'");
        else
            QVERIFY(server->value({}, "select @@global.sql_mode")
                        .value_or("")
                        .find("STRICT_TRANS_TABLES") != std::string::npos);
        QCOMPARE(int(recordEntry(w.query, raw)), int(RecordOutcome::Stored));
        QVERIFY(!w.connection.Connected());
        QCOMPARE(storedRow(s, 2), storedRow(s, 1));
    }

    void quantityRange_data() {
        QTest::addColumn<QString>("cnt");
        QTest::addColumn<bool>("inRange");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("int(11)'s largest") << "2147483647" << true;
        QTest::newRow("one more") << "2147483648" << false;
        QTest::newRow("leading zeros") << "000000002147483647" << true;
        QTest::newRow("leading zeros, one more") << "000000002147483648" << false;
        QTest::newRow("twenty 9s") << QString(20, '9') << false;
        QTest::newRow("more digits than 64 bits hold") << QString(40, '1') << false;
        QTest::newRow("smallest") << "-2147483648" << true;
        QTest::newRow("below the smallest") << "-2147483649" << false;
        QTest::newRow("empty: the server's") << "" << true;
        QTest::newRow("no number: the server's") << "12a" << true;
    }
    void quantityRange() {
        QFETCH(QString, cnt);
        QFETCH(bool, inRange);
        QCOMPARE(quantityInRange(cnt.toStdString()), inRange);
    }

    // Refused before anything is sent: not even a connection.
    void quantityOutOfRangeSendsNothing() {
        const ConnectionSettings s = freshAccount();
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        QCOMPARE(int(recordEntry(w.query, {"2147483648", "name", "s", "ser", "4600000000017"})),
                 int(RecordOutcome::QuantityOutOfRange));
        QCOMPARE(proxy->connectionCount(), 0);
        QCOMPARE(count(s), std::string("0"));
    }

    // The connection is cut after the server ran the statement, before its answer arrived.
    // A fresh connection then looks for identical rows newer than the newest the station
    // knew: none means not stored (a second "Enter" is safe), any means it may be.
    void cutBetweenStatementAndAnswer_data() {
        // The name of an older row with the same barcode, which the server's unique key makes it
        // refuse; empty: the table is empty.
        QTest::addColumn<QString>("olderName");
        QTest::addColumn<bool>("knowNewest"); // the station passes the newest id it knows
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("rowsAfter");
        QTest::newRow("stored") << "" << true << int(RecordOutcome::MaybeStored) << "1";
        QTest::newRow("refused by the server, answer lost")
            << "other" << true << int(RecordOutcome::NotStored) << "1";
        QTest::newRow("refused, an identical older row, newest known")
            << "Молоко" << true << int(RecordOutcome::NotStored) << "1";
        QTest::newRow("refused, an identical older row, newest unknown")
            << "Молоко" << false << int(RecordOutcome::MaybeStored) << "1";
    }
    void cutBetweenStatementAndAnswer() {
        QFETCH(QString, olderName);
        QFETCH(bool, knowNewest);
        QFETCH(int, outcome);
        QFETCH(QString, rowsAfter);
        const ConnectionSettings s = freshAccount();
        const EntryFields row{"2", "Молоко", "Мол", "S-1", "4600000000017"};
        if (!olderName.isEmpty()) {
            // A unique barcode makes the server refuse the insert.
            server->exec(s.database, "alter table base add unique (shtr)");
            server->exec(s.database, "insert into base values (null,2," +
                                         TestServer::quoted(olderName.toStdString()) +
                                         ",'Мол','S-1','4600000000017')");
        }
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        FaultServer::Fault cut;
        cut.prefix = "INSERT";
        cut.cutOnAnswer = true;
        proxy->arm(cut);
        tovrin::test::RecordCapture capture;
        const RecordOutcome got =
            recordEntry(w.query, row, knowNewest && !olderName.isEmpty() ? "1" : "");
        QVERIFY(proxy->waitTriggered(5000));
        QCOMPARE(int(got), outcome);
        QVERIFY(!w.connection.Connected());
        QCOMPARE(count(s), rowsAfter.toStdString());
        // One line: the lost answer, and what the look found, without the row's values.
        const Strings lines = capture.lines();
        QCOMPARE(lines.size(), std::size_t(1));
        const std::string head = std::string(" Enter: ") +
                                 (got == RecordOutcome::NotStored ? "checked" : "unknown") +
                                 "; error 2013: ";
        QVERIFY2(lines[0].find(head) != std::string::npos, lines[0].c_str());
        QVERIFY2(lines[0].find("; work connection to 127.0.0.1:" + std::to_string(proxy->port()) +
                               ", node ") != std::string::npos,
                 lines[0].c_str());
        QVERIFY2(lines[0].find(" rows of these values newer than id ") != std::string::npos,
                 lines[0].c_str());
        QCOMPARE(capture.carrying({row.nomename, row.nomename_s, row.shtr, "S-1", s.password}),
                 Strings{});
    }

    // The INSERT's answer is lost while the statement may still land: it waits behind
    // another session's lock, or is still in transit to the server. The look-up ends the lost
    // session before it counts, so "not stored" holds for good: the row never lands later.
    void lostWhileTheInsertMayStillLand_data() {
        QTest::addColumn<bool>("lock");  // another session holds the table for 3 s
        QTest::addColumn<int>("holdMs"); // the INSERT is this long in transit
        QTest::addColumn<int>("cutMs");  // the client's side is cut this long after it left
        QTest::newRow("behind a lock, client cut") << true << 0 << 300;
        QTest::newRow("delayed in transit, client cut") << false << 1000 << 0;
        QTest::newRow("delayed, behind a lock, client cut") << true << 500 << 100;
    }
    void lostWhileTheInsertMayStillLand() {
        QFETCH(bool, lock);
        QFETCH(int, holdMs);
        QFETCH(int, cutMs);
        const ConnectionSettings s = freshAccount();
        QProcess locker;
        if (lock) {
            QVERIFY(server->holdInBackground(
                locker, s.database, "BEGIN; SELECT * FROM base FOR UPDATE", 3000, "COMMIT"));
        }
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        FaultServer::Fault f;
        f.prefix = "INSERT";
        f.holdMs = holdMs;
        f.cutClientMs = cutMs;
        proxy->arm(f);
        QElapsedTimer timer;
        timer.start();
        const RecordOutcome got = recordEntry(w.query, {"2", "Молоко", "Мол", "S-1", "46"});
        const qint64 ms = timer.elapsed() - cutMs;
        qInfo("from the cut to the outcome: %lld ms", static_cast<long long>(ms));
        QVERIFY(proxy->fired());
        QCOMPARE(int(got), int(RecordOutcome::NotStored));
        // After the lock, and once no session of the station is left to carry the INSERT, the
        // row is still not there.
        if (lock)
            QVERIFY(locker.waitForFinished(10000));
        w.connection.setConnected(false);
        QVERIFY(sessionsGone(s.user));
        QCOMPARE(count(s), std::string("0"));
    }

    // The answer replaced by an error whose outcome the station cannot know (a cluster's
    // 1180 at commit, a proxy's word): the look-up decides. The row stored is found; a
    // statement that never reached the server is not stored, as the count proves once the
    // session is gone. A refusal (1205) needs no look-up.
    void errorAnswersGoThroughTheLookUp_data() {
        QTest::addColumn<unsigned>("code");
        QTest::addColumn<bool>("forward"); // the statement reaches the server
        QTest::addColumn<bool>("closed");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("rowsAfter");
        QTest::newRow("1180, stored")
            << 1180u << true << false << int(RecordOutcome::MaybeStored) << "1";
        QTest::newRow("1180, closed, stored")
            << 1180u << true << true << int(RecordOutcome::MaybeStored) << "1";
        QTest::newRow("1180, never reached the server")
            << 1180u << false << false << int(RecordOutcome::NotStored) << "0";
        QTest::newRow("1927, never reached the server, closed")
            << 1927u << false << true << int(RecordOutcome::NotStored) << "0";
        QTest::newRow("a proxy's 2013, stored")
            << 2013u << true << true << int(RecordOutcome::MaybeStored) << "1";
        QTest::newRow("1205 refused")
            << 1205u << false << false << int(RecordOutcome::NotStored) << "0";
    }
    void errorAnswersGoThroughTheLookUp() {
        QFETCH(unsigned, code);
        QFETCH(bool, forward);
        QFETCH(bool, closed);
        QFETCH(int, outcome);
        QFETCH(QString, rowsAfter);
        const ConnectionSettings s = freshAccount();
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        FaultServer::Fault f;
        f.prefix = "INSERT";
        f.errorCode = code;
        f.forward = forward;
        f.closeAfterError = closed;
        proxy->arm(f);
        const RecordOutcome got = recordEntry(w.query, {"2", "Молоко", "Мол", "S-1", "46"});
        QVERIFY(proxy->fired());
        QCOMPARE(int(got), outcome);
        QCOMPARE(count(s), rowsAfter.toStdString());
    }

    // "Enter" fits its values to the results table's own columns: a utf8mb4 table keeps a
    // character beyond U+FFFF, a latin1 one "?" for what it lacks, a narrower column the
    // values cut to its width, under the strict default and without it. A lost answer is
    // looked up in each column's own set, so a stored row is found (and a refused one is not).
    void enterFitsTheTablesOwnColumns_data() {
        QTest::addColumn<QString>("change"); // statements on the fresh results table
        QTest::addColumn<bool>("strict");    // false: a session with sql_mode ''
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("cut"); // the connection cut before the INSERT's answer
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("stored"); // hex of the nomename stored; empty: none
        const QString utf8mb4 = "alter table base convert to character set utf8mb4";
        const QString latin1 = "alter table base convert to character set latin1";
        const QString narrow = "alter table base modify nomename varchar(10) not null";
        const QString refusing = "; alter table base add unique (shtr); insert into base values "
                                 "(null,1,'older','s','S-1','46')";
        const QString emoji = QString::fromUtf8("a😀b");
        const QString cafe = QString::fromUtf8("Café «Ёлка» ±");
        const QString milk = QString::fromUtf8("Молоко пастеризованное");
        const int stored = int(RecordOutcome::Stored);
        const int maybe = int(RecordOutcome::MaybeStored);
        const int notStored = int(RecordOutcome::NotStored);
        QTest::newRow("utf8mb4") << utf8mb4 << true << emoji << false << stored << "61F09F988062";
        QTest::newRow("utf8mb4, answer lost")
            << utf8mb4 << true << emoji << true << maybe << "61F09F988062";
        QTest::newRow("latin1") << latin1 << true << cafe << false << stored
                                << "436166E920AB3F3F3F3FBB20B1";
        QTest::newRow("latin1, answer lost")
            << latin1 << true << cafe << true << maybe << "436166E920AB3F3F3F3FBB20B1";
        QTest::newRow("latin1, non-strict, answer lost")
            << latin1 << false << cafe << true << maybe << "436166E920AB3F3F3F3FBB20B1";
        QTest::newRow("latin1, refused, answer lost")
            << latin1 + refusing << true << cafe << true << notStored << "";
        QTest::newRow("varchar(10)") << narrow << true << milk << false << stored
                                     << "D09CD0BED0BBD0BED0BAD0BE20D0BFD0B0D181";
        QTest::newRow("varchar(10), non-strict, answer lost")
            << narrow << false << milk << true << maybe << "D09CD0BED0BBD0BED0BAD0BE20D0BFD0B0D181";
    }
    void enterFitsTheTablesOwnColumns() {
        QFETCH(QString, change);
        QFETCH(bool, strict);
        QFETCH(QString, name);
        QFETCH(bool, cut);
        QFETCH(int, outcome);
        QFETCH(QString, stored);
        const ConnectionSettings s = freshAccount();
        server->exec(s.database, change.toStdString());
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        w.connection.setConnected(true);
        if (!strict)
            w.connection.execute("set session sql_mode=''");
        if (cut) {
            FaultServer::Fault f;
            f.prefix = "INSERT";
            f.cutOnAnswer = true;
            proxy->arm(f);
        }
        const EntryFields row{"2", name.toStdString(), "Мол", "S-1", "46"};
        QCOMPARE(int(recordEntry(w.query, row)), outcome);
        QCOMPARE(server
                     ->value(s.database, "select coalesce(group_concat(hex(nomename)), '') from "
                                         "base where nomename <> 'older'")
                     .value_or("NULL"),
                 stored.toStdString());
    }

    // The results table's columns are read at the first "Enter" of a session (the window
    // keeps its work connection open) and kept: the next ones send the INSERT alone. A new
    // session reads them again, so a table changed meanwhile is fitted as it now stands.
    void columnsReadOncePerSession() {
        const ConnectionSettings s = freshAccount();
        server->enableGeneralLog();
        server->truncateGeneralLog();
        {
            Work w(s);
            w.connection.KeepOpen = true;
            for (int i = 0; i < 3; ++i)
                QCOMPARE(int(recordEntry(w.query, {"1", "n", "s", "S-1", "46"})),
                         int(RecordOutcome::Stored));
        }
        server->exec(s.database, "alter table base modify nomename varchar(3) not null");
        {
            Work w(s);
            QCOMPARE(int(recordEntry(w.query, {"1", "Молоко", "s", "S-1", "46"})),
                     int(RecordOutcome::Stored));
        }
        QCOMPARE(server->value(s.database, "select nomename from base order by id desc limit 1"),
                 std::optional<std::string>("Мол"));
        const Strings sent = server->loggedStatements(s.user);
        QCOMPARE(std::count_if(sent.begin(), sent.end(),
                               [](const std::string& statement) {
                                   return statement.find("information_schema.COLUMNS") !=
                                          std::string::npos;
                               }),
                 std::ptrdiff_t(2));
        QCOMPARE(std::count_if(sent.begin(), sent.end(),
                               [](const std::string& statement) {
                                   return statement.rfind("INSERT INTO base", 0) == 0;
                               }),
                 std::ptrdiff_t(4));
    }

    // "X" and "Очистить базу" whose answer is lost while the delete waits behind another
    // session's lock: the failure is reported only once the lost session is ended, so the
    // rows stay, then and after the lock is gone.
    void lostDeleteDoesNotLandLater_data() {
        QTest::addColumn<bool>("all");
        QTest::newRow("X") << false;
        QTest::newRow("Очистить базу") << true;
    }
    void lostDeleteDoesNotLandLater() {
        QFETCH(bool, all);
        const ConnectionSettings s = freshAccount();
        server->exec(s.database, "insert into base values (null,1,'a','a','a','a'),"
                                 "(null,2,'b','b','b','b')");
        QProcess locker;
        QVERIFY(server->holdInBackground(locker, s.database, "BEGIN; SELECT * FROM base FOR UPDATE",
                                         2000, "COMMIT"));
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        FaultServer::Fault f;
        f.prefix = "delete";
        f.cutClientMs = 300;
        proxy->arm(f);
        bool threw = false;
        try {
            if (all)
                clearEntries(w.query, "2");
            else
                deleteEntry(w.query, "2");
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        QVERIFY(proxy->fired());
        QVERIFY(locker.waitForFinished(10000));
        w.connection.setConnected(false);
        QVERIFY(sessionsGone(s.user));
        QCOMPARE(count(s), std::string("2"));
    }

    // "X" and "Очистить базу" whose answer is lost are looked up: rows gone are no failure,
    // rows left once the lost session is gone are the failure, and a look-up that cannot
    // tell (the server away, its identity not told, rows that may be newer than the delete)
    // says so. The delete is about row 2 ("X") or the rows up to the newest shown (the
    // clear).
    void lostDeleteIsLookedUp_data() {
        QTest::addColumn<bool>("all");
        QTest::addColumn<bool>("reached");   // the delete reached the server
        QTest::addColumn<unsigned>("code");  // the error forged in its answer's place (0: a cut)
        QTest::addColumn<int>("then");       // what befalls the look-up
        QTest::addColumn<QString>("newest"); // the newest row shown (the clear)
        QTest::addColumn<int>("outcome");    // -1: the failure is thrown
        QTest::addColumn<QString>("rowsAfter");
        const int deleted = int(DeleteOutcome::Deleted), maybe = int(DeleteOutcome::MaybeDeleted);
        const int nothing = int(Then::Nothing), away = int(Then::ServerAway),
                  refused = int(Then::IdentityRefused);
        for (bool all : {false, true}) {
            const std::string op = all ? "clear, " : "X, ";
            const QString gone = all ? "" : "1";
            const QString left = "1,2";
            QTest::newRow((op + "cut after it ran: gone").c_str())
                << all << true << 0u << nothing << "2" << deleted << gone;
            QTest::newRow((op + "a proxy's 2013, it ran: gone").c_str())
                << all << true << 2013u << nothing << "2" << deleted << gone;
            QTest::newRow((op + "1180, never reached, session open: the failure").c_str())
                << all << false << 1180u << nothing << "2" << -1 << left;
            QTest::newRow((op + "2013, never reached, closed: the failure").c_str())
                << all << false << 2013u << nothing << "2" << -1 << left;
            QTest::newRow((op + "cut after it ran, the server away: cannot tell").c_str())
                << all << true << 0u << away << "2" << maybe << gone;
            QTest::newRow((op + "never reached, the server away: cannot tell").c_str())
                << all << false << 2013u << away << "2" << maybe << left;
            QTest::newRow(
                (op + "never reached, its identity refused to the look-up: cannot tell").c_str())
                << all << false << 2013u << refused << "2" << maybe << left;
        }
        QTest::newRow("clear, nothing shown, never reached: cannot tell")
            << true << false << 2013u << nothing << "" << maybe << "1,2";
        QTest::newRow("clear, nothing shown, cut after it ran: gone")
            << true << true << 0u << nothing << "" << deleted << "";
    }
    void lostDeleteIsLookedUp() {
        QFETCH(bool, all);
        QFETCH(bool, reached);
        QFETCH(unsigned, code);
        QFETCH(int, then);
        QFETCH(QString, newest);
        QFETCH(int, outcome);
        QFETCH(QString, rowsAfter);
        const ConnectionSettings s = freshAccount();
        server->exec(s.database, "insert into base values (null,1,'a','a','a','a'),"
                                 "(null,2,'b','b','b','b')");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        // A look-up that waits for a greeting gives up within the connect bound.
        Proxied<Work> w(*proxy, {.connect = 1}, s);
        FaultServer::Fault f;
        f.prefix = "delete";
        f.forward = reached;
        f.errorCode = code;
        f.cutOnAnswer = code == 0;
        // The look-up is held (nothing forwarded) until the test has armed what it meets.
        f.freezeAfterCut = code == 0 && then != int(Then::Nothing);
        if (code != 0 && then != int(Then::Nothing))
            f.freezeMs = 0;
        proxy->arm(f);
        std::optional<Deletion> got;
        std::thread work([&] {
            try {
                got = all ? clearEntries(w.query, newest.toStdString()) : deleteEntry(w.query, "2");
            } catch (const std::exception&) {
            }
        });
        QVERIFY(proxy->waitTriggered(10000));
        if (then == int(Then::IdentityRefused)) {
            FaultServer::Fault refuse;
            refuse.prefix = "select concat_ws";
            refuse.forward = false;
            refuse.errorCode = 1142;
            refuse.closeAfterError = false;
            proxy->arm(refuse);
            proxy->thaw();
        }
        work.join();
        proxy->resume();
        QCOMPARE(got ? int(got->outcome) : -1, outcome);
        if (got)
            QVERIFY(!got->deleted); // the server's number was lost with the answer
        QCOMPARE(QString::fromStdString(
                     server->value(s.database, "select group_concat(id order by id) from base")
                         .value_or("")),
                 rowsAfter);
    }

    // A fault on the look-up of the identity, before the INSERT left: not stored, no look-up.
    void identityLostBeforeTheInsert() {
        const ConnectionSettings s = freshAccount();
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Work> w(*proxy, s);
        FaultServer::Fault f;
        f.prefix = "select concat_ws";
        f.cutOnAnswer = true;
        proxy->arm(f);
        QCOMPARE(int(recordEntry(w.query, {"2", "Молоко", "Мол", "S-1", "46"})),
                 int(RecordOutcome::NotStored));
        QVERIFY(proxy->fired());
        QCOMPARE(proxy->connectionCount(), 1);
        QCOMPARE(count(s), std::string("0"));
    }

    void lookupOnItsOwnConnection() {
        const ConnectionSettings s = freshAccount();
        server->exec(s.database, "insert into shtr_base values (null,'Молоко','Мол','S-1',"
                                 "'4600000000017')");
        const auto item = lookupCode(s, "4600000000017");
        QVERIFY(item.has_value());
        QCOMPARE(item->nomename.value_or("-"), std::string("Молоко"));
        QCOMPARE(item->sernum.value_or("-"), std::string("S-1"));
        QCOMPARE(item->nomename_s.value_or("-"), std::string("Мол"));
        QVERIFY(!lookupCode(s, "4600000000024").has_value());
        ConnectionSettings wrong = s;
        wrong.password = "wrong";
        bool threw = false;
        try {
            lookupCode(wrong, "4600000000017");
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
    }

    // A table without the short name column: the columns before it are read.
    void lookupMissingColumn() {
        const ConnectionSettings s = freshAccount();
        server->exec(s.database, "insert into shtr_base values (null,'Молоко','Мол','S-1',"
                                 "'4600000000017'); alter table shtr_base drop column nomename_s");
        const auto item = lookupCode(s, "4600000000017");
        QVERIFY(item.has_value());
        QCOMPARE(item->nomename.value_or("-"), std::string("Молоко"));
        QCOMPARE(item->sernum.value_or("-"), std::string("S-1"));
        QVERIFY(!item->nomename_s.has_value());
    }

    void deleteAndClear() {
        const ConnectionSettings s = freshAccount();
        server->exec(s.database, "insert into base values (null,1,'a','a','a','a'),"
                                 "(null,2,'b','b','b','b'),(null,3,'c','c','c','c')");
        Work w(s);
        deleteEntry(w.query, "2");
        QCOMPARE(
            server->value(s.database, "select group_concat(id order by id) from base").value_or(""),
            std::string("1,3"));
        QVERIFY(!w.connection.Connected());
        clearEntries(w.query);
        QCOMPARE(count(s), std::string("0"));
        ConnectionSettings wrong = s;
        wrong.database = "no_such_database";
        Work bad(wrong);
        tovrin::test::RecordCapture capture;
        bool threw = false;
        try {
            clearEntries(bad.query);
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        wrong.password = "Pw-not-" + s.password;
        Work refused(wrong);
        threw = false;
        try {
            deleteEntry(refused.query, "1");
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        // Each failure's cause in the record, the password in none.
        const Strings lines = capture.lines();
        QCOMPARE(lines.size(), std::size_t(2));
        QVERIFY2(lines[0].find(" clear: refused; error 1044: Access denied for user '" + s.user +
                               "'@'") != std::string::npos,
                 lines[0].c_str());
        QVERIFY2(lines[1].find(" X: refused; error 1045: Access denied for user '" + s.user +
                               "'@'") != std::string::npos,
                 lines[1].c_str());
        QCOMPARE(capture.carrying({s.password}), Strings{});
    }

    // A list that could not be opened opens at a later refresh.
    void listOpensAtLaterRefresh() {
        const std::string db = server->freshDatabase(false);
        auto [user, password] = server->freshUser(db);
        db::Connection c("MySQL50Connection1");
        applyConnectionSettings(c, {server->host(), db, user, password});
        db::Transaction t("SQLTransaction1", c);
        db::Query list("SQLQuery1", c, t);
        list.setSQL(db::sql::kList);
        bool threw = false;
        try {
            openList(list);
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
        QVERIFY(!list.Active());
        server->exec(db, std::string(db::sql::kCreateResultsTable) +
                             "insert into base values (null,1,'a','a','a','a'),"
                             "(null,2,'b','b','b','b')");
        refreshList(list);
        QVERIFY(list.Active());
        QCOMPARE(list.resultRowCount(), std::size_t(2));
        QCOMPARE(list.FieldByName("id"), std::string("2"));
        server->exec(db, "insert into base values (null,3,'c','c','c','c')");
        refreshList(list);
        QCOMPARE(list.FieldByName("id"), std::string("3"));
    }
};

QTEST_MAIN(TestOperations)
#include "test_operations.moc"
