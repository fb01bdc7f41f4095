// The reference file reader against small files made for each case: most lie in
// tests/exchange/data/reader/<group>/<case>/ (input.xml, and expected.txt or
// expected-error.txt, see tests/exchange/fixture_cases.h); the generated ones (huge, repeated,
// random, naming a path of the test) are made here.
#include "common/codepage.h"
#include "common/error.h"
#include "exchange/reference_encoding.h"
#include "exchange/reference_reader.h"
#include "exchange/results_writer.h"
#include "tests/exchange/exchange_tests.h"
#include "tests/exchange/fixture_cases.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using tovrin::Error;
using tovrin::ReferenceRow;
namespace cases = tovrin::test::cases;
using tovrin::test::bytesOf;

namespace {

const std::string kCodePage = "CP1251";

using Entries = std::vector<ReferenceRow>;

QString describe(const Entries& entries) {
    QString out;
    for (const auto& e : entries)
        out += QStringLiteral("[%1|%2|%3|%4]")
                   .arg(QString::fromStdString(e.shtr), QString::fromStdString(e.sernum),
                        QString::fromStdString(e.nomename), QString::fromStdString(e.nomename_s));
    return out;
}

} // namespace

class ReaderTest : public QObject {
    Q_OBJECT

    FixtureFiles dir_;

    std::string fixture(const QByteArray& bytes) { return dir_.write(bytes); }

    Entries read(const QByteArray& bytes) {
        return tovrin::readReferenceFile(fixture(bytes), kCodePage);
    }

    // Whether reading throws tovrin::Error; anything else escaping fails the test.
    bool refused(const QByteArray& bytes, QString* reason = nullptr) {
        try {
            read(bytes);
            return false;
        } catch (const Error& e) {
            if (reason)
                *reason = QString::fromStdString(e.what());
            return true;
        }
    }

    // Every case of a group: the entries read from input.xml, or the error, exactly.
    void compareWithCase() {
        QFETCH(QString, dir);
        const auto input = bytesOf(dir + "/input.xml");
        QVERIFY2(input, "the case has no input.xml");
        QByteArray got;
        bool failed = false;
        try {
            got = cases::entriesText(read(*input));
        } catch (const Error& e) {
            got = QByteArray(e.what()) + '\n';
            failed = true;
        }
        if (const auto error = bytesOf(dir + "/expected-error.txt")) {
            QVERIFY2(failed, qPrintable("the file was read:\n" + QString::fromUtf8(got)));
            QCOMPARE(got.toStdString(), error->toStdString());
            return;
        }
        const auto expected = bytesOf(dir + "/expected.txt");
        QVERIFY2(expected, "the case has neither expected.txt nor expected-error.txt");
        QVERIFY2(!failed, qPrintable("refused: " + QString::fromUtf8(got)));
        // As text, which a failure prints as it reads (bytes that are not UTF-8 escaped).
        QCOMPARE(got.toStdString(), expected->toStdString());
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Which encodings are read (each the same entries) and which refused.
    void encodings_data() { cases::addRows("reader", "encodings"); }
    void encodings() { compareWithCase(); }

    // What the document may hold around and between the items.
    void structure_data() { cases::addRows("reader", "structure"); }
    void structure() { compareWithCase(); }

    void deepNesting_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("items"); // -1: refused
        // 10,000 levels at most, the root the first (a file deeper than that is refused).
        QTest::newRow("10,000 levels")
            << R"(<r><i a="1" b="2" c="3" d="4">)" + QByteArray("<n>").repeated(9998) +
                   QByteArray("</n>").repeated(9998) + "</i></r>"
            << 1;
        QTest::newRow("10,001 levels")
            << R"(<r><i a="1" b="2" c="3" d="4">)" + QByteArray("<n>").repeated(9999) +
                   QByteArray("</n>").repeated(9999) + "</i></r>"
            << -1;
        QTest::newRow("deep nesting inside an item")
            << R"(<r><i a="1" b="2" c="3" d="4">)" + QByteArray("<n>").repeated(100000) +
                   QByteArray("</n>").repeated(100000) + "</i></r>"
            << -1;
        QTest::newRow("deep nesting never closed")
            << R"(<r><i a="1" b="2" c="3" d="4">)" + QByteArray("<n>").repeated(100000) << -1;
    }

