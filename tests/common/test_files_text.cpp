// The POSIX file helpers (descriptor holder, whole reads and writes, file replacement) and the
// text helpers (ASCII letter case, UTF-8 decoding).
#include "common/ascii.h"
#include "common/error.h"
#include "common/posix_file.h"
#include "common/utf8.h"
#include "tests/helpers/file_checks.h"
#include "tests/helpers/file_size_limit.h"
#include "tests/helpers/ordinary_account.h"
#include "tests/helpers/qtest_printers.h"
#include "tests/helpers/test_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace tovrin;
using tovrin::test::entriesOf;
using tovrin::test::errorOf;
using tovrin::test::fileBytes;
using tovrin::test::modeOf;

namespace {

std::atomic<int> signalsSeen{0};
void countSignal(int) {
    signalsSeen.fetch_add(1);
}

// While it lives, SIGUSR1 is handled without SA_RESTART: a read or write blocked when it
// arrives returns early (EINTR, or a short count), as a handler of the program's may cause.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = countSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ok_ = sigaction(SIGUSR1, &sa, &saved_) == 0;
        signalsSeen = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;
    bool ok() const { return ok_; }

private:
    struct sigaction saved_ {};
    bool ok_ = false;
};

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until thread `tid` of this process sleeps in the system call `call` (SYS_read,
// SYS_write) on `fd` (the kernel tells through /proc), so that a signal sent now interrupts
// it; false if it never does.
bool waitBlockedIn(pid_t tid, long call, int fd) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    char expected[64];
    std::snprintf(expected, sizeof expected, "%ld 0x%x ", call, unsigned(fd));
    // Only a failure waits this long.
    for (int i = 0; i < 20000; ++i) {
        std::ifstream f(path);
        std::string line;
        std::getline(f, line);
        if (line.starts_with(expected))
            return true;
        pause(1);
    }
    return false;
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

void putFile(const QString& path, const std::string& content, mode_t mode) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content.data(), qint64(content.size()));
    f.close();
    QCOMPARE(chmod(QFile::encodeName(path).constData(), mode), 0);
}

class Umask {
public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t saved_;
};

} // namespace

