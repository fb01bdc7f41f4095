// The results file writer: exact bytes, and the old file kept whenever writing fails. The
// cases of rows and characters lie in tests/exchange/data/writer/<group>/<case>/ (rows.txt,
// expected.xml, code-page.txt when not CP1251; see tests/exchange/fixture_cases.h).
#include "common/error.h"
#include "exchange/results_writer.h"
#include "tests/exchange/exchange_tests.h"
#include "tests/exchange/fixture_cases.h"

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
namespace cases = tovrin::test::cases;
using tovrin::test::bytesOf;
using tovrin::test::fileBytes;

namespace {

const std::string kCodePage = "CP1251";
const QByteArray kDeclaration = "<?xml version=\"1.0\"?>\r\n";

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
        return fileBytes(path);
    }

    // Only the results files the test made lie in the folder: no temporary file is left.
    QStringList strayFiles(const QString& folder, const QStringList& expected) {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot);
        for (const QString& e : expected)
            names.removeAll(e);
        return names;
    }

    // Every case of a group: the rows of rows.txt written on the code page of code-page.txt
    // (CP1251 without one) give expected.xml byte for byte.
    void compareWithCase() {
        QFETCH(QString, dir);
        const auto rows = bytesOf(dir + "/rows.txt");
        const auto expected = bytesOf(dir + "/expected.xml");
        QVERIFY2(rows && expected, "the case needs rows.txt and expected.xml");
        const std::string codePage = bytesOf(dir + "/code-page.txt")
                                         .value_or(kCodePage.c_str() + QByteArray("\n"))
                                         .trimmed()
                                         .toStdString();
        const QString path = pathOf("case.xml");
        tovrin::writeResultsFile(path.toStdString(), cases::rowsOf(*rows), codePage);
        // As text, which a failure prints as it reads (bytes that are not UTF-8 escaped).
        QCOMPARE(fileBytes(path).toStdString(), expected->toStdString());
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // The example of a row, and the table without rows.
    void documents_data() { cases::addRows("writer", "documents"); }
    void documents() { compareWithCase(); }

    // One row each: null and negative counts, empty texts, escaping, Cyrillic, bad UTF-8.
    void rows_data() { cases::addRows("writer", "rows"); }
    void rows() { compareWithCase(); }

    // The file stays well-formed XML: what XML 1.0 cannot carry, even as a reference, is
    // written as "?"; everything else as it is. On both kinds of code page; on a UTF-8 code
    // page the text is not converted, and the same rule holds for what the conversion would
    // otherwise have changed.
    void charactersXmlCannotCarry_data() { cases::addRows("writer", "xml-characters"); }
    void charactersXmlCannotCarry() { compareWithCase(); }

    void characterOutsideCodePage() {
        QByteArray got = write({{"1", "1", "2", "Чай 茶", "4"}});
        QVERIFY2(!got.contains("茶"), got.constData());
        QVERIFY2(got.contains("nomename=\"Чай "), got.constData());
        // The substitute is one or more characters of the code page, never nothing.
        QVERIFY(!got.contains("nomename=\"Чай \""));
    }

    void manyRows() {
        std::vector<ResultRow> rows;
        rows.reserve(25);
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
        QCOMPARE(fileBytes(path), kDeclaration + "<tovrin/>\r\n");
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
        QCOMPARE(fileBytes(path), old);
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
            tovrin::test::FileSizeLimit limit(rlim_t{64} * 1024);
            QVERIFY(limit.ok());
            try {
                tovrin::writeResultsFile(path.toStdString(), rows, kCodePage);
            } catch (const Error& e) {
                message = QString::fromStdString(e.what());
            }
        }

        QCOMPARE(message, QStringLiteral("Stream write error"));
        QCOMPARE(fileBytes(path), old);
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // A file size limit below the file's size: the write fails like a full disk, and the
    // station is not ended by SIGXFSZ (the child starts from the signal as a process starts
    // with it, and ignores it as the station's start does).
    void fileSizeLimitIsAWriteError() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        const QByteArray old = "old results\r\n";
        put(path, old);
        pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_DFL);
            tovrin::ignoreFileSizeSignal();
            struct rlimit small {};
            ::getrlimit(RLIMIT_FSIZE, &small);
            small.rlim_cur = rlim_t{64} * 1024;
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
        QCOMPARE(fileBytes(path), old);
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }

    // A results path that is a link another account planted in a shared exchange folder (a
    // sticky folder others may write): the export refuses it and the file the link names, a
    // file of the operator's, keeps its content; the operator's own link is followed.
    void plantedLinkInSharedFolderNotFollowed() {
        if (::geteuid() != 0)
            QSKIP("a link of another account can only be made as root (lchown)");
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir("shared"));
        const QString shared = folder.filePath("shared");
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        const QString mine = folder.filePath("private.txt");
        put(mine, "the operator's own file");
        QCOMPARE(::chmod(QFile::encodeName(mine).constData(), 0600), 0);
        const QString link = shared + "/out.xml";
        QVERIFY(QFile::link(mine, link));
        const std::vector<ResultRow> rows{{"1", "4607001234567", "1204", "Кефир", "Кеф"}};
        QCOMPARE(::lchown(QFile::encodeName(link).constData(), 4242, gid_t(-1)), 0);
        QString message;
        try {
            tovrin::writeResultsFile(link.toStdString(), rows, kCodePage);
        } catch (const Error& e) {
            message = QString::fromStdString(e.what());
        }
        QCOMPARE(message, "Unable to create file \"" + link + "\"");
        QCOMPARE(fileBytes(mine), QByteArray("the operator's own file"));
        // The same link made the operator's own is followed as before.
        QCOMPARE(::lchown(QFile::encodeName(link).constData(), 0, gid_t(-1)), 0);
        tovrin::writeResultsFile(link.toStdString(), rows, kCodePage);
        QVERIFY(fileBytes(mine).contains("<base_shtr cnt=\"1\""));
        QVERIFY(QFileInfo(link).isSymLink());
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
        QCOMPARE(fileBytes(path), old);

        tovrin::writeResultsFile(path.toStdString(), {}, kCodePage);
        QCOMPARE(fileBytes(path), kDeclaration + "<tovrin/>\r\n");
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
        QVERIFY(fileBytes(path).contains("second"));
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}).size(), 1);
        first.commit();
        QCOMPARE(fileBytes(path), kDeclaration + "<tovrin>\r\n" +
                                      line("1", "2", "3", "first", "5") + "</tovrin>\r\n");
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
        QCOMPARE(fileBytes(b), fileBytes(a));
    }

    void abandonedWriterLeavesNothing() {
        QTemporaryDir folder;
        QString path = folder.filePath(QStringLiteral("out.xml"));
        put(path, "old");
        {
            tovrin::ResultsFileWriter w(path.toStdString(), kCodePage);
            w.addRow("1", "2", "3", "4", "5");
        }
        QCOMPARE(fileBytes(path), QByteArray("old"));
        QCOMPARE(strayFiles(folder.path(), {QStringLiteral("out.xml")}), QStringList());
    }
};

QTEST_GUILESS_MAIN(WriterTest)

#include "test_writer.moc"