    void deepNesting() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, items);
        if (items < 0) {
            QVERIFY(refused(bytes));
            return;
        }
        try {
            QCOMPARE(int(read(bytes).size()), items);
        } catch (const Error& e) {
            QFAIL(e.what());
        }
    }

    // What one token may cost (16 MB for a start tag with its attributes, a comment, a
    // processing instruction, a literal of the internal subset, a run of text; 10,000
    // attributes on one element): at the limit the file loads, past it the file is refused,
    // and a refusal comes early, in time linear in what was read.
    void tokenBounds_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("refusal"); // empty: the file loads
        const qsizetype limit = qsizetype{16} << 20;
        const QByteArray item = R"(<i shtr="1" sernum="2" nomename="3" nomename_s="4"/>)";
        const QByteArray open = "<i shtr=\"";
        // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
        const QByteArray close = "\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\"/>";
        const QString token = "a token over 16 MB";
        QTest::newRow("start tag of 16 MB")
            << "<r>" + item + open + QByteArray(limit - open.size() - close.size(), 'x') + close +
                   item + "</r>"
            << "";
        QTest::newRow("start tag a byte over 16 MB")
            << "<r>" + item + open + QByteArray(limit - open.size() - close.size() + 1, 'x') +
                   close + item + "</r>"
            << token;
        QTest::newRow("value of 200 MB")
            << "<r>" + open + QByteArray(qsizetype{200} << 20, 'x') + close + "</r>" << token;
        QTest::newRow("comment of 16 MB before the root")
            << "<!--" + QByteArray(limit - 7, '-' + 1) + "--><r>" + item + "</r>"
            << "";
        QTest::newRow("comment over 16 MB before the root")
            << "<!--" + QByteArray(limit, 'c') + "--><r>" + item + "</r>" << token;
        QTest::newRow("instruction over 16 MB")
            << "<?p " + QByteArray(limit, 'c') + "?><r>" + item + "</r>" << token;
        QTest::newRow("entity value over 16 MB")
            << "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(limit, 'e') + "\">]><r>" + item + "</r>"
            << token;
        QTest::newRow("text of 16 MB in an item")
            // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
            << "<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\">" +
                   QByteArray(limit, 't') + "</i></r>"
            << "";
        QTest::newRow("text over 16 MB in an item")
            // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
            << "<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\">" +
                   QByteArray(limit + 1, 't') + "</i></r>"
            << "a run of text over 16 MB";
        QByteArray wide = "\xFF\xFE";
        for (char c : "<r>" + open + QByteArray(limit / 2, 'x') + close + "</r>")
            wide += QByteArray(1, c) + '\0';
        QTest::newRow("UTF-16 start tag over 16 MB") << wide << token;
        const auto attributes = [](int count, int from = 0) {
            QByteArray tag = "<i";
            for (int i = from; i < from + count; ++i)
                tag += " a" + QByteArray::number(i) + "=\"v\"";
            return tag + "/>";
        };
        QTest::newRow("10,000 attributes") << "<r>" + attributes(10000) + "</r>"
                                           << "";
        QTest::newRow("10,001 attributes") << "<r>" + attributes(10001) + "</r>"
                                           << "an element with more than 10,000 attributes";
        QTest::newRow("2M attributes") << "<r>" + attributes(2000000) + "</r>"
                                       << "an element with more than 10,000 attributes";
        // A tag of many attributes right after a long comment: it is never handed to the
        // parser whole together with the comment's end.
        QTest::newRow("many attributes after a long comment")
            << "<!--" + QByteArray(4 << 20, 'c') + "--><r>" + attributes(1000000) + "</r>"
            << "an element with more than 10,000 attributes";
        // Every item with names of its own: expat would keep them all to the end.
        const auto named = [](int items) {
            QByteArray doc = "<r>";
            for (int i = 0; i < items; ++i) {
                const QByteArray n = QByteArray::number(i);
                doc += "<i a" + n + "=\"1\" b" + n + "=\"2\" c" + n + "=\"3\" d" + n + "=\"4\"/>";
            }
            return doc + "</r>";
        };
        QTest::newRow("99,998 different names") << named(24999) << "";
        QTest::newRow("100,002 different names")
            << named(25000) << "more than 100,000 different element and attribute names";
        QTest::newRow("a million different names")
            << named(1000000) << "more than 100,000 different element and attribute names";
        // The internal DTD stays with the parser: declarations and their values are bounded.
        const auto declared = [&](int entities, int defaults, qsizetype valueBytes) {
            QByteArray doc = "<!DOCTYPE r [";
            for (int i = 0; i < entities; ++i)
                doc += "<!ENTITY e" + QByteArray::number(i) + " \"" +
                       QByteArray(i == 0 ? valueBytes : 0, 'v') + "\">";
            doc += "<!ATTLIST x";
            for (int i = 0; i < defaults; ++i)
                doc += " a" + QByteArray::number(i) + " CDATA \"\"";
            return doc + ">]><r>" + item + "</r>";
        };
        QTest::newRow("10,000 declarations") << declared(5000, 5000, 0) << "";
        QTest::newRow("10,001 declarations")
            << declared(5001, 5000, 0) << "more than 10,000 declarations in the internal DTD";
        QTest::newRow("a million attribute defaults")
            << declared(1, 1000000, 0) << "more than 10,000 declarations in the internal DTD";
        QTest::newRow("declared values of 16 MB") << declared(2, 1, limit - 64) << "";
        QByteArray twoValues = "<!DOCTYPE r [<!ENTITY a \"" + QByteArray(limit / 2, 'a') +
                               "\"><!ENTITY b \"" + QByteArray(limit / 2 + 1, 'b') + "\">]><r>" +
                               item + "</r>";
        QTest::newRow("declared values over 16 MB together")
            << twoValues << "declared values over 16 MB in the internal DTD";
        // expat keeps every different name, and the name of every open element.
        const QByteArray longName(qsizetype{6} << 20, 'n');
        QTest::newRow("open elements' names over 16 MB together")
            << "<r>" + item.chopped(2) + ">" + ("<" + longName + ">").repeated(3) +
                   ("</" + longName + ">").repeated(3) + "</i></r>"
            << "names over 16 MB together";
        // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
        const QByteArray values = "=\"1\" b=\"2\" c=\"3\" d=\"4\"/>";
        QTest::newRow("different names over 16 MB together")
            << "<r><i " + QByteArray(qsizetype{9} << 20, 'x') + values + "<i " +
                   QByteArray(qsizetype{9} << 20, 'y') + values + "</r>"
            << "names over 16 MB together";
        QTest::newRow("2M nesting levels")
            << "<r>" + item.chopped(2) + ">" + QByteArray("<n>").repeated(2000000)
            << "elements nested deeper than 10,000 levels";
    }

    void tokenBounds() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, refusal);
        const std::string path = fixture(bytes);
        // The same file with its longest run of one unit (a byte, or a UTF-16 character) an
        // eighth as long: a long token's cost against its length.
        qsizetype runAt = 0;
        qsizetype runBytes = 0;
        qsizetype runUnit = 1;
        for (qsizetype unit : {1, 2}) {
            for (qsizetype i = 0; i + unit <= bytes.size();) {
                qsizetype j = i + unit;
                while (j + unit <= bytes.size() &&
                       std::memcmp(bytes.constData() + j, bytes.constData() + i, size_t(unit)) == 0)
                    j += unit;
                if (j - i > runBytes) {
                    runAt = i;
                    runBytes = j - i;
                    runUnit = unit;
                }
                i = j - i > unit ? j : i + 1;
            }
        }
        const qsizetype kept = runBytes / runUnit / 8 * runUnit;
        const std::string eighthPath =
            fixture(bytes.left(runAt + kept) + bytes.mid(runAt + runBytes));
        // The peer: plain items whose text fills as many bytes.
        QByteArray plain = "<r>";
        const QByteArray text(qsizetype{1} << 20, 't');
        while (plain.size() < bytes.size())
            plain += R"(<i shtr="1" sernum="2" nomename="3" nomename_s="4">)" + text + "</i>";
        const std::string plainPath = fixture(plain + "</r>");
        plain.clear();
        bytes.clear();
        QString reason;
        std::size_t items = 0;
        try {
            items = tovrin::readReferenceFile(path, kCodePage).size();
        } catch (const Error& e) {
            reason = QString::fromStdString(e.what());
        }
        QCOMPARE(reason, refusal);
        if (refusal.isEmpty())
            QVERIFY(items >= 1);
        // Costs compared in the same run, in alternating pairs, the median: the file against
        // its peer (of three pairs) and against its eighth run (of seven).
        const auto cost = [](const std::string& file) {
            QElapsedTimer t;
            t.start();
            try {
                tovrin::readReferenceFile(file, kCodePage);
            } catch (const Error&) {
            }
            return double(std::max<qint64>(t.nsecsElapsed(), 1));
        };
        const auto medianRatio = [&](const std::string& other, int pairs) {
            std::vector<double> ratios;
            for (int pair = 0; pair < pairs; ++pair) {
                const double first = cost(pair % 2 ? other : path);
                const double second = cost(pair % 2 ? path : other);
                ratios.push_back(pair % 2 ? second / first : first / second);
            }
            std::sort(ratios.begin(), ratios.end());
            return ratios[ratios.size() / 2];
        };
        // Linear work costs a small factor of the plain file's (at most 5 here, 15 for the
        // names, which expat hashes; 55 seen on a busy machine, where the peer's few
        // milliseconds are easily doubled); a blow-up in the number of attributes, names or
        // levels costs thousands of times as much.
        const double againstPeer = medianRatio(plainPath, 3);
        qInfo("against the peer %.2f", againstPeer);
        QVERIFY2(againstPeer < 500, qPrintable(QString::number(againstPeer)));
        // A run eight times as long costs about eight times as much (at most 9.4 seen on two
        // busy cores); work quadratic in a token's length, up to 64 times (34 to 44 seen for
        // the 16 MB tokens when expat parses the pending token again for every piece handed to
        // it): 20 lies between.
        // Only a run of megabytes costs enough to time against an eighth of it on a busy
        // machine: the 16 MB tokens.
        if (runBytes < qsizetype{8} << 20)
            return;
        const double againstEighth = medianRatio(eighthPath, 7);
        qInfo("against the eighth %.2f", againstEighth);
        QVERIFY2(againstEighth < 20, qPrintable(QString::number(againstEighth)));
    }

    // One line or indented with CR LF, tabs and breaks inside a tag: the same entries.
    void singleLineAndIndentedAgree_data() { cases::addRows("reader", "layout"); }
    void singleLineAndIndentedAgree() { compareWithCase(); }

    // The attributes are taken by position in a fixed order of their names, never by name.
    void attributeOrder_data() { cases::addRows("reader", "attribute-order"); }
    void attributeOrder() { compareWithCase(); }

    void resultsFileAsReference() {
        std::string path = dir_.filePath(QStringLiteral("results.xml")).toStdString();
        tovrin::writeResultsFile(path, {{"2", "4607001234567", "1204", "Кефир", "Кеф"}}, kCodePage);
        Entries got = tovrin::readReferenceFile(path, kCodePage);
        const Entries expected = {{"2", "4607001234567", "1204", "Кефир"}};
        QVERIFY2(got == expected, qPrintable(describe(got)));
    }

    // The import reads through links as the export writes: in a folder that another account
    // may write, only this account's links and the folder owner's are followed; another's
    // refuses the file, which is never read. Another account's link needs root (lchown).
    void plantedLinkInSharedFolderNotFollowed() {
        if (::geteuid() != 0)
            QSKIP("a link of another account can only be made as root (lchown)");
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir("shared"));
        const QByteArray shared = QFile::encodeName(folder.filePath("shared"));
        QCOMPARE(::chmod(shared.constData(), 02770), 0);
        const std::string mine = folder.filePath("private.xml").toStdString();
        tovrin::writeResultsFile(mine, {{"2", "4607001234567", "1204", "Кефир", "Кеф"}}, kCodePage);
        const std::string link = shared.toStdString() + "/reference.xml";
        QCOMPARE(::symlink(mine.c_str(), link.c_str()), 0);
        QCOMPARE(tovrin::readReferenceFile(link, kCodePage).size(), std::size_t(1));
        QCOMPARE(::lchown(link.c_str(), 4242, gid_t(-1)), 0);
        QString message;
        try {
            tovrin::readReferenceFile(link, kCodePage);
        } catch (const tovrin::FileError& e) {
            message = QString::fromStdString(e.what());
        }
        QCOMPARE(message, QStringLiteral("cannot open the reference file"));
        // The folder's owner's link is followed.
        QCOMPARE(::chown(shared.constData(), 4242, gid_t(-1)), 0);
        QCOMPARE(tovrin::readReferenceFile(link, kCodePage).size(), std::size_t(1));
    }

    // How a value in the file becomes the text of the entry.
    void values_data() { cases::addRows("reader", "values"); }
    void values() { compareWithCase(); }

    void characterOutsideCodePage() {
        Entries got = read("<r><item shtr=\"1\" sernum=\"2\" nomename=\"Чай 茶 зелёный\" "
                           "nomename_s=\"4\"/></r>");
        QCOMPARE(got.size(), std::size_t(1));
        QString name = QString::fromStdString(got[0].nomename);
        QVERIFY2(name.startsWith(QStringLiteral("Чай ")) &&
                     name.endsWith(QStringLiteral(" зелёный")),
                 qPrintable(name));
        QString middle = name.mid(4, name.size() - 4 - 8);
        QVERIFY2(!middle.isEmpty() && !middle.contains(QChar(0x8336)), qPrintable(middle));
        // What stands in its place is text of the code page: it survives the round trip.
        QCOMPARE(tovrin::SysToUTF8(tovrin::UTF8ToSys(got[0].nomename, kCodePage), kCodePage),
                 got[0].nomename);
    }

    void duplicateBarcodesKept() {
        Entries got = read("<r><i shtr=\"1\" sernum=\"a\" nomename=\"x\" nomename_s=\"y\"/>"
                           "<i shtr=\"1\" sernum=\"b\" nomename=\"x\" nomename_s=\"y\"/></r>");
        const Entries expected = {{"1", "a", "x", "y"}, {"1", "b", "x", "y"}};
        QVERIFY(got == expected);
    }

    // Items reach a sink in document order; an error of the sink comes out as it is, and a
    // fault later in the file still throws after earlier items were handed over.
    void sink() {
        const std::string path =
            fixture("<r><i shtr=\"1\" sernum=\"a\" nomename=\"Чай 茶\" nomename_s=\"y\"/>"
                    "<i shtr=\"2\" sernum=\"b\" nomename=\"x\" nomename_s=\"y\"/>"
                    "<i shtr=\"3\" sernum=\"c\" nomename=\"x\" nomename_s=\"y\"/></r>");
        std::vector<std::string> seen;
        tovrin::readReferenceFile(path, kCodePage, [&](const tovrin::ReferenceRowView& item) {
            seen.push_back(std::string(item.shtr) + std::string(item.sernum) +
                           std::string(item.nomename));
        });
        QCOMPARE(seen.size(), std::size_t(3));
        QVERIFY(seen[0].rfind("1aЧай ", 0) == 0 && seen[0].find("茶") == std::string::npos);
        QCOMPARE(seen[1], std::string("2bx"));

        int calls = 0;
        try {
            tovrin::readReferenceFile(path, kCodePage, [&](const tovrin::ReferenceRowView&) {
                if (++calls == 2)
                    throw std::runtime_error("sink full");
            });
            QFAIL("no error");
        } catch (const Error&) {
            QFAIL("the sink's error was replaced");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), std::string("sink full"));
        }
        QCOMPARE(calls, 2);

        calls = 0;
        const std::string bad = fixture(R"(<r><i a="1" b="2" c="3" d="4"/><!-- x --></r>)");
        QVERIFY_THROWS_EXCEPTION(
            Error, tovrin::readReferenceFile(bad, kCodePage,
                                             [&](const tovrin::ReferenceRowView&) { ++calls; }));
        QCOMPARE(calls, 1);
    }

    void pathFaults_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty path") << QString();
        QTest::newRow("missing file") << dir_.filePath(QStringLiteral("missing.xml"));
        QTest::newRow("missing folder") << dir_.filePath(QStringLiteral("no/such.xml"));
        QTest::newRow("a folder") << dir_.path();
    }

    void pathFaults() {
        QFETCH(QString, path);
        QVERIFY_THROWS_EXCEPTION(Error, tovrin::readReferenceFile(path.toStdString(), kCodePage));
    }

    // Nothing outside the file is ever read, whether named as a file or a URL.
    void externalEntities_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray target = dir_.filePath(QStringLiteral("marker.txt")).toUtf8();
        const QByteArray dtd = dir_.filePath(QStringLiteral("marker.dtd")).toUtf8();
        const QByteArray item = R"(<i a="1" b="2" c="3" d="4">&e;</i>)";
        QTest::newRow("file entity in content")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + target + "\">]><r>" + item + "</r>";
        QTest::newRow("file url entity in content")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + target + "\">]><r>" + item + "</r>";
        QTest::newRow("http entity in content")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><r>" + item + "</r>";
        QTest::newRow("file entity in a value")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + target +
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                   "\">]><r><i a=\"&e;\" b=\"2\" c=\"3\" d=\"4\"/></r>";
        QTest::newRow("external subset")
            // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
            << "<!DOCTYPE r SYSTEM \"" + dtd + "\"><r><i a=\"&m;\" b=\"2\" c=\"3\" d=\"4\"/></r>";
        QTest::newRow("external parameter entity")
            << "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dtd +
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                   "\"> %p;]><r><i a=\"&m;\" b=\"2\" c=\"3\" d=\"4\"/></r>";
        QTest::newRow("public identifier")
            // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
            << "<!DOCTYPE r PUBLIC \"-//X//Y//EN\" \"" + dtd + "\"><r>" + item + "</r>";
    }

    void externalEntities() {
        QFETCH(QByteArray, bytes);
        const std::string marker = "MARKER-FROM-OUTSIDE";
        QFile m(dir_.filePath(QStringLiteral("marker.txt")));
        QVERIFY(m.open(QIODevice::WriteOnly));
        m.write(marker.c_str());
        m.close();
        QFile d(dir_.filePath(QStringLiteral("marker.dtd")));
        QVERIFY(d.open(QIODevice::WriteOnly));
        d.write(("<!ENTITY m \"" + marker + "\">").c_str());
        d.close();
        try {
            Entries got = read(bytes);
            for (const auto& e : got)
                QVERIFY(e.shtr.find(marker) == std::string::npos);
            QFAIL("a file naming an external entity was read");
        } catch (const Error&) {
        }
    }

    void entityExpansionBomb() {
        QByteArray doc = "<!DOCTYPE r [<!ENTITY a0 \"ha\">";
        for (int i = 1; i <= 12; ++i)
            doc += QStringLiteral("<!ENTITY a%1 \"&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;"
                                  "&a%2;\">")
                       .arg(i)
                       .arg(i - 1)
                       .toLatin1();
        doc += R"(]><r><i a="&a12;" b="2" c="3" d="4">&a12;</i></r>)";
        // Stopped by expat's count of the bytes the entities make against the bytes read, not
        // by the end of a blow-up of 10^12 references.
        QString reason;
        QVERIFY(refused(doc, &reason));
        QVERIFY2(reason.contains(QStringLiteral("amplification factor")), qPrintable(reason));

        // The same blow-up through attribute values only.
        QByteArray attr = doc;
        attr.replace("&a12;</i>", "</i>");
        QVERIFY(refused(attr));
    }

    // A small file whose internal subset gives long defaults to thousands of empty items
    // would deliver gigabytes of values: refused early, whatever expat's own guard says.
    void attributeDefaultsAreBounded() {
        const QByteArray doc = "<!DOCTYPE r [<!ATTLIST i shtr CDATA \"" + QByteArray(40000, 's') +
                               "\" sernum CDATA \"" + QByteArray(40000, 'r') +
                               "\" nomename CDATA \"" + QByteArray(40000, 'n') +
                               "\" nomename_s CDATA \"" + QByteArray(40000, 'm') + "\">]><r>" +
                               QByteArray("<i/>").repeated(20000) + "</r>";
        QVERIFY(doc.size() < qsizetype{300} * 1024);
        // Stopped by the reader's count of the values' bytes against the file's size, long
        // before the gigabytes.
        QString reason;
        QVERIFY(refused(doc, &reason));
        QVERIFY2(reason.contains(QStringLiteral("outgrow")), qPrintable(reason));

        // Within the bound: a few defaults per item load as usual.
        const QByteArray fine = "<!DOCTYPE r [<!ATTLIST i shtr CDATA \"" + QByteArray(100, 's') +
                                "\" sernum CDATA \"r\" nomename CDATA \"n\" nomename_s CDATA "
                                "\"m\">]><r>" +
                                QByteArray("<i/>").repeated(1000) + "</r>";
        Entries got = read(fine);
        QCOMPARE(got.size(), std::size_t(1000));
        QCOMPARE(got[999].shtr, std::string(100, 's'));
    }

    // Read piece by piece with pauses from the sink, the items and their order are the same,
    // and the bytes read grow to the file's size.
    void readPieceByPiece() {
        QByteArray doc = "<r>";
        for (int i = 0; i < 30000; ++i)
            doc += "<i shtr=\"" + QByteArray::number(i) +
                   // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                   "\" sernum=\"s\" nomename=\"n\" nomename_s=\"m\"/>";
        doc += "</r>";
        const std::string path = fixture(doc);
        std::vector<std::string> seen;
        tovrin::ReferenceReader* self = nullptr;
        tovrin::ReferenceReader reader(path, kCodePage, [&](const tovrin::ReferenceRowView& item) {
            seen.emplace_back(item.shtr);
            if (seen.size() % 7 == 0)
                self->pause();
        });
        self = &reader;
        QCOMPARE(reader.fileSize(), std::uint64_t(doc.size()));
        int steps = 0;
        while (reader.next())
            ++steps;
        QVERIFY(steps > 30000 / 7);
        QCOMPARE(seen.size(), std::size_t(30000));
        for (int i = 0; i < 30000; ++i)
            QCOMPARE(seen[std::size_t(i)], std::to_string(i));
        QCOMPARE(reader.bytesRead(), std::uint64_t(doc.size()));
        QVERIFY(!reader.next());
    }

    void truncatedFiles() {
        const QByteArray doc =
            "<?xml version=\"1.0\"?><r><i shtr=\"1\" sernum=\"2\" nomename=\"Кефир\" "
            "nomename_s=\"4\"/><i shtr=\"5\" sernum=\"6\" nomename=\"7\" nomename_s=\"8\"/></r>";
        QCOMPARE(read(doc).size(), std::size_t(2));
        for (qsizetype n = 0; n < doc.size(); ++n)
            QVERIFY2(refused(doc.left(n)), qPrintable(QString::number(n)));
    }

    void binaryData() {
        QRandomGenerator gen(4242);
        for (int round = 0; round < 20; ++round) {
            QByteArray junk(4096 + round * 997, Qt::Uninitialized);
            for (char& c : junk)
                c = char(gen.bounded(256));
            if (round % 2)
                junk.prepend("<r>");
            QVERIFY(refused(junk));
        }
    }

    // Without a configured locale (nothing set, C, POSIX, or one that is not installed) the
    // system code page is UTF-8: names pass the import's reader and the export's writer
    // unchanged instead of being transliterated to ASCII. The code page is read once per
    // process, so each locale is tried in a child of this program.
    void cLocaleCountsAsUtf8_data() {
        QTest::addColumn<QStringList>("set");
        QTest::newRow("nothing set") << QStringList{};
        QTest::newRow("LC_ALL=C") << QStringList{"LC_ALL=C"};
        QTest::newRow("LC_ALL=POSIX") << QStringList{"LC_ALL=POSIX"};
        QTest::newRow("LANG=C") << QStringList{"LANG=C"};
        QTest::newRow("LANG not installed") << QStringList{"LANG=xx_YY.UTF-8"};
        QTest::newRow("LC_ALL=C.UTF-8") << QStringList{"LC_ALL=C.UTF-8"};
    }

    void cLocaleCountsAsUtf8() {
        if (qEnvironmentVariableIsSet("TOVRIN_LOCALE_CHILD")) {
            const std::string name = "Молоко «Домик» 😀";
            const std::string in =
                // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
                fixture("<r><i shtr=\"1\" sernum=\"2\" nomename=\"" +
                        QByteArray::fromStdString(name) + "\" nomename_s=\"Кефир\"/></r>");
            const Entries got = tovrin::readReferenceFile(in);
            QCOMPARE(tovrin::systemCodePage(), std::string("UTF-8"));
            QCOMPARE(got.size(), std::size_t(1));
            QCOMPARE(got[0].nomename, name);
            QCOMPARE(got[0].nomename_s, std::string("Кефир"));
            const QString out = dir_.filePath(QStringLiteral("out.xml"));
            tovrin::writeResultsFile(out.toStdString(),
                                     {tovrin::ResultRow{"1", "1", "2", name, "Кефир"}});
            QFile f(out);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll().contains(
                QByteArray::fromStdString("nomename=\"" + name + "\" nomename_s=\"Кефир\"")));
            return;
        }
        QFETCH(QStringList, set);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"})
            env.remove(QString::fromLatin1(name));
        for (const QString& pair : set)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        env.insert(QStringLiteral("TOVRIN_LOCALE_CHILD"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("cLocaleCountsAsUtf8:") +
                     QString::fromLatin1(QTest::currentDataTag())});
        QVERIFY(child.waitForFinished(30000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());
    }

    void longSingleLine() {
        // A single value of 8 MB, and 40,000 items on one line.
        QByteArray big(qsizetype{8} * 1024 * 1024, 'x');
        // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
        Entries got = read("<r><i a=\"" + big + "\" b=\"2\" c=\"3\" d=\"4\"/></r>");
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].shtr.size(), std::size_t(big.size()));

        QByteArray many = "<r>";
        for (int i = 0; i < 40000; ++i)
            many += "<i shtr=\"" + QByteArray::number(4600000000000LL + i) +
                    "\" sernum=\"s\" nomename=\"Имя &amp; имя\" nomename_s=\"ns\"/>";
        many += "</r>";
        got = read(many);
        QCOMPARE(got.size(), std::size_t(40000));
        QCOMPARE(got[39999].shtr, std::string("4600000039999"));
        QCOMPARE(got[123].nomename, std::string("Имя & имя"));
    }
};

QTEST_GUILESS_MAIN(ReaderTest)

#include "test_reader.moc"
