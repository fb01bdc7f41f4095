// The results export against the real server: the bytes from real rows, and what stays when
// it fails.
#include "common/error.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/statements.h"
#include "exchange/export.h"
#include "globals/globals.h"
#include "tests/exchange/exchange_tests.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/file_checks.h"
#include "tests/helpers/proxied.h"
#include "tests/helpers/record_capture.h"
#include "tests/helpers/test_server.h"
#include "ui/exchange_actions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <chrono>
#include <csignal>
#include <sys/resource.h>

using tovrin::test::fileBytes;
using tovrin::test::Proxied;
using tovrin::test::TestServer;

namespace {

const std::string kCodePage = "CP1251";
const char* const kExported = "Данные успешно выгружены!";

struct Station : tovrin::db::OwnConnection {
    Station(const TestServer& server, const std::string& database)
        : OwnConnection(2, server.settingsFor(database)) {}
};

} // namespace

class ExportTest : public QObject {
    Q_OBJECT

    TestServer* server_ = nullptr;
    std::string database_;
    QTemporaryDir dir_;

    // Runs the export as the button does; returns the error text, empty when none.
    std::string run(Station& s, const QString& path, CycleBoxes& boxes) {
        tovrin::OutFile = path.toStdString();
        try {
            tovrin::exportResults(s.query, kCodePage);
        } catch (const tovrin::Error& e) {
            return e.what();
        }
        if (boxes.anyInsideCycle())
            return "<box shown inside the work cycle>";
        return {};
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = &TestServer::shared();
        database_ = server_->freshDatabase();
    }

    void init() { server_->exec(database_, "delete from base"); }

