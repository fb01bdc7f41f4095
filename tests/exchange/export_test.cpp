// The results export against the real server: the bytes from real rows, and what stays when
// it fails.
#include "common/error.h"
#include "db/connection.h"
#include "exchange/export.h"
#include "globals/globals.h"
#include "tests/exchange/exchange_tests.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/test_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using tovrin::test::TestServer;

namespace {

const std::string kCodePage = "CP1251";
const char* const kExported = "Данные успешно выгружены!";

struct Station {
    tovrin::db::Connection connection{"MySQL50Connection2"};
    tovrin::db::Transaction transaction{"SQLTransaction2", connection};
    tovrin::db::Query query{"SQLQuery2", connection, transaction};
    Station(const TestServer& server, const std::string& database) {
        connection.HostName = server.host();
        connection.UserName = server.user();
        connection.Password = server.password();
        connection.DatabaseName = database;
    }
};

QByteArray contents(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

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
            tovrin::exportResults(s.connection, s.transaction, s.query, kCodePage);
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
        QByteArray got = contents(path);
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
        QCOMPARE(contents(path), QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin/>\r\n"));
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
        QList<QByteArray> lines = contents(path).split('\n');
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
        QCOMPARE(contents(good), QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin/>\r\n"));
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
        {
            tovrin::test::FileSizeLimit limit(64 * 1024);
            QVERIFY(limit.ok());
            error = run(s, path, boxes);
        }

        QCOMPARE(error, std::string("Stream write error"));
        QVERIFY(boxes.shown.empty());
        QVERIFY(!s.connection.Connected());
        QCOMPARE(contents(path), QByteArray("old results"));
        QCOMPARE(
            QDir(dir_.path()).entryList({QStringLiteral(".limited*")}, QDir::Hidden | QDir::Files),
            QStringList());

        QCOMPARE(run(s, path, boxes), std::string());
        QCOMPARE(boxes.texts(), std::vector<std::string>{kExported});
        QCOMPARE(contents(path).count("<base_shtr "), 20000);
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
        QCOMPARE(contents(path), QByteArray("old results"));
        QCOMPARE(
            QDir(dir_.path()).entryList({QStringLiteral(".kept*")}, QDir::Hidden | QDir::Files),
            QStringList());
    }
};

int runExportTests(int argc, char** argv) {
    ExportTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "export_test.moc"