class TestFilesText : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    QString path(const char* name) const { return dir_->filePath(QLatin1String(name)); }
    static std::string str(const QString& s) { return QFile::encodeName(s).toStdString(); }

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    void cleanup() {
        // A test may have taken the folder's permissions away.
        chmod(QFile::encodeName(dir_->path()).constData(), 0700);
        dir_.reset();
    }

    // ---------------------------------------------------------------- descriptors

    void uniqueFdClosesWhenItGoes() {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        {
            UniqueFd a(fds[0]);
            UniqueFd b(fds[1]);
            QVERIFY(a.valid());
            QCOMPARE(a.get(), fds[0]);
        }
        QVERIFY(!isOpen(fds[0]));
        QVERIFY(!isOpen(fds[1]));
    }

    void uniqueFdMovesOwnership() {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        UniqueFd keep(fds[1]);
        UniqueFd a(fds[0]);
        UniqueFd b(std::move(a));
        // What a move leaves is the point.
        QVERIFY(!a.valid()); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        QCOMPARE(b.get(), fds[0]);
        UniqueFd c;
        c = std::move(b);
        QCOMPARE(c.get(), fds[0]);
        QVERIFY(isOpen(fds[0]));
        // Taking another descriptor closes the one held before.
        c = std::move(keep);
        QVERIFY(!isOpen(fds[0]));
        QCOMPARE(c.get(), fds[1]);
        const int raw = c.release();
        QVERIFY(!c.valid());
        QVERIFY(isOpen(raw));
        c.reset(raw);
        QVERIFY(c.close());
        QVERIFY(!c.valid());
        QVERIFY(!isOpen(raw));
    }

    // ---------------------------------------------------------------- whole reads and writes

    // A reader blocked in read() is interrupted by a signal, and the bytes come in two parts.
    void readFullGoesOnAfterSignalAndShortReads() {
        InterruptingSignal handler;
        QVERIFY(handler.ok());
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        UniqueFd in(fds[0]);
        UniqueFd out(fds[1]);
        const pthread_t reader = pthread_self();
        const pid_t readerTid = gettid();
        std::atomic<int> blocked{0};
        // Each signal lands while the reader sleeps in read(), however the threads are run.
        // Each signal is taken before the next step: a second one sent while the first is
        // still pending would merge with it.
        const auto interrupt = [&](int seen) {
            pthread_kill(reader, SIGUSR1);
            for (int i = 0; i < 10000 && signalsSeen.load() < seen; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        std::thread writer([&] {
            blocked += waitBlockedIn(readerTid, SYS_read, in.get());
            interrupt(1);
            blocked += waitBlockedIn(readerTid, SYS_read, in.get());
            (void)writeFull(out.get(), "abc", 3);
            blocked += waitBlockedIn(readerTid, SYS_read, in.get());
            interrupt(2);
            blocked += waitBlockedIn(readerTid, SYS_read, in.get());
            (void)writeFull(out.get(), "defg", 4);
        });
        char buf[7] = {};
        const ssize_t n = readBlock(in.get(), buf, sizeof buf);
        writer.join();
        QCOMPARE(blocked.load(), 4);
        QCOMPARE(n, ssize_t(7));
        QCOMPARE(std::string(buf, 7), std::string("abcdefg"));
        QCOMPARE(signalsSeen.load(), 2);
    }

    void readFullStopsAtEnd() {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        UniqueFd in(fds[0]);
        UniqueFd out(fds[1]);
        QVERIFY(writeFull(out.get(), "xy", 2));
        QVERIFY(out.close());
        char buf[8];
        QCOMPARE(readBlock(in.get(), buf, sizeof buf), ssize_t(2));
        QCOMPARE(readBlock(in.get(), buf, sizeof buf), ssize_t(0));
    }

    void readFullReportsError() {
        char buf[4];
        UniqueFd dir(open(QFile::encodeName(dir_->path()).constData(), O_RDONLY | O_DIRECTORY));
        QVERIFY(dir.valid());
        errno = 0;
        QCOMPARE(readBlock(dir.get(), buf, sizeof buf), ssize_t(-1));
        QCOMPARE(errno, EISDIR);
    }

    // Far more than a pipe holds, into a pipe whose reader takes small bites and interrupts
    // the writer meanwhile: every byte arrives, in order.
    void writeFullGoesOnAfterSignalAndShortWrites() {
        InterruptingSignal handler;
        QVERIFY(handler.ok());
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        UniqueFd in(fds[0]);
        UniqueFd out(fds[1]);
        std::string data(1 << 20, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = char('a' + (i * 7 + i / 4099) % 26);
        const pthread_t writerThread = pthread_self();
        const pid_t writerTid = gettid();
        std::string received;
        bool blocked = false;
        // Taken before the thread starts: the writer resets `out` when it is done.
        const int writing = out.get();
        std::thread reader([&] {
            // The first signal lands while the writer sleeps in write() on the full pipe.
            blocked = waitBlockedIn(writerTid, SYS_write, writing);
            pthread_kill(writerThread, SIGUSR1);
            char buf[4096];
            int bites = 0;
            for (;;) {
                if (bites++ % 16 == 0) {
                    pause(5);
                    pthread_kill(writerThread, SIGUSR1);
                }
                const ssize_t n = readBlock(in.get(), buf, sizeof buf);
                if (n <= 0)
                    break;
                received.append(buf, std::size_t(n));
            }
        });
        const bool ok = writeFull(out.get(), data.data(), data.size());
        out.reset();
        reader.join();
        QVERIFY(ok);
        QVERIFY(blocked);
        QVERIFY(signalsSeen.load() > 0);
        QCOMPARE(received.size(), data.size());
        QVERIFY(received == data);
    }

    void writeFullReportsError() {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        UniqueFd out(fds[1]);
        ::close(fds[0]);
        auto* previous = std::signal(SIGPIPE, SIG_IGN);
        errno = 0;
        const bool ok = writeFull(out.get(), "abc", 3);
        const int error = errno;
        std::signal(SIGPIPE, previous);
        QVERIFY(!ok);
        QCOMPARE(error, EPIPE);
    }

    void readToEndTakesEverything() {
        const QString p = path("big");
        std::string content(200000, 'q');
        content += "end";
        putFile(p, content, 0600);
        UniqueFd fd(open(QFile::encodeName(p).constData(), O_RDONLY));
        QVERIFY(fd.valid());
        std::string got = "kept:";
        QVERIFY(appendRest(fd.get(), got));
        QCOMPARE(got, "kept:" + content);
    }

    // ---------------------------------------------------------------- file replacement

    void replaceCreatesWithNewFileMode_data() {
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("expected");
        QTest::newRow("022") << 022 << 0644;
        QTest::newRow("077") << 077 << 0600;
        QTest::newRow("002") << 002 << 0664;
    }
    void replaceCreatesWithNewFileMode() {
        QFETCH(int, mask);
        QFETCH(int, expected);
        const QString p = path("new.txt");
        {
            Umask m{mode_t(mask)};
            QCOMPARE(errorOf([&] { replaceFileContent(str(p), "fresh"); }), std::string());
        }
        QCOMPARE(fileBytes(p), QByteArray("fresh"));
        QVERIFY(S_ISREG(modeOf(p)));
        QCOMPARE(int(modeOf(p) & 07777), expected);
        QCOMPARE(entriesOf(dir_->path()), QStringList{"new.txt"});
    }

    void replaceKeepsExistingMode_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("0640") << 0640;
        QTest::newRow("0600") << 0600;
        QTest::newRow("0666") << 0666;
    }
    void replaceKeepsExistingMode() {
        QFETCH(int, mode);
        const QString p = path("old.txt");
        putFile(p, "old content", mode_t(mode));
        {
            Umask m(077);
            QCOMPARE(errorOf([&] { replaceFileContent(str(p), "new content"); }), std::string());
        }
        QCOMPARE(fileBytes(p), QByteArray("new content"));
        QCOMPARE(int(modeOf(p) & 07777), mode);
        QCOMPARE(entriesOf(dir_->path()), QStringList{"old.txt"});
    }

    // A symbolic link stays a link; the file it names gets the content.
    void replaceWritesThroughSymlink() {
        QVERIFY(QDir(dir_->path()).mkdir("real"));
        const QString target = path("real/settings.ini");
        putFile(target, "before", 0640);
        const QString link = path("link.ini");
        QVERIFY(QFile::link(target, link));
        FileReplacement file(str(link));
        QCOMPARE(QString::fromStdString(file.target()), target);
        file.write("after");
        file.commit();
        QVERIFY(S_ISLNK(modeOf(link)));
        QCOMPARE(fileBytes(target), QByteArray("after"));
        QCOMPARE(int(modeOf(target) & 07777), 0640);
        QCOMPARE(entriesOf(dir_->path()), (QStringList{"link.ini", "real"}));
        QCOMPARE(entriesOf(path("real")), QStringList{"settings.ini"});
    }

    // A link in a folder that another account may write (a shared exchange folder, the
    // package's settings folder) is followed only when it belongs to this user or to the
    // folder's owner, as the kernel's protected_symlinks rule has it for sticky folders;
    // another's link refuses the path and the file it names keeps its content. Another
    // account's link needs root to make (lchown).
    void replaceFollowsOnlyTrustedLinksInSharedFolders_data() {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("linkOfAnother");
        QTest::addColumn<bool>("folderOfTheLinksOwner");
        QTest::addColumn<bool>("linkIsAFolder"); // the link stands for a folder on the way
        QTest::addColumn<bool>("followed");
        QTest::newRow("own link, shared folder") << 01777 << false << false << false << true;
        QTest::newRow("another's link, shared folder") << 01777 << true << false << false << false;
        QTest::newRow("another's link to a folder, shared folder")
            << 01777 << true << false << true << false;
        QTest::newRow("another's link in that account's shared folder")
            << 01777 << true << true << false << true;
        QTest::newRow("another's link, writable folder not sticky")
            << 0777 << true << false << false << false;
        QTest::newRow("another's link, sticky folder the group may write")
            << 01775 << true << false << false << false;
        QTest::newRow("another's link, folder the group may write")
            << 0770 << true << false << false << false;
        QTest::newRow("another's link, set-group-ID folder of the group (the package's)")
            << 02770 << true << false << false << false;
        QTest::newRow("another's link to a folder, folder the group may write")
            << 0770 << true << false << true << false;
        QTest::newRow("another's link in that account's folder the group may write")
            << 0770 << true << true << false << true;
        QTest::newRow("another's link, folder only this account may write")
            << 0755 << true << false << false << true;
        QTest::newRow("own link, folder the group may write")
            << 0770 << false << false << false << true;
    }
    void replaceFollowsOnlyTrustedLinksInSharedFolders() {
        QFETCH(int, folderMode);
        QFETCH(bool, linkOfAnother);
        QFETCH(bool, folderOfTheLinksOwner);
        QFETCH(bool, linkIsAFolder);
        QFETCH(bool, followed);
        if ((linkOfAnother || folderOfTheLinksOwner) && ::geteuid() != 0)
            QSKIP("a link of another account can only be made as root (lchown)");
        constexpr uid_t kAnother = 4242;
        QVERIFY(QDir(dir_->path()).mkdir("shared"));
        QVERIFY(QDir(dir_->path()).mkdir("private"));
        const QString shared = path("shared");
        const QString target = path("private/results.xml");
        putFile(target, "the operator's own file", 0600);
        const QString link = linkIsAFolder ? path("shared/exchange") : path("shared/results.xml");
        QVERIFY(QFile::link(linkIsAFolder ? path("private") : target, link));
        if (linkOfAnother)
            QCOMPARE(::lchown(QFile::encodeName(link).constData(), kAnother, uid_t(-1)), 0);
        if (folderOfTheLinksOwner)
            QCOMPARE(::chown(QFile::encodeName(shared).constData(), kAnother, gid_t(-1)), 0);
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), mode_t(folderMode)), 0);
        const QString named = linkIsAFolder ? path("shared/exchange/results.xml") : link;
        const std::string error = errorOf([&] {
            FileReplacement file(str(named));
            file.write("new results");
            file.commit();
        });
        if (followed) {
            QCOMPARE(error, std::string());
            QCOMPARE(fileBytes(target), QByteArray("new results"));
        } else {
            QCOMPARE(error, "Unable to create file \"" + str(named) + "\"");
            QCOMPARE(fileBytes(target), QByteArray("the operator's own file"));
        }
        QVERIFY(S_ISLNK(modeOf(link)));
        QCOMPARE(entriesOf(path("private")), QStringList{"results.xml"});
        QCOMPARE(entriesOf(shared), QStringList{QFileInfo(link).fileName()});
    }

    // The replacement works in the folder it checked: a folder on the way that is moved away
    // and replaced by a link (to anywhere) after the check takes nothing there; the file lands
    // in the folder that was checked.
    void folderSwappedForALinkAfterTheCheckTakesNothing() {
        QVERIFY(QDir(dir_->path()).mkdir("exchange"));
        QVERIFY(QDir(dir_->path()).mkdir("elsewhere"));
        FileReplacement file(str(path("exchange/results.xml")));
        file.write("new results");
        QVERIFY(QDir(dir_->path()).rename("exchange", "checked"));
        QVERIFY(QFile::link(path("elsewhere"), path("exchange")));
        file.commit();
        QCOMPARE(fileBytes(path("checked/results.xml")), QByteArray("new results"));
        QCOMPARE(entriesOf(path("elsewhere")), QStringList());
    }

    // Written in parts; until commit the old content is what the file holds.
    void replaceInPartsShowsOnlyAtCommit() {
        const QString p = path("parts.xml");
        putFile(p, "old", 0644);
        FileReplacement file(str(p));
        file.write("one ");
        file.write("");
        file.write("two");
        QCOMPARE(fileBytes(p), QByteArray("old"));
        QCOMPARE(entriesOf(dir_->path()).size(), 2);
        file.commit();
        QCOMPARE(fileBytes(p), QByteArray("one two"));
        QCOMPARE(entriesOf(dir_->path()), QStringList{"parts.xml"});
    }

    void replaceLeftWithoutCommitKeepsOldFile() {
        const QString p = path("kept.txt");
        putFile(p, "old", 0644);
        {
            FileReplacement file(str(p));
            file.write("half");
        }
        QCOMPARE(fileBytes(p), QByteArray("old"));
        QCOMPARE(entriesOf(dir_->path()), QStringList{"kept.txt"});
    }

    // The disk fills part-way: the error is the write's, the old file and nothing else stays.
    void replaceFailingWriteKeepsOldFile() {
        const QString p = path("full.txt");
        putFile(p, "old content", 0644);
        std::string error;
        {
            test::FileSizeLimit limit(4096);
            QVERIFY(limit.ok());
            error = errorOf([&] { replaceFileContent(str(p), std::string(100000, 'x')); });
        }
        QCOMPARE(error, std::string("Stream write error"));
        QCOMPARE(fileBytes(p), QByteArray("old content"));
        QCOMPARE(entriesOf(dir_->path()), QStringList{"full.txt"});
    }

    void replaceRefusesWhatItCannotRewrite_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("read-only file") << "read-only file";
        QTest::newRow("directory") << "directory";
        QTest::newRow("folder not writable") << "folder not writable";
        QTest::newRow("no such folder") << "no such folder";
        QTest::newRow("empty path") << "empty path";
    }
    void replaceRefusesWhatItCannotRewrite() {
        QFETCH(QString, what);
        const bool permissions = what == "read-only file" || what == "folder not writable";
        if (permissions && test::runningAsRoot())
            return test::runCaseAsOrdinaryAccount();
        QString p = path("target");
        if (what == "read-only file") {
            putFile(p, "old", 0444);
        } else if (what == "directory") {
            QVERIFY(QDir(dir_->path()).mkdir("target"));
        } else if (what == "folder not writable") {
            putFile(p, "old", 0644);
            QCOMPARE(chmod(QFile::encodeName(dir_->path()).constData(), 0500), 0);
        } else if (what == "no such folder") {
            p = path("missing/target");
        } else {
            p.clear();
        }
        const QByteArray before = fileBytes(p);
        const QStringList entries = entriesOf(dir_->path());
        QCOMPARE(errorOf([&] { replaceFileContent(str(p), "new"); }),
                 "Unable to create file \"" + str(p) + "\"");
        QCOMPARE(fileBytes(p), before);
        QCOMPARE(entriesOf(dir_->path()), entries);
    }

    // What a replacement killed half-way left goes at the next one; the temporary file of a
    // replacement still being written stays.
    void replaceRemovesOnlyStaleTemporaries() {
        const QString p = path("s.ini");
        putFile(path(".s.ini.Stale1"), "stale", 0600);
        putFile(path(".s.ini.not-1x"), "keep", 0600);
        FileReplacement live(str(p));
        live.write("live");
        QCOMPARE(entriesOf(dir_->path()).size(), 2); // the live temporary and the look-alike
        QCOMPARE(errorOf([&] { replaceFileContent(str(p), "other"); }), std::string());
        QCOMPARE(entriesOf(dir_->path()).size(), 3);
        live.commit();
        QCOMPARE(fileBytes(p), QByteArray("live"));
        QCOMPARE(entriesOf(dir_->path()), (QStringList{".s.ini.not-1x", "s.ini"}));
    }

    // Several threads replace files in one folder at once: each ends whole, no temporary
    // file is left.
    void replaceFromThreadsAtOnce() {
        constexpr int kThreads = 8;
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                const std::string p = str(path("shared.txt"));
                for (int i = 0; i < 20; ++i)
                    if (!errorOf([&] {
                             replaceFileContent(p, std::string(1000, char('a' + t)));
                         }).empty())
                        failures.fetch_add(1);
            });
        for (std::thread& t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        const QByteArray content = fileBytes(path("shared.txt"));
        QCOMPARE(content.size(), qsizetype(1000));
        QCOMPARE(content, QByteArray(1000, content.front()));
        QCOMPARE(entriesOf(dir_->path()), QStringList{"shared.txt"});
    }

    // ---------------------------------------------------------------- ASCII letter case

    void asciiCase_data() {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << QByteArray("Shtr") << QByteArray("Shtr") << true;
        QTest::newRow("letter case")
            << QByteArray("NomeName_S") << QByteArray("nomename_s") << true;
        QTest::newRow("empty") << QByteArray("") << QByteArray("") << true;
        QTest::newRow("length") << QByteArray("id") << QByteArray("ids") << false;
        QTest::newRow("not letters") << QByteArray("@[`{") << QByteArray("`{@[") << false;
        QTest::newRow("bracket is not a letter") << QByteArray("[") << QByteArray("{") << false;
        // Only ASCII letters fold: Cyrillic bytes compare as they are.
        QTest::newRow("cyrillic") << QByteArray("Кефир") << QByteArray("кефир") << false;
        QTest::newRow("cyrillic same") << QByteArray("Кефир") << QByteArray("Кефир") << true;
    }
    void asciiCase() {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        const std::string_view x(a.constData(), std::size_t(a.size()));
        const std::string_view y(b.constData(), std::size_t(b.size()));
        QCOMPARE(equalsIgnoringAsciiCase(x, y), equal);
        QCOMPARE(equalsIgnoringAsciiCase(y, x), equal);
        QCOMPARE(equalsIgnoringAsciiCase(asciiLowered(x), asciiLowered(y)), equal);
    }

    void asciiLoweredChangesOnlyLetters() {
        std::string all;
        for (int c = 1; c < 256; ++c)
            all.push_back(char(c));
        const std::string low = asciiLowered(all);
        QCOMPARE(low.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const char c = all[i];
            const char expected = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
            QCOMPARE(low[i], expected);
            QCOMPARE(asciiLower(c), expected);
        }
    }

    // ---------------------------------------------------------------- UTF-8

    void decodeUtf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<uint>("codePoint");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("ascii") << QByteArray("A") << 0x41u << 1 << true;
        QTest::newRow("nul") << QByteArray("\0", 1) << 0u << 1 << true;
        QTest::newRow("two bytes") << QByteArray("\xD0\x9A") << 0x41Au << 2 << true;
        QTest::newRow("three bytes") << QByteArray("\xE2\x82\xAC") << 0x20ACu << 3 << true;
        QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << 0x1F600u << 4 << true;
        QTest::newRow("last code point")
            << QByteArray("\xF4\x8F\xBF\xBF") << 0x10FFFFu << 4 << true;
        QTest::newRow("only the first character")
            << QByteArray("\xD0\x9A\xD0\xB5") << 0x41Au << 2 << true;
        QTest::newRow("lone continuation") << QByteArray("\x80z") << 0u << 1 << false;
        QTest::newRow("C0 lead") << QByteArray("\xC0\xAF") << 0u << 1 << false;
        QTest::newRow("F5 lead") << QByteArray("\xF5\x80\x80\x80") << 0u << 1 << false;
        QTest::newRow("FF") << QByteArray("\xFF") << 0u << 1 << false;
        QTest::newRow("cut at the end") << QByteArray("\xE2\x82") << 0u << 2 << false;
        QTest::newRow("cut by ascii") << QByteArray("\xF0\x9F"
                                                    "A")
                                      << 0u << 2 << false;
        QTest::newRow("lead without continuation") << QByteArray("\xD0z") << 0u << 1 << false;
        QTest::newRow("overlong three") << QByteArray("\xE0\x80\xAF") << 0u << 3 << false;
        QTest::newRow("overlong four") << QByteArray("\xF0\x8F\xBF\xBF") << 0u << 4 << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << 0u << 3 << false;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << 0u << 4 << false;
    }
    void decodeUtf8() {
        QFETCH(QByteArray, bytes);
        QFETCH(uint, codePoint);
        QFETCH(int, length);
        QFETCH(bool, wellFormed);
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        const Utf8Sequence s = tovrin::decodeUtf8(text, 0);
        QCOMPARE(s.wellFormed, wellFormed);
        QCOMPARE(int(s.length), length);
        if (wellFormed)
            QCOMPARE(uint(s.codePoint), codePoint);
        // The same sequence further on in a text decodes the same.
        const std::string shifted = "ab" + std::string(text);
        const Utf8Sequence t = tovrin::decodeUtf8(shifted, 2);
        QCOMPARE(t.wellFormed, s.wellFormed);
        QCOMPARE(t.length, s.length);
        QCOMPARE(t.codePoint, s.codePoint);
    }

    // Every code point outside the surrogates, as Qt encodes it, decodes back to itself.
    void decodeUtf8AgreesWithQt() {
        for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 37)) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            const QByteArray utf8 = QString::fromUcs4(&cp, 1).toUtf8();
            const Utf8Sequence s =
                tovrin::decodeUtf8(std::string_view(utf8.constData(), std::size_t(utf8.size())), 0);
            if (!s.wellFormed || s.codePoint != cp || s.length != std::size_t(utf8.size()))
                QFAIL(qPrintable(QString("U+%1").arg(uint(cp), 4, 16, QChar('0'))));
        }
    }
};

QTEST_GUILESS_MAIN(TestFilesText)
#include "test_files_text.moc"