    void bytesFromRealRows() {
        server_->exec(database_,
                      "insert into base values (null,2,'Кефир','Кеф','1204','4607001234567'),"
                      "(null,null,'Ооо \"Рога & копыта\" <1> \\'М\\'','Чай 茶','a\\tb','-'),"
                      "(null,-7,'line\\nbreak\\r','','','')");
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("results.xml"));
        QCOMPARE(run(s, path, boxes), std::string());
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        QByteArray got = fileBytes(path);
        // The Chinese character has no place in CP1251: something else stands for it.
        const QByteArray before = "nomename_s=\"Чай ";
        const qsizetype tea = got.indexOf(before) + before.size();
        QVERIFY(tea > before.size());
        const QByteArray substitute = got.mid(tea, got.indexOf('"', tea) - tea);
        QVERIFY(!substitute.isEmpty() && !substitute.contains("茶"));
        QCOMPARE(got, "<?xml version=\"1.0\"?>\r\n<tovrin>\r\n"
                      "  <base_shtr cnt=\"2\" shtr=\"4607001234567\" sernum=\"1204\" "
                      "nomename=\"Кефир\" nomename_s=\"Кеф\"/>\r\n"
                      "  <base_shtr cnt=\"\" shtr=\"-\" sernum=\"a&#x9;b\" nomename=\"Ооо "
                      "&quot;Рога &amp; копыта&quot; &lt;1> 'М'\" nomename_s=\"Чай " +
                          substitute +
                          "\"/>\r\n"
                          "  <base_shtr cnt=\"-7\" shtr=\"\" sernum=\"\" "
                          "nomename=\"line&#xA;break&#xD;\" nomename_s=\"\"/>\r\n"
                          "</tovrin>\r\n");
        QVERIFY(!s.connection.Connected());
        // base keeps its rows.
        QCOMPARE(server_->value(database_, "select count(*) from base"),
                 std::optional<std::string>("3"));
    }

    void emptyTable() {
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("empty.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(5000, 'x'));
        old.close();
        QCOMPARE(run(s, path, boxes), std::string());
        QCOMPARE(fileBytes(path), QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin/>\r\n"));
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
    }

    void manyRows() {
        server_->exec(database_, "insert into base (cnt,nomename,nomename_s,sernum,shtr) "
                                 "select seq, concat('Товар ', seq), 'Т', seq, 4600000000000 + seq "
                                 "from seq_1_to_25");
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("many.xml"));
        QCOMPARE(run(s, path, boxes), std::string());
        QList<QByteArray> lines = fileBytes(path).split('\n');
        QCOMPARE(lines.size(), 25 + 4);
        for (int i = 1; i <= 25; ++i)
            QCOMPARE(lines[1 + i], "  <base_shtr cnt=\"" + QByteArray::number(i) + "\" shtr=\"" +
                                       QByteArray::number(4600000000000LL + i) + "\" sernum=\"" +
                                       QByteArray::number(i) + "\" nomename=\"Товар " +
                                       QByteArray::number(i) + "\" nomename_s=\"Т\"/>\r");
    }

    // An empty OutFile does nothing: no box, no file, and the server is never asked (the
    // connection names a database that does not exist).
    void emptyOutFileDoesNothing() {
        Station s(*server_, "no_such_database_here");
        CycleBoxes boxes(s.connection);
        QTemporaryDir folder;
        QVERIFY(QDir::setCurrent(folder.path()));
        QCOMPARE(run(s, QString(), boxes), std::string());
        QVERIFY(boxes.shown.empty());
        QVERIFY(!s.connection.Connected());
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(QDir::setCurrent(QDir::tempPath()));
    }

    void missingFolder() {
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("no such folder/results.xml"));
        QCOMPARE(run(s, path, boxes), "Unable to create file \"" + path.toStdString() + "\"");
        QVERIFY(boxes.shown.empty());
        QVERIFY(!QFile::exists(path));
        QVERIFY(!s.connection.Connected());
        // The next cycle works.
        const QString good = dir_.filePath(QStringLiteral("after.xml"));
        QCOMPARE(run(s, good, boxes), std::string());
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        QCOMPARE(fileBytes(good), QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin/>\r\n"));
    }

    // The file cannot be written while the rows arrive (a full disk, here a file size
    // limit): the write error reaches the caller, the old file stays, and the next export
    // gets a fresh work cycle.
    void failedWriteMidTransfer() {
        server_->exec(database_, "insert into base (cnt,nomename,nomename_s,sernum,shtr) "
                                 "select seq, concat('Товар ', seq), 'Т', seq, seq "
                                 "from seq_1_to_20000");
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("limited.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old results");
        old.close();

        std::string error;
        tovrin::test::RecordCapture capture;
        {
            tovrin::test::FileSizeLimit limit(rlim_t{64} * 1024);
            QVERIFY(limit.ok());
            error = run(s, path, boxes);
        }

        QCOMPARE(error, std::string("Stream write error"));
        // The record says why, in the system's words.
        const std::vector<std::string> lines = capture.linesOf("export");
        QCOMPARE(lines.size(), std::size_t(1));
        QVERIFY2(lines[0].find(" export: refused; Stream write error: File too large") !=
                     std::string::npos,
                 lines[0].c_str());
        QVERIFY(boxes.shown.empty());
        QVERIFY(!s.connection.Connected());
        QCOMPARE(fileBytes(path), QByteArray("old results"));
        QCOMPARE(
            QDir(dir_.path()).entryList({QStringLiteral(".limited*")}, QDir::Hidden | QDir::Files),
            QStringList());

        QCOMPARE(run(s, path, boxes), std::string());
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        QCOMPARE(fileBytes(path).count("<base_shtr "), 20000);
    }

    // A column is missing from the results table: the query names it when it reads the first
    // row (the first missing one in the order the attributes are read: nomename, nomename_s,
    // cnt, sernum, shtr), before the file is created; an empty table never asks for a
    // column and exports the empty root.
    void missingColumn_data() {
        QTest::addColumn<QString>("columns");
        QTest::addColumn<bool>("withRow");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<QString>("error");
        const QString all =
            QStringLiteral("cnt int, nomename text, nomename_s text, sernum text, shtr text");
        QTest::newRow("cnt missing")
            << QStringLiteral("nomename text, nomename_s text, sernum text, shtr text") << true
            << true << QStringLiteral("SQLQuery2 : Field not found : \"cnt\"");
        QTest::newRow("cnt and shtr missing")
            << QStringLiteral("nomename text, nomename_s text, sernum text") << true << true
            << QStringLiteral("SQLQuery2 : Field not found : \"cnt\"");
        QTest::newRow("shtr and nomename_s missing")
            << QStringLiteral("shtr text, cnt int, nomename text, sernum text") << true << true
            << QStringLiteral("SQLQuery2 : Field not found : \"nomename_s\"");
        QTest::newRow("only id") << QString() << true << true
                                 << QStringLiteral("SQLQuery2 : Field not found : \"nomename\"");
        QTest::newRow("missing column before a missing folder")
            << QStringLiteral("nomename text, nomename_s text, cnt int, sernum text") << true
            << false << QStringLiteral("SQLQuery2 : Field not found : \"shtr\"");
        QTest::newRow("empty table, odd columns")
            << QStringLiteral("x text, nomename text") << false << true << QString();
        QTest::newRow("names in other case")
            << QStringLiteral("CNT int, NomeName text, NOMENAME_S text, SerNum text, Shtr text")
            << true << true << QString();
        QTest::newRow("all columns") << all << true << true << QString();
    }

    void missingColumn() {
        QFETCH(QString, columns);
        QFETCH(bool, withRow);
        QFETCH(bool, folderExists);
        QFETCH(QString, error);
        const std::string db = server_->freshDatabase(false);
        const std::string definition =
            "id int auto_increment primary key" +
            (columns.isEmpty() ? std::string() : ", " + columns.toStdString());
        server_->exec(db, "create table base (" + definition + ")");
        if (withRow)
            server_->exec(db, "insert into base (id) values (null)");
        Station s(*server_, db);
        CycleBoxes boxes(s.connection);
        QTemporaryDir folder;
        const QString path = folderExists
                                 ? folder.filePath(QStringLiteral("odd.xml"))
                                 : folder.filePath(QStringLiteral("no such folder/odd.xml"));
        if (folderExists) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old results");
        }
        QCOMPARE(QString::fromStdString(run(s, path, boxes)), error);
        QVERIFY(!s.connection.Connected());
        if (!error.isEmpty()) {
            QVERIFY(boxes.shown.empty());
            QCOMPARE(fileBytes(path),
                     folderExists ? QByteArray("old results") : QByteArray("<missing>"));
        } else {
            QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
            if (withRow)
                QCOMPARE(fileBytes(path),
                         QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin>\r\n"
                                    "  <base_shtr cnt=\"\" shtr=\"\" sernum=\"\" nomename=\"\" "
                                    "nomename_s=\"\"/>\r\n</tovrin>\r\n"));
            else
                QCOMPARE(fileBytes(path), QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin/>\r\n"));
        }
        QCOMPARE(QDir(folder.path())
                     .entryList(QDir::Hidden | QDir::Files)
                     .filter(QStringLiteral(".odd")),
                 QStringList());
    }

    // A results table in utf8mb4 (its database stood before the station's button) is read in
    // it: characters beyond U+FFFF reach the file; a latin1 one reads as it always did.
    void tableReadInItsOwnCharacterSet() {
        for (const char* charset : {"utf8mb4", "latin1"}) {
            const std::string db = server_->freshDatabase();
            const bool wide = std::string(charset) == "utf8mb4";
            server_->exec(db, std::string("ALTER TABLE base CONVERT TO CHARACTER SET ") + charset +
                                  "; insert into base values (null,1," +
                                  (wide ? "'Кефир 😀','К😀'" : "'Café ÿ','é'") + ",'1','2')");
            Station s(*server_, db);
            const QString path = dir_.filePath(QStringLiteral("wide.xml"));
            QCOMPARE(tovrin::exportResultsFile(s.query, path.toStdString(), "UTF-8", nullptr),
                     std::uint64_t(1));
            QCOMPARE(fileBytes(path),
                     QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin>\r\n  <base_shtr cnt=\"1\" "
                                "shtr=\"2\" sernum=\"1\" nomename=\"") +
                         (wide ? "Кефир 😀\" nomename_s=\"К😀" : "Café ÿ\" nomename_s=\"é") +
                         "\"/>\r\n</tovrin>\r\n");
        }
    }

    // A scanner's group separator (0x1D) stored through "Enter", and U+FFFE: the file holds
    // "?" for them and stays well-formed for the other system's parser.
    void unsafeCharactersKeepTheFileWellFormed() {
        server_->exec(database_,
                      "insert into base values (null,1,concat('Кефир',char(0xEFBFBE using utf8)),"
                      "'Кеф',concat('12',char(29),'04'),concat('4607',char(29),'001234567'))");
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("unsafe.xml"));
        QCOMPARE(run(s, path, boxes), std::string());
        const QByteArray got = fileBytes(path);
        QCOMPARE(got, "<?xml version=\"1.0\"?>\r\n<tovrin>\r\n"
                      "  <base_shtr cnt=\"1\" shtr=\"4607?001234567\" sernum=\"12?04\" "
                      "nomename=\"Кефир?\" nomename_s=\"Кеф\"/>\r\n</tovrin>\r\n");
        QXmlStreamReader xml(got);
        int elements = 0;
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement)
                ++elements;
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(elements, 2);
    }

    // With an application running, the export works on a thread of its own: the window's
    // events go on meanwhile, the progress counts the rows, and the box comes afterwards on
    // the calling thread, once the work cycle has ended.
    void runsBesideTheEventLoop() {
        server_->exec(database_,
                      "insert into base (cnt,nomename,nomename_s,sernum,shtr) "
                      "select seq, concat('Товар ', seq), 'Т', seq, seq from seq_1_to_100000");
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, *server_, database_);
        // The rows stop about 1 MB into the answer until a tick has tried the connection.
        tovrin::test::FaultServer::Fault hold;
        hold.prefix = tovrin::db::sql::kExport;
        hold.afterAnswerBytes = 1 << 20;
        hold.freezeMs = 0;
        proxy->arm(hold);
        struct ThreadBoxes : CycleBoxes {
            using CycleBoxes::CycleBoxes;
            bool answer(tovrin::BoxKind kind, const std::string& text) override {
                onCallingThread =
                    QThread::currentThread() == QCoreApplication::instance()->thread();
                return CycleBoxes::answer(kind, text);
            }
            bool onCallingThread = false;
        } boxes(s.connection);
        tovrin::Progress progress;
        progress.setTotal(100000);
        int ticks = 0;
        std::string busy;
        std::uint64_t doneWhileHeld = 0;
        QTimer timer;
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            // A tick that wants the connection while the rows arrive (the barcode timer's
            // lookup) is turned away and leaves the export alone.
            if (busy.empty() && proxy->fired()) {
                doneWhileHeld = progress.done();
                try {
                    tovrin::db::WorkCycle other(s.query);
                    busy = "<a second cycle ran>";
                } catch (const tovrin::Error& e) {
                    busy = e.what();
                }
                proxy->thaw();
            }
        });
        timer.start();
        tovrin::OutFile = dir_.filePath(QStringLiteral("background.xml")).toStdString();
        tovrin::exportResults(s.query, kCodePage, &progress);
        timer.stop();
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        QVERIFY(boxes.onCallingThread);
        QVERIFY(!boxes.anyInsideCycle());
        QVERIFY2(ticks > 0, "no event was handled while the export ran");
        QCOMPARE(busy, std::string("MySQL50Connection2 : Connection is busy"));
        QVERIFY2(doneWhileHeld < 100000, std::to_string(doneWhileHeld).c_str());
        QCOMPARE(progress.done(), std::uint64_t(100000));
        QCOMPARE(progress.total(), std::uint64_t(100000));
        QCOMPARE(fileBytes(QString::fromStdString(tovrin::OutFile)).count("<base_shtr "), 100000);
        // The connection is left as it was set for the other operations.
        QCOMPARE(s.connection.CharacterSet, std::string());
        QCOMPARE(s.connection.ReadTimeout, tovrin::db::kStatementTimeout);
    }

    // The core shows no box and tells the number of rows.
    void coreShowsNoBox() {
        server_->exec(database_, "insert into base (cnt,nomename,nomename_s,sernum,shtr) "
                                 "select seq, 'a', 'b', 'c', 'd' from seq_1_to_3");
        Station s(*server_, database_);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("core.xml"));
        QCOMPARE(tovrin::exportResultsFile(s.query, path.toStdString(), kCodePage),
                 std::uint64_t(3));
        QVERIFY(boxes.shown.empty());
        QVERIFY(!s.connection.Connected());
        QCOMPARE(fileBytes(path).count("<base_shtr "), 3);
    }

    // A server that freezes while the rows flow: the export ends with its error once no row
    // has come for the statement bound (not the long bound its statement may wait before the
    // first row), and the old file stays.
    void frozenMidTransferEndsAtTheBound() {
        server_->exec(database_, "insert into base (cnt,nomename,nomename_s,sernum,shtr) "
                                 "select seq, concat('Товар ', seq), 'Т', seq, 4600000000000 + seq "
                                 "from seq_1_to_300000");
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, {.read = 2}, *server_, database_);
        const QString path = dir_.filePath(QStringLiteral("frozen.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old results");
        old.close();
        tovrin::Progress progress;
        // Frozen about 1 MB into the answer's 12 MB, for good.
        tovrin::test::FaultServer::Fault freeze;
        freeze.prefix = tovrin::db::sql::kExport;
        freeze.afterAnswerBytes = 1 << 20;
        freeze.freezeMs = 0;
        proxy->arm(freeze);
        std::string error;
        try {
            tovrin::exportResultsFile(s.query, path.toStdString(), kCodePage, &progress);
        } catch (const tovrin::Error& e) {
            error = e.what();
        }
        QVERIFY(proxy->fired());
        const auto ms = proxy->msSinceFired();
        qInfo("from the freeze to the error: %lld ms, %llu rows read", static_cast<long long>(ms),
              static_cast<unsigned long long>(progress.done()));
        proxy->resume();
        QCOMPARE(error, std::string("MySQL50Connection2 : Error executing query: Lost connection "
                                    "to server during query"));
        // The read bound is 2 s: 4 s beyond it are the margin a busy two-core machine keeps, far
        // below the long bound (600 s) that must not apply once rows flow.
        QVERIFY2(ms >= 1500 && ms < 6000, std::to_string(ms).c_str());
        QVERIFY(progress.done() < 300000);
        QVERIFY(!s.connection.Connected());
        QCOMPARE(fileBytes(path), QByteArray("old results"));
        QCOMPARE(s.connection.ReadTimeout, 2u);
    }

    // The export's statement gets no first row. Where only its answer is withheld, the server,
    // asked after the read bound, says the statement is over; where the whole server froze it
    // does not answer within the connect bound. Either way the export ends then with its error
    // and the old file stays. Bounds of 2 s and 1 s; the margin of 5 s is what a busy two-core
    // machine keeps.
    void noFirstRowEndsAtTheBound_data() {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("answer withheld") << false;
        QTest::newRow("server frozen") << true;
    }
    void noFirstRowEndsAtTheBound() {
        QFETCH(bool, frozen);
        server_->exec(database_, "insert into base values (null,1,'n','s','1','4600000000017')");
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        Proxied<Station> s(*proxy, {.connect = 1, .read = 2}, *server_, database_);
        const QString path = dir_.filePath(QStringLiteral("no-first-row.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old results");
        old.close();
        tovrin::test::FaultServer::Fault f;
        f.prefix = "select * from base";
        if (frozen)
            f.freezeMs = 0;
        else
            f.withholdAnswers = true;
        proxy->arm(f);
        std::string error;
        try {
            tovrin::exportResultsFile(s.query, path.toStdString(), kCodePage, nullptr);
        } catch (const tovrin::Error& e) {
            error = e.what();
        }
        const auto ms = proxy->msSinceFired();
        qInfo("from the statement to the error: %lld ms", static_cast<long long>(ms));
        QVERIFY(proxy->fired());
        proxy->resume();
        QCOMPARE(error, std::string("MySQL50Connection2 : Error executing query: Lost connection "
                                    "to server during query"));
        const long long floor = frozen ? 3000 : 2000;
        QVERIFY2(ms >= floor - 50 && ms < floor + 5000, std::to_string(ms).c_str());
        QVERIFY(!s.connection.Connected());
        QCOMPARE(fileBytes(path), QByteArray("old results"));
        QCOMPARE(s.connection.ReadTimeout, 2u);
    }

    // The export's statement waits behind another session's lock on the table, the read
    // bound 2 s: the server says at each bound that it still runs, and the file is written.
    // The lock is held until the server has said so twice.
    void statementAtWorkIsWaitedFor() {
        server_->exec(database_, "insert into base values (null,1,'n','s','1','4600000000017')");
        auto proxy = tovrin::test::FaultServer::proxy(server_->host(), server_->port());
        // The server's answer whether the statement still runs (a connection, its login and
        // one statement: milliseconds here) must come within the connect bound: 10 s is a
        // margin of a hundred times, which a busy two-core machine keeps.
        Proxied<Station> s(*proxy, {.connect = 10, .read = 2}, *server_, database_);
        const QString path = dir_.filePath(QStringLiteral("waited.xml"));
        std::uint64_t written = 0;
        QElapsedTimer timer;
        QVERIFY(server_->holdUntilAsked(
            database_, "LOCK TABLES base WRITE", {}, server_->user(), 2, [&] {
                timer.start();
                written =
                    tovrin::exportResultsFile(s.query, path.toStdString(), kCodePage, nullptr);
            }));
        QCOMPARE(written, std::uint64_t(1));
        qInfo("the export took %lld ms", static_cast<long long>(timer.elapsed()));
        QVERIFY2(timer.elapsed() >= 4000, std::to_string(timer.elapsed()).c_str());
        QCOMPARE(fileBytes(path).count("<base_shtr "), 1);
    }

    // The server refuses the query: its error reaches the caller and the old file stays.
    void serverErrorKeepsOldFile() {
        const std::string bare = server_->freshDatabase(false);
        Station s(*server_, bare);
        CycleBoxes boxes(s.connection);
        const QString path = dir_.filePath(QStringLiteral("kept.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old results");
        old.close();
        const std::string error = run(s, path, boxes);
        QVERIFY2(error.rfind("MySQL50Connection2 : ", 0) == 0 &&
                     error.find("base") != std::string::npos,
                 error.c_str());
        QVERIFY(boxes.shown.empty());
        QCOMPARE(fileBytes(path), QByteArray("old results"));
        QCOMPARE(
            QDir(dir_.path()).entryList({QStringLiteral(".kept*")}, QDir::Hidden | QDir::Files),
            QStringList());
    }
};

QTEST_GUILESS_MAIN(ExportTest)

#include "test_export.moc"
