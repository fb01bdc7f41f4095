// The results file writer: exact bytes, and the old file kept whenever writing fails.
#include "common/error.h"
#include "exchange/results_writer.h"
#include "tests/exchange/exchange_tests.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tovrin::Error;
using tovrin::ResultRow;

namespace {

const std::string kCodePage = "CP1251";
const QByteArray kDeclaration = "<?xml version=\"1.0\"?>\r\n";

QByteArray contents(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write a fixture");
}

QByteArray line(const QByteArray& cnt, const QByteArray& shtr, const QByteArray& sernum,
                const QByteArray& nomename, const QByteArray& nomename_s) {
    return "  <base_shtr cnt=\"" + cnt + "\" shtr=\"" + shtr + "\" sernum=\"" + sernum +
           "\" nomename=\"" + nomename + "\" nomename_s=\"" + nomename_s + "\"/>\r\n";
}

} // namespace

class WriterTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString pathOf(const char* name) { return dir_.filePath(QLatin1String(name)); }

    QByteArray write(const std::vector<ResultRow>& rows, const char* name = "out.xml") {
        QString path = pathOf(name);
        tovrin::writeResultsFile(path.toStdString(), rows, kCodePage);
        return contents(path);
    }

    // Only the results files the test made lie in the folder: no temporary file is left.
    QStringList strayFiles(const QString& folder, const QStringList& expected) {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot);
        for (const QString& e : expected)
            names.removeAll(e);
        return names;
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void example() {
        QByteArray got = write({{"2", "4607001234567", "1204", "Кефир", "Кеф"}});
        QCOMPARE(got, kDeclaration + "<tovrin>\r\n" +
                          "  <base_shtr cnt=\"2\" shtr=\"4607001234567\" sernum=\"1204\" "
                          "nomename=\"Кефир\" nomename_s=\"Кеф\"/>\r\n" +
                          "</tovrin>\r\n");
    }

    void emptyTable() {
        QCOMPARE(write({}), QByteArray("<?xml version=\"1.0\"?>\r\n<tovrin/>\r\n"));
    }

    void rows_data() {
        QTest::addColumn<ResultRow>("row");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("null cnt") << ResultRow{std::nullopt, "1", "2", "3", "4"}
                                  << line("", "1", "2", "3", "4");
        QTest::newRow("negative cnt")
            << ResultRow{"-15", "1", "2", "3", "4"} << line("-15", "1", "2", "3", "4");
        QTest::newRow("empty texts") << ResultRow{"0", "", "", "", ""} << line("0", "", "", "", "");
        QTest::newRow("escaping table")
            << ResultRow{"1", "a&b", "<x>", "\"q\" 'a'", "t\tl\nc\r."}
            << line("1", "a&amp;b", "&lt;x>", "&quot;q&quot; 'a'", "t&#x9;l&#xA;c&#xD;.");
        QTest::newRow("name with every special character")
            << ResultRow{"1", "1", "2", "Ооо \"Рога & копыта\" <1> 'М'", "4"}
            << line("1", "1", "2", "Ооо &quot;Рога &amp; копыта&quot; &lt;1> 'М'", "4");
        QTest::newRow("cyrillic passes unchanged")
            << ResultRow{"1", "1", "Ёё", "Съешь же ещё этих мягких булок", "Чай"}
            << line("1", "1", "Ёё", "Съешь же ещё этих мягких булок", "Чай");
        QTest::newRow("combining mark joined")
            << ResultRow{"1", "1", "2", "е\xCC\x88ж", "4"} << line("1", "1", "2", "ёж", "4");
        QTest::newRow("malformed utf-8 becomes ?") << ResultRow{"1", "1", "2",
                                                                "a\xFF"
                                                                "b",
                                                                "4"}
                                                   << line("1", "1", "2", "a?b", "4");
    }

    void rows() {
        QFETCH(ResultRow, row);
        QFETCH(QByteArray, expected);
        QCOMPARE(write({row}), kDeclaration + "<tovrin>\r\n" + expected + "</tovrin>\r\n");
    }

    // The file stays well-formed XML: what XML 1.0 cannot carry, even as a reference, is
    // written as "?"; everything else as it is. On both kinds of code page.
    void charactersXmlCannotCarry_data() {
        QTest::addColumn<QString>("codePage");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");
        for (const char* cp : {"CP1251", "UTF-8"}) {
            auto row = [&](const char* tag, const QByteArray& value, const QByteArray& expected) {
                QTest::addRow("%s, %s", cp, tag) << QString::fromLatin1(cp) << value << expected;
            };
            row("group separator from a scanner",
                "4607\x1D"
                "001234567",
                "4607?001234567");
            row("every other control character",
                QByteArray("a\x00\x01\x08\x0B\x0C\x0E\x1F"
                           "b",
                           9),
                "a???????b");
            row("tab, line feed, carriage return kept as references", "\t\n\r", "&#x9;&#xA;&#xD;");
            row("U+FFFE and U+FFFF", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", "x?y?z");
            row("delete stands", "\x7F", "\x7F");
            row("escapes beside a control", "&\x1D<\"", "&amp;?&lt;&quot;");
            row("long value with one control", QByteArray(40, 'a') + "\x1D" + QByteArray(40, 'b'),
                QByteArray(40, 'a') + "?" + QByteArray(40, 'b'));
            row("cyrillic beside a control", "Кефир\x1DКеф", "Кефир?Кеф");
        }
        // On a UTF-8 code page the text is not converted: the same rule holds for what the
        // conversion would otherwise have changed.
        QTest::newRow("UTF-8, U+FFFD and U+FDD0 stand")
            << "UTF-8" << QByteArray("\xEF\xBF\xBD\xEF\xB7\x90")
            << QByteArray("\xEF\xBF\xBD\xEF\xB7\x90");
        QTest::newRow("UTF-8, characters beyond the BMP stand")
            << "UTF-8" << QByteArray("\xF0\x9F\x98\x80") << QByteArray("\xF0\x9F\x98\x80");
        QTest::newRow("UTF-8, bytes that are not UTF-8") << "UTF-8"
                                                         << QByteArray("a\xFF"
                                                                       "b\xC3(\xED\xA0\x80\xE2\x82")
                                                         << QByteArray("a?b?(??");
        QTest::newRow("UTF-8, cyrillic and symbols stand")
            << "UTF-8" << QByteArray("Молоко «Домик» №5 — 3,2%")
            << QByteArray("Молоко «Домик» №5 — 3,2%");
    }

    void charactersXmlCannotCarry() {
        QFETCH(QString, codePage);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);
        const std::string v = value.toStdString();
        const QString path = pathOf("xmlchars.xml");
        tovrin::writeResultsFile(path.toStdString(), {{v, v, v, v, v}}, codePage.toStdString());
        QCOMPARE(contents(path), kDeclaration + "<tovrin>\r\n" +
                                     line(expected, expected, expected, expected, expected) +
                                     "</tovrin>\r\n");
    }

    void characterOutsideCodePage() {
        QByteArray got = write({{"1", "1", "2", "Чай 茶", "4"}});
        QVERIFY2(!got.contains("茶"), got.constData());
        QVERIFY2(got.contains("nomename=\"Чай "), got.constData());
        // The substitute is one or more characters of the code page, never nothing.
        QVERIFY(!got.contains("nomename=\"Чай \""));
    }

    void manyRows() {
        std::vector<ResultRow> rows;
        for (int i = 0; i < 25; ++i)
            rows.push_back({std::to_string(i), "46070012345" + std::to_string(10 + i), "s",
                            "Товар " + std::to_string(i), "T"});
        QByteArray got = write(rows);
        QList<QByteArray> lines = got.split('\n');
        QCOMPARE(lines.size(), 25 + 3 + 1); // declaration, root, rows, end tag, nothing after
        QVERIFY(lines.last().isEmpty());
        for (int i = 0; i < 25; ++i)
            QCOMPARE(lines[2 + i] + "\n",
                     line(QByteArray::number(i), "46070012345" + QByteArray::number(10 + i), "s",
                          "Товар " + QByteArray::number(i), "T"));
        QCOMPARE(got.count("\r\n"), got.count("\n"));
    }

    void longerFileReplaced() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        put(path, QByteArray(100000, 'z'));
        tovrin::writeResultsFile(path.toStdString(), {}, kCodePage);
        QCOMPARE(contents(path), kDeclaration + "<tovrin/>\r\n");
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    void missingFolder() {
        QString path = pathOf("no such folder/out.xml");
        try {
            tovrin::writeResultsFile(path.toStdString(), {{"1", "1", "2", "3", "4"}}, kCodePage);
            QFAIL("no error");
        } catch (const Error& e) {
            QCOMPARE(QString::fromStdString(e.what()),
                     QStringLiteral("Unable to create file \"%1\"").arg(path));
        }
        QVERIFY(!QFile::exists(path));
    }

    void pathIsAFolder() {
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("out.xml")));
        QString path = folder.filePath(QStringLiteral("out.xml"));
        try {
            tovrin::writeResultsFile(path.toStdString(), {}, kCodePage);
            QFAIL("no error");
        } catch (const Error& e) {
            QCOMPARE(QString::fromStdString(e.what()),
                     QStringLiteral("Unable to create file \"%1\"").arg(path));
        }
        QCOMPARE(strayFiles(folder.path(), {}), QStringList());
    }

    // A folder the user may not write to: the error, and the old file as it was. The check
    // runs in a child without root's privileges when the tests run as root.
    void readOnlyFolder() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        const QByteArray old = "old results\r\n";
        put(path, old);
        ::chmod(QFile::encodeName(path).constData(), 0666);
        ::chmod(QFile::encodeName(folder.path()).constData(), 0555);
        const std::string expected = "Unable to create file \"" + path.toStdString() + "\"";

        auto attempt = [&]() -> bool {
            try {
                tovrin::writeResultsFile(path.toStdString(), {{"1", "1", "2", "3", "4"}},
                                         kCodePage);
                return false;
            } catch (const Error& e) {
                return e.what() == expected;
            }
        };
        bool ok;
        if (::geteuid() == 0) {
            pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(3);
                ::_exit(attempt() ? 0 : 1);
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QVERIFY2(WEXITSTATUS(status) != 3, "cannot drop privileges");
            ok = WEXITSTATUS(status) == 0;
        } else {
            ok = attempt();
        }
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        QVERIFY2(ok, "no error, or another text");
        QCOMPARE(contents(path), old);
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // A write that fails half way (the disk is full): a write error, the old file as it was,
    // no temporary file left. A file size limit makes the writes fail as a full disk would.
    void failedWriteKeepsOldFile() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        const QByteArray old = "old results\r\n";
        put(path, old);
        std::vector<ResultRow> rows(100000,
                                    ResultRow{"1", "4607001234567", "1204", "Кефир", "Кеф"});

        QString message;
        {
            tovrin::test::FileSizeLimit limit(64 * 1024);
            QVERIFY(limit.ok());
            try {
                tovrin::writeResultsFile(path.toStdString(), rows, kCodePage);
            } catch (const Error& e) {
                message = QString::fromStdString(e.what());
            }
        }

        QCOMPARE(message, QStringLiteral("Stream write error"));
        QCOMPARE(contents(path), old);
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // A file size limit below the file's size: the write fails like a full disk, and the
    // station is not ended by SIGXFSZ (the child leaves the signal as a process starts with
    // it).
    void fileSizeLimitIsAWriteError() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        const QByteArray old = "old results\r\n";
        put(path, old);
        pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_DFL);
            struct rlimit small {};
            ::getrlimit(RLIMIT_FSIZE, &small);
            small.rlim_cur = 64 * 1024;
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
                ::_exit(3);
            std::vector<ResultRow> rows(100000,
                                        ResultRow{"1", "4607001234567", "1204", "Кефир", "Кеф"});
            try {
                tovrin::writeResultsFile(path.toStdString(), rows, kCodePage);
            } catch (const Error& e) {
                ::_exit(std::string(e.what()) == "Stream write error" ? 0 : 1);
            }
            ::_exit(2);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(!WIFSIGNALED(status),
                 qPrintable(QStringLiteral("ended by signal %1")
                                .arg(WIFSIGNALED(status) ? WTERMSIG(status) : 0)));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(contents(path), old);
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // A writer killed half-way leaves its temporary file; the next writer of the same results
    // file removes it.
    void killedWritersTemporaryRemovedByTheNext() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        const QByteArray old = "old results\r\n";
        put(path, old);
        int ready[2];
        QVERIFY(::pipe(ready) == 0);
        pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            tovrin::ResultsFileWriter w(path.toStdString(), kCodePage);
            for (int i = 0; i < 50000; ++i) // several megabytes: some of it is in the file
                w.addRow("1", "4607001234567", "1204", "Кефир", "Кеф");
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        QCOMPARE(::read(ready[0], &c, 1), ssize_t(1));
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));

        const QStringList left = strayFiles(folder.path(), {QStringLiteral("out.xml")});
        QCOMPARE(left.size(), 1);
        QVERIFY2(left[0].startsWith(QStringLiteral(".out.xml.")), qPrintable(left[0]));
        QVERIFY(QFileInfo(folder.filePath(left[0])).size() > 0);
        QCOMPARE(contents(path), old);

        tovrin::writeResultsFile(path.toStdString(), {}, kCodePage);
        QCOMPARE(contents(path), kDeclaration + "<tovrin/>\r\n");
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // Only the stale temporary files of this results file go: not those being written (held
    // locked), not other files that merely look alike.
    void onlyStaleTemporariesRemoved() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        const QStringList kept = {
            QStringLiteral(".out.xml.Ab1"),    QStringLiteral(".out.xml.Ab12345"),
            QStringLiteral("out.xml.Ab1234"),  QStringLiteral(".other.xml.Ab1234"),
            QStringLiteral(".out.xml.Ab-234"), QStringLiteral(".out.xml"),
            QStringLiteral(".out.xmlxAb1234"), QStringLiteral("..out.xml.Ab1234")};
        for (const QString& name : kept)
            put(folder.filePath(name), "keep");
        put(folder.filePath(QStringLiteral(".out.xml.Stale1")), "stale");
        put(folder.filePath(QStringLiteral(".out.xml.z9Z9z9")), "stale");
        const QString busy = folder.filePath(QStringLiteral(".out.xml.Busy00"));
        put(busy, "being written");
        const int held = ::open(QFile::encodeName(busy).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral(".out.xml.Folder")));

        tovrin::writeResultsFile(path.toStdString(), {}, kCodePage);
        ::close(held);

        QStringList expected = kept;
        expected << QStringLiteral("out.xml") << QStringLiteral(".out.xml.Busy00");
        QCOMPARE(strayFiles(folder.path(), expected), QStringList());
        for (const QString& name : expected)
            QVERIFY2(QFile::exists(folder.filePath(name)), qPrintable(name));
        QVERIFY(QFileInfo(folder.filePath(QStringLiteral(".out.xml.Folder"))).isDir());
    }

    // Two writers of one results file: the later one never takes the earlier one's temporary
    // file away, and each commit puts a complete file in place.
    void liveWriterKeepsItsTemporary() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        tovrin::ResultsFileWriter first(path.toStdString(), kCodePage);
        first.addRow("1", "2", "3", "first", "5");
        tovrin::writeResultsFile(path.toStdString(), {{"7", "8", "9", "second", "0"}}, kCodePage);
        QVERIFY(contents(path).contains("second"));
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}).size(), 1);
        first.commit();
        QCOMPARE(contents(path), kDeclaration + "<tovrin>\r\n" + line("1", "2", "3", "first", "5") +
                                     "</tovrin>\r\n");
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // A new results file gets the mode the umask gives; a replaced one keeps its own.
    void fileModes() {
        QTemporaryDir folder;
        QString fresh = folder.filePath(QStringLiteral("fresh.xml"));
        QString kept = folder.filePath(QStringLiteral("kept.xml"));
        put(kept, "old");
        QVERIFY(::chmod(QFile::encodeName(kept).constData(), 0640) == 0);
        const mode_t mask = ::umask(022);
        tovrin::writeResultsFile(fresh.toStdString(), {}, kCodePage);
        tovrin::writeResultsFile(kept.toStdString(), {}, kCodePage);
        ::umask(mask);
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(fresh).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0644));
        QVERIFY(::stat(QFile::encodeName(kept).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
    }

    void streamedRowsMatchOneCall() {
        QString a = pathOf("a.xml"), b = pathOf("b.xml");
        std::vector<ResultRow> rows = {{"3", "1", "2", "Имя", "И"},
                                       {std::nullopt, "5", "6", "7", "8"}};
        tovrin::writeResultsFile(a.toStdString(), rows, kCodePage);
        {
            tovrin::ResultsFileWriter w(b.toStdString(), kCodePage);
            w.addRow("3", "1", "2", "Имя", "И");
            w.addRow({}, "5", "6", "7", "8");
            // Nothing reaches the results file before the commit.
            QVERIFY(!QFile::exists(b));
            w.commit();
        }
        QCOMPARE(contents(b), contents(a));
    }

    void abandonedWriterLeavesNothing() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        put(path, "old");
        {
            tovrin::ResultsFileWriter w(path.toStdString(), kCodePage);
            w.addRow("1", "2", "3", "4", "5");
        }
        QCOMPARE(contents(path), QByteArray("old"));
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }
};

QTEST_GUILESS_MAIN(WriterTest)

#include "writer_test.moc"
