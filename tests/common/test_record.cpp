// The record of failures: the line's parts, the values a server's text quotes replaced, a
// repeated cause written once, and whole lines on standard error from many threads.
#include "common/record.h"
#include "tests/helpers/qtest_printers.h"
#include "tests/helpers/record_capture.h"

#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace tovrin;
using tovrin::test::RecordCapture;

// Checks the record from two sides. format and withoutValues are called directly and their text
// compared; write, Repeats and setEnabled are judged by the lines a RecordCapture holds, so the
// capture is made before anything is written. The last test uses no capture: it points the
// process's standard error at a temporary file, writes from several threads and reads the file
// back. The on/off switch and standard error outlive a single test, so the tests that change them
// put them back before their final checks.
class RecordTest : public QObject {
    Q_OBJECT

private slots:
    void lineParts() {
        record::Failure f;
        f.operation = "Enter";
        f.role = "work";
        f.server = "127.0.0.1:3306";
        f.node = "db1 3306 /var/lib/mysql/ 1";
        f.error = 2013;
        f.text = "Lost connection to server during query";
        f.outcome = record::Outcome::Checked;
        f.found = "0 rows of these values newer than id 41, the lost session ended";
        // 2027-01-04T17:50:18.123Z, in UTC.
        const auto when =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1'799'085'018'123LL));
        // The line follows its own order, not that of the fields: time, operation, outcome, error
        // number with text, connection with node, and last what was found. The time is passed in,
        // which makes the whole line predictable.
        QCOMPARE(record::format(f, when),
                 std::string("2027-01-04T17:50:18.123Z Enter: checked; error 2013: Lost "
                             "connection to server during query; work connection to "
                             "127.0.0.1:3306, node db1 3306 /var/lib/mysql/ 1; found: 0 rows of "
                             "these values newer than id 41, the lost session ended"));
        // The station's own cause: no number, no connection.
        record::Failure own;
        // Only two fields are set. The outcome left at its default is written as "refused", and
        // the parts for connection, node and findings drop out together with their separators.
        own.operation = "import";
        own.text = "/srv/ref.xml: refused encoding";
        QCOMPARE(record::format(own, when),
                 std::string("2027-01-04T17:50:18.123Z import: refused; /srv/ref.xml: refused "
                             "encoding"));
    }

    void valuesReplaced_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");
        QTest::newRow("duplicate entry") << "Duplicate entry '4600000000001' for key 'shtr'"
                                         << "Duplicate entry '…' for key 'shtr'";
        // The value holds a quote itself, so the first quote after the opening one is not its end;
        // stopping there would leave "Neil" in the line.
        QTest::newRow("a quote inside the value") << "Duplicate entry 'O'Neil' for key 'shtr'"
                                                  << "Duplicate entry '…' for key 'shtr'";
        // The doubled backslashes stand for single ones: the text holds the characters \xF0 as
        // such, not the byte. The column name after the value must stay.
        QTest::newRow("incorrect string value, MariaDB")
            << "Incorrect string value: '\\xF0\\x9F\\x98\\x80 Mi...' for column "
               "`tovrin`.`base`.`nomename` at row 1"
            << "Incorrect string value: '…' for column `tovrin`.`base`.`nomename` at row 1";
        QTest::newRow("incorrect string value, MySQL")
            << R"(Incorrect string value: '\xF0\x9F\x98\x80' for column 'nomename' at row 1)"
            << "Incorrect string value: '…' for column 'nomename' at row 1";
        // The quoted piece has several quotes of its own, so it must be followed up to the one
        // before " at line". Ending at an earlier quote would let 'x' through.
        QTest::newRow("a piece of the statement")
            << "You have an error in your SQL syntax; check the manual that corresponds to "
               "your MariaDB server version for the right syntax to use near 'Молоко', 'x')' at "
               "line 1"
            << "You have an error in your SQL syntax; check the manual that corresponds to "
               "your MariaDB server version for the right syntax to use near '…' at line 1";
        QTest::newRow("truncated value") << "Truncated incorrect DOUBLE value: '12abc'"
                                         << "Truncated incorrect DOUBLE value: '…'";
        // With no closing quote there is no telling where the value ends, so everything after the
        // opening one goes, and the replacement is closed all the same.
        QTest::newRow("no end quote") << "Wrong value: 'secret and more"
                                      << "Wrong value: '…'";
        QTest::newRow("a signal's own text") << "Unhandled user-defined exception condition"
                                             << "Unhandled user-defined exception condition";
        // Names stay: they are what the administrator looks for.
        QTest::newRow("account") << "Access denied for user 'station'@'10.0.0.5' (using "
                                    "password: YES)"
                                 << "Access denied for user 'station'@'10.0.0.5' (using "
                                    "password: YES)";
        QTest::newRow("database") << "Access denied for user 'u'@'%' to database 'tovrin'"
                                  << "Access denied for user 'u'@'%' to database 'tovrin'";
        QTest::newRow("table") << "Table 'tovrin.base' doesn't exist"
                               << "Table 'tovrin.base' doesn't exist";
        QTest::newRow("host") << "Can't connect to server on '192.0.2.1' (110)"
                              << "Can't connect to server on '192.0.2.1' (110)";
        QTest::newRow("handshake stage")
            << "Lost connection to server at 'handshake: reading initial communication "
               "packet', system error: 11"
            << "Lost connection to server at 'handshake: reading initial communication "
               "packet', system error: 11";
        QTest::newRow("socket") << "Can't connect to local server through socket "
                                   "'/run/mysqld/mysqld.sock' (2)"
                                << "Can't connect to local server through socket "
                                   "'/run/mysqld/mysqld.sock' (2)";
        // Each control character becomes one space, which keeps the record on one line: the line
        // feed gives one, the carriage return and the tab give two.
        QTest::newRow("line break") << "first\nsecond\r\tthird"
                                    << "first second  third";
    }
    void valuesReplaced() {
        QFETCH(QString, text);
        QFETCH(QString, written);
        QCOMPARE(QString::fromStdString(record::withoutValues(text.toStdString())), written);
    }

    // The record never carries a value of a row, wherever the server's text has it.
    void valuesNeverInTheLine() {
        RecordCapture capture;
        record::Failure f;
        // The same value is put into both the server's text and the findings, so write() has to
        // clean both fields before the line goes out.
        f.operation = "Enter";
        f.text = "Duplicate entry 'Кефир 3,2%' for key 'nomename'";
        f.found = "near 'Кефир'";
        record::write(f);
        QCOMPARE(capture.lines().size(), std::size_t(1));
        QCOMPARE(capture.carrying({"Кефир"}), std::vector<std::string>{});
        // rfind with position 0 looks only at the start of the line, so this asks for the prefix
        // and not for the word somewhere inside.
        QVERIFY(capture.lines()[0].rfind("tovrin: ", 0) == 0);
    }

    // A cause that repeats writes one line, and one when it is over; another cause is written
    // again, and the same cause after a recovery too.
    void repeatsWrittenOnce() {
        RecordCapture capture;
        record::Repeats lookups("lookup");
        record::Failure away;
        away.operation = "lookup";
        away.role = "lookup";
        away.server = "127.0.0.1:3306";
        away.error = 2002;
        away.text = "Can't connect to server on '127.0.0.1' (111)";
        away.outcome = record::Outcome::Lost;
        // 3600 equal failures add one line, the first; the rest only raise the count that the
        // recovery line gives.
        for (int i = 0; i < 3600; ++i)
            lookups.failed(away);
        QCOMPARE(capture.lines().size(), std::size_t(1));
        lookups.succeeded();
        // Nothing has failed since the first success, so the second one writes no line and the
        // total stays at 2.
        lookups.succeeded();
        QCOMPARE(capture.lines().size(), std::size_t(2));
        QVERIFY2(capture.lines()[1].find("lookup: works again, after 3600 failures") !=
                     std::string::npos,
                 capture.lines()[1].c_str());
        // Same operation and server, but another error number and text, which makes it another
        // cause.
        record::Failure refused = away;
        refused.error = 1045;
        refused.text = "Access denied for user 'u'@'127.0.0.1' (using password: YES)";
        // The four calls add three lines: the old cause is new again after the recovery, the
        // changed one is written once though it comes twice, and the return to the first is a
        // change too. That makes 2 + 3 = 5, with 1045 at index 3 and 2002 at index 4.
        lookups.failed(away);
        lookups.failed(refused);
        lookups.failed(refused);
        lookups.failed(away);
        QCOMPARE(capture.lines().size(), std::size_t(5));
        QVERIFY(capture.lines()[3].find("error 1045") != std::string::npos);
        QVERIFY(capture.lines()[4].find("error 2002") != std::string::npos);
    }

    void offWritesNothing() {
        RecordCapture capture;
        record::setEnabled(false);
        record::write({"export", {}, {}, {}, 0, "x", record::Outcome::Refused, {}});
        // Switched on again before the check: a failed check returns at once, and the tests after
        // it would then find the record silent.
        record::setEnabled(true);
        QCOMPARE(capture.lines().size(), std::size_t(0));
    }

    // The real standard error: every line whole, however many threads write at once.
    void wholeLinesOnStandardError() {
        QTemporaryFile file;
        QVERIFY(file.open());
        // A second descriptor for the real standard error, needed to bring it back after dup2 has
        // put the file in its place.
        const int saved = ::dup(STDERR_FILENO);
        QVERIFY(saved >= 0);
        QVERIFY(::dup2(file.handle(), STDERR_FILENO) >= 0);
        // 8 * 200 makes 1600 lines. The check below reads a thread's number as a single digit, so
        // there can be at most 10 threads.
        constexpr int kThreads = 8, kLines = 200;
        {
            std::vector<std::thread> threads;
            threads.reserve(kThreads);
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t] {
                    record::Failure f;
                    f.operation = "thread" + std::to_string(t);
                    // Each thread has a letter of its own, 300 times, so a piece of another
                    // thread's line inside this one would show.
                    f.text = std::string(300, char('a' + t));
                    for (int i = 0; i < kLines; ++i)
                        record::write(f);
                });
            for (std::thread& th : threads)
                th.join();
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        // The duplicated descriptor shares its position with the file, which stands at the end
        // after the writing; reading has to start from the front.
        file.seek(0);
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Splitting 1600 lines that each end in a line feed gives 1601 pieces.
        QCOMPARE(lines.size(), kThreads * kLines + 1); // the last is empty
        for (int i = 0; i < kThreads * kLines; ++i) {
            const QByteArray& line = lines[i];
            const qsizetype at = line.indexOf(" thread");
            QVERIFY2(line.startsWith("tovrin: ") && at > 0, line.constData());
            // The match starts at the space, and the space with "thread" is 7 characters, so at +
            // 7 is the digit. For "thread3" the letter is 'a' + 3, which is 'd'.
            const char letter = char('a' + (line[at + 7] - '0'));
            // The line must end right after the 300 letters. Together with the prefix test this
            // shows that nothing was cut off or joined on at either end.
            QVERIFY2(line.endsWith("refused; " + QByteArray(300, letter)), line.constData());
        }
    }
};

QTEST_GUILESS_MAIN(RecordTest)
#include "test_record.moc"
