// The reference file reader against small files made for each case.
#include "common/codepage.h"
#include "common/error.h"
#include "exchange/reference_reader.h"
#include "exchange/results_writer.h"
#include "tests/exchange/exchange_tests.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

using tovrin::Error;
using tovrin::ReferenceEntry;

namespace {

const std::string kCodePage = "CP1251";

using Entries = std::vector<ReferenceEntry>;

QString describe(const Entries& entries) {
    QString out;
    for (const auto& e : entries)
        out += QStringLiteral("[%1|%2|%3|%4]")
                   .arg(QString::fromStdString(e.shtr), QString::fromStdString(e.sernum),
                        QString::fromStdString(e.nomename), QString::fromStdString(e.nomename_s));
    return out;
}

QByteArray utf16(const QString& text, bool bigEndian) {
    QByteArray out;
    out.append(bigEndian ? "\xFE\xFF" : "\xFF\xFE", 2);
    for (QChar c : text) {
        char16_t u = c.unicode();
        char hi = char(u >> 8), lo = char(u & 0xFF);
        if (bigEndian) {
            out.append(hi);
            out.append(lo);
        } else {
            out.append(lo);
            out.append(hi);
        }
    }
    return out;
}

QByteArray cp1251(const QString& text) {
    // Enough of the code page for the test texts: ASCII and the basic Cyrillic letters.
    QByteArray out;
    for (QChar c : text) {
        char16_t u = c.unicode();
        if (u < 0x80)
            out.append(char(u));
        else if (u >= 0x410 && u <= 0x44F)
            out.append(char(0xC0 + (u - 0x410)));
        else
            out.append('?');
    }
    return out;
}

// Body of the document that every accepted encoding must read the same.
const QString kBody = QStringLiteral(
    "<base>\n"
    "  <item shtr=\"4607001234567\" sernum=\"1204\" nomename=\"Кефир «Домик»\" "
    "nomename_s=\"Кеф\"/>\n"
    "  <item shtr=\"4607001234574\" sernum=\"A1\" nomename=\"Молоко\" nomename_s=\"Мол\"/>\n"
    "</base>\n");

const Entries kBodyEntries = {
    {"4607001234567", "1204", "Кефир «Домик»", "Кеф"},
    {"4607001234574", "A1", "Молоко", "Мол"},
};

QString withDeclaration(const char* encoding) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n")
               .arg(QLatin1String(encoding)) +
           kBody;
}

QByteArray latin1(const QString& text) {
    return text.toLatin1();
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

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void encodings_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("accepted");
        const QString latin = QStringLiteral(
            "<base><item shtr=\"1\" sernum=\"2\" nomename=\"Caf\u00e9 \u00ab1\u00bb\" "
            "nomename_s=\"x\"/></base>");

        QTest::newRow("utf-8, nothing declared") << kBody.toUtf8() << true;
        QTest::newRow("utf-8 with mark") << QByteArray("\xEF\xBB\xBF") + kBody.toUtf8() << true;
        QTest::newRow("utf-8 declared") << withDeclaration("UTF-8").toUtf8() << true;
        QTest::newRow("utf-8 declared in lower case") << withDeclaration("utf-8").toUtf8() << true;
        QTest::newRow("utf-8 mark and declared")
            << QByteArray("\xEF\xBB\xBF") + withDeclaration("UTF-8").toUtf8() << true;
        QTest::newRow("version only")
            << (QStringLiteral("<?xml version='1.0'?>") + kBody).toUtf8() << true;
        QTest::newRow("utf-16le mark") << utf16(kBody, false) << true;
        QTest::newRow("utf-16be mark") << utf16(kBody, true) << true;
        QTest::newRow("utf-16le mark, UTF-16") << utf16(withDeclaration("UTF-16"), false) << true;
        QTest::newRow("utf-16be mark, utf-16") << utf16(withDeclaration("utf-16"), true) << true;
        QTest::newRow("utf-16le mark, UTF-16LE")
            << utf16(withDeclaration("UTF-16LE"), false) << true;
        QTest::newRow("utf-16be mark, UTF-16BE")
            << utf16(withDeclaration("UTF-16BE"), true) << true;
        QTest::newRow("utf-16le mark, unicode") << utf16(withDeclaration("unicode"), false) << true;
        QTest::newRow("utf-16be mark, Unicode") << utf16(withDeclaration("Unicode"), true) << true;

        QTest::newRow("refused: windows-1251 declared, cyrillic")
            << cp1251(withDeclaration("windows-1251")) << false;
        QTest::newRow("refused: windows-1251 declared, ascii only")
            << QByteArray("<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                          "<base><item shtr=\"1\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\"/>"
                          "</base>")
            << false;
        QTest::newRow("refused: cp1251 bytes, nothing declared") << cp1251(kBody) << false;
        QTest::newRow("refused: US-ASCII") << withDeclaration("US-ASCII").toUtf8() << false;
        QTest::newRow("refused: koi8-r") << withDeclaration("koi8-r").toUtf8() << false;
        QTest::newRow("refused: UTF-16 declared without mark")
            << withDeclaration("UTF-16").toUtf8() << false;
        QTest::newRow("refused: utf-16le bytes without mark")
            << utf16(kBody, false).mid(2) << false;
        QTest::newRow("refused: utf-16be bytes without mark")
            << utf16(withDeclaration("UTF-16BE"), true).mid(2) << false;
        QTest::newRow("refused: utf-16le declared UTF-16LE without mark")
            << utf16(withDeclaration("UTF-16LE"), false).mid(2) << false;
        QTest::newRow("refused: utf-16le mark, UTF-16BE declared")
            << utf16(withDeclaration("UTF-16BE"), false) << false;
        QTest::newRow("refused: utf-16be mark, UTF-16LE declared")
            << utf16(withDeclaration("UTF-16LE"), true) << false;
        QTest::newRow("refused: utf-16le mark, UTF-8 declared")
            << utf16(withDeclaration("UTF-8"), false) << false;
        QTest::newRow("refused: utf-8 mark, ISO-8859-1 declared")
            << QByteArray("\xEF\xBB\xBF") + withDeclaration("ISO-8859-1").toUtf8() << false;
        QTest::newRow("refused: utf-8 mark, UTF-16 declared")
            << QByteArray("\xEF\xBB\xBF") + withDeclaration("UTF-16").toUtf8() << false;
        QTest::newRow("refused: malformed declaration")
            << QByteArray("<?xml version=\"1.0\" encoding=UTF-8?>") + kBody.toUtf8() << false;
        QTest::newRow("refused: invalid utf-8")
            << QByteArray("<base><item shtr=\"\xC3\" sernum=\"2\" nomename=\"3\" "
                          "nomename_s=\"4\"/></base>")
            << false;
        QTest::newRow("refused: control character")
            << QByteArray("<base><item shtr=\"\x01\" sernum=\"2\" nomename=\"3\" "
                          "nomename_s=\"4\"/></base>")
            << false;

        // The nine Latin-1 names, in any letter case; é is not in CP1251 and « » are.
        for (const char* name : {"ISO-8859-1", "ISO_8859-1", "latin1", "iso-ir-100", "l1", "IBM819",
                                 "CP819", "csISOLatin1", "ISO8859-1", "LATIN1", "cp819"}) {
            QByteArray doc =
                "<?xml version=\"1.0\" encoding=\"" + QByteArray(name) + "\"?>" + latin1(latin);
            QTest::newRow(qPrintable(QStringLiteral("latin-1: ") + QLatin1String(name)))
                << doc << true;
        }
    }

    void encodings() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, accepted);
        QString reason;
        if (!accepted) {
            QVERIFY2(refused(bytes, &reason), "the file was read");
            return;
        }
        Entries got;
        try {
            got = read(bytes);
        } catch (const Error& e) {
            QFAIL(e.what());
        }
        if (bytes.contains("Caf")) {
            QCOMPARE(got.size(), std::size_t(1));
            QCOMPARE(got[0].nomename.substr(0, 3), std::string("Caf"));
            QVERIFY2(got[0].nomename != "Caf\u00e9 \u00ab1\u00bb",
                     "a letter outside CP1251 survived");
            QVERIFY(got[0].nomename.find("\u00ab1\u00bb") != std::string::npos);
            return;
        }
        QVERIFY2(got == kBodyEntries, qPrintable(describe(got)));
    }

    void structure_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("items"); // -1: refused
        const QByteArray item = "<i shtr=\"1\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\"/>";

        QTest::newRow("root without children") << QByteArray("<tovrin/>") << 0;
        QTest::newRow("empty root with whitespace") << QByteArray("<r>\n\t \r\n</r>") << 0;
        QTest::newRow("two items") << "<r>" + item + item + "</r>" << 2;
        QTest::newRow("root attributes are not read")
            << "<anything x=\"1\">" + item + "</anything>" << 1;
        QTest::newRow("comment before and after the root")
            << "<?xml version=\"1.0\"?><!-- a --><r>" + item + "</r><!-- b -->\n"
            << 1;
        QTest::newRow("processing instruction before the root")
            << "<?style x?><r>" + item + "</r>" << 1;
        QTest::newRow("content of an item is ignored")
            << QByteArray("<r><i a=\"1\" b=\"2\" c=\"3\" d=\"4\">text<sub x=\"y\"/><!-- c -->"
                          "<![CDATA[z]]><?pi?></i></r>")
            << 1;
        QTest::newRow("a whitespace character reference is whitespace")
            << "<r>" + item + "&#32;&#10;" + item + "</r>" << 2;
        QTest::newRow("internal entity")
            << QByteArray("<!DOCTYPE r [<!ENTITY co \"Co &amp; Sons\">]>"
                          "<r><i shtr=\"1\" sernum=\"2\" nomename=\"&co;\" nomename_s=\"4\"/></r>")
            << 1;
        QTest::newRow("deep nesting inside an item")
            << "<r><i a=\"1\" b=\"2\" c=\"3\" d=\"4\">" + QByteArray("<n>").repeated(100000) +
                   QByteArray("</n>").repeated(100000) + "</i></r>"
            << 1;

        QTest::newRow("three attributes")
            << QByteArray("<r><i shtr=\"1\" sernum=\"2\" nomename=\"3\"/></r>") << -1;
        QTest::newRow("three attributes after a good item")
            << "<r>" + item + "<i shtr=\"1\" sernum=\"2\" nomename=\"3\"/></r>" << -1;
        QTest::newRow("comment between items") << "<r>" + item + "<!-- x -->" + item + "</r>" << -1;
        QTest::newRow("processing instruction between items")
            << "<r>" + item + "<?pi x?>" + item + "</r>" << -1;
        QTest::newRow("cdata between items")
            << "<r>" + item + "<![CDATA[x]]>" + item + "</r>" << -1;
        QTest::newRow("whitespace cdata between items")
            << "<r>" + item + "<![CDATA[ ]]>" + item + "</r>" << -1;
        QTest::newRow("text between items") << "<r>" + item + "x" + item + "</r>" << -1;
        QTest::newRow("no-break space between items")
            << "<r>" + item + "&#160;" + item + "</r>" << -1;
        QTest::newRow("two roots") << "<r>" + item + "</r><r/>" << -1;
        QTest::newRow("declaration only") << QByteArray("<?xml version=\"1.0\"?>\n") << -1;
        QTest::newRow("empty file") << QByteArray() << -1;
        QTest::newRow("only whitespace") << QByteArray(" \n") << -1;
        QTest::newRow("duplicate attribute")
            << QByteArray("<r><i a=\"1\" a=\"1\" c=\"3\" d=\"4\"/></r>") << -1;
        QTest::newRow("undefined entity")
            << QByteArray("<r><i a=\"&x;\" b=\"2\" c=\"3\" d=\"4\"/></r>") << -1;
        QTest::newRow("deep nesting never closed")
            << "<r><i a=\"1\" b=\"2\" c=\"3\" d=\"4\">" + QByteArray("<n>").repeated(100000) << -1;
        QTest::newRow("not xml at all") << QByteArray("shtr;sernum;nomename\n1;2;3\n") << -1;
        // After a parameter-entity reference expat reads no more declarations and drops an
        // undeclared entity in an attribute value without a word.
        QTest::newRow("parameter-entity reference, undeclared entity in a value")
            << QByteArray("<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'y'>\"> %p;]>"
                          "<r><i a=\"Tom &x; Jerry\" b=\"2\" c=\"3\" d=\"4\"/></r>")
            << -1;
        QTest::newRow("parameter-entity reference alone")
            << QByteArray("<!DOCTYPE r [<!ENTITY % p \"\"> %p;]><r>") + item + "</r>" << -1;
        QTest::newRow("parameter-entity reference before an attribute list")
            << QByteArray("<!DOCTYPE r [<!ENTITY % p \"\"> %p; <!ATTLIST i e CDATA 'x'>]><r>") +
                   item + "</r>"
            << -1;
        QTest::newRow("standalone, parameter-entity reference, undeclared entity")
            << QByteArray("<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE r [<!ENTITY % p "
                          "\"<!ENTITY x 'y'>\"> %p;]><r><i a=\"&x;\" b=\"2\" c=\"3\" "
                          "d=\"4\"/></r>")
            << -1;
        QTest::newRow("parameter entity declared, never referenced")
            << QByteArray("<!DOCTYPE r [<!ENTITY % p \"\">]><r>") + item + "</r>" << 1;
        QTest::newRow("attribute defaults of the internal subset")
            << QByteArray("<!DOCTYPE r [<!ATTLIST i shtr CDATA \"1\" sernum CDATA \"2\" nomename "
                          "CDATA \"3\" nomename_s CDATA \"4\">]><r><i/><i shtr=\"5\"/></r>")
            << 2;
    }

    void structure() {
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

    void singleLineAndIndentedAgree() {
        const QByteArray oneLine =
            "<base><item shtr=\"4607001234567\" sernum=\"1204\" nomename=\"Кефир\" "
            "nomename_s=\"Кеф\"/><item shtr=\"4607001234574\" sernum=\"A1\" nomename=\"Молоко\" "
            "nomename_s=\"Мол\"/></base>";
        const QByteArray indented =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<base>\r\n\t<item "
            "shtr=\"4607001234567\" "
            "sernum=\"1204\" nomename=\"Кефир\" nomename_s=\"Кеф\"/>\r\n\t\t<item\n  "
            "shtr=\"4607001234574\"\n  sernum=\"A1\"\n  nomename=\"Молоко\"\n  "
            "nomename_s=\"Мол\"/>\r\n</base>\r\n";
        const Entries expected = {{"4607001234567", "1204", "Кефир", "Кеф"},
                                  {"4607001234574", "A1", "Молоко", "Мол"}};
        QVERIFY2(read(oneLine) == expected, qPrintable(describe(read(oneLine))));
        QVERIFY2(read(indented) == expected, qPrintable(describe(read(indented))));
    }

    void attributeOrder_data() {
        QTest::addColumn<QByteArray>("attributes");
        QTest::addColumn<QStringList>("expected"); // shtr, sernum, nomename, nomename_s

        const QStringList usual = {QStringLiteral("S"), QStringLiteral("R"), QStringLiteral("N"),
                                   QStringLiteral("NS")};
        QTest::newRow("usual order")
            << QByteArray("shtr=\"S\" sernum=\"R\" nomename=\"N\" nomename_s=\"NS\"") << usual;
        QTest::newRow("nomename_s shtr nomename sernum")
            << QByteArray("nomename_s=\"NS\" shtr=\"S\" nomename=\"N\" sernum=\"R\"") << usual;
        QTest::newRow("reversed") << QByteArray(
                                         "nomename_s=\"NS\" nomename=\"N\" sernum=\"R\" shtr=\"S\"")
                                  << usual;
        QTest::newRow("extra id shifts every position")
            << QByteArray("shtr=\"S\" sernum=\"R\" nomename=\"N\" nomename_s=\"NS\" id=\"7\"")
            << QStringList{QStringLiteral("7"), QStringLiteral("S"), QStringLiteral("R"),
                           QStringLiteral("N")};
        QTest::newRow("longer extra attribute is not read")
            << QByteArray("shtr=\"S\" sernum=\"R\" nomename=\"N\" nomename_s=\"NS\" "
                          "comment_text=\"C\"")
            << usual;
        QTest::newRow("names are never looked at")
            << QByteArray("dddd=\"4\" cc=\"2\" bbb=\"3\" a=\"1\"")
            << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                           QStringLiteral("4")};
        QTest::newRow("equal length: upper case first")
            << QByteArray("ab=\"4\" aB=\"3\" Ab=\"2\" AB=\"1\"")
            << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                           QStringLiteral("4")};
        QTest::newRow("equal length: digits and underscore")
            << QByteArray("a_=\"3\" aa=\"4\" aZ=\"2\" a1=\"1\"")
            << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                           QStringLiteral("4")};
        // Length counts UTF-16 code units, not bytes: "я" is one unit (two bytes).
        QTest::newRow("cyrillic name counts one unit per letter")
            << QByteArray("abc=\"3\" я=\"1\" ab=\"2\" abcd=\"4\"")
            << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                           QStringLiteral("4")};
        QTest::newRow("cyrillic after latin of the same length")
            << QByteArray("яя=\"4\" zz=\"2\" Яz=\"3\" a=\"1\"")
            << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                           QStringLiteral("4")};
    }

    void attributeOrder() {
        QFETCH(QByteArray, attributes);
        QFETCH(QStringList, expected);
        Entries got = read("<r><item " + attributes + "/></r>");
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(got[0].shtr), expected[0]);
        QCOMPARE(QString::fromStdString(got[0].sernum), expected[1]);
        QCOMPARE(QString::fromStdString(got[0].nomename), expected[2]);
        QCOMPARE(QString::fromStdString(got[0].nomename_s), expected[3]);
    }

    void resultsFileAsReference() {
        std::string path = dir_.filePath(QStringLiteral("results.xml")).toStdString();
        tovrin::writeResultsFile(path, {{"2", "4607001234567", "1204", "Кефир", "Кеф"}}, kCodePage);
        Entries got = tovrin::readReferenceFile(path, kCodePage);
        const Entries expected = {{"2", "4607001234567", "1204", "Кефир"}};
        QVERIFY2(got == expected, qPrintable(describe(got)));
    }

    void values_data() {
        QTest::addColumn<QByteArray>("value"); // as it stands in the file
        QTest::addColumn<QString>("expected");
        QTest::newRow("ampersand entity")
            << QByteArray("Tom &amp; Jerry") << QStringLiteral("Tom & Jerry");
        QTest::newRow("predefined entities")
            << QByteArray("&lt;&gt;&quot;&apos;") << QStringLiteral("<>\"'");
        QTest::newRow("character references")
            << QByteArray("&#x41;&#1082;&#x0451;") << QStringLiteral("Aкё");
        QTest::newRow("value over two lines")
            << QByteArray("first\nsecond") << QStringLiteral("first second");
        QTest::newRow("crlf line break is one space")
            << QByteArray("first\r\nsecond") << QStringLiteral("first second");
        QTest::newRow("tab becomes a space") << QByteArray("a\tb") << QStringLiteral("a b");
        QTest::newRow("referenced line feed stays")
            << QByteArray("a&#xA;b") << QStringLiteral("a\nb");
        QTest::newRow("spaces are kept") << QByteArray("  a  b  ") << QStringLiteral("  a  b  ");
        QTest::newRow("cyrillic unchanged")
            << QByteArray("Ёлка съешь ещё") << QStringLiteral("Ёлка съешь ещё");
        QTest::newRow("combining mark joined") << QByteArray("е\xCC\x88ж") << QStringLiteral("ёж");
        QTest::newRow("apostrophes inside quotes") << QByteArray("it's") << QStringLiteral("it's");
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void values() {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        Entries got = read("<r><item shtr=\"" + value +
                           "\" sernum=\"2\" nomename=\"3\" nomename_s=\"4\"/></r>");
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(got[0].shtr), expected);
    }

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
        tovrin::readReferenceFile(path, kCodePage,
                                  [&](std::string_view shtr, std::string_view sernum,
                                      std::string_view nomename, std::string_view) {
                                      seen.push_back(std::string(shtr) + std::string(sernum) +
                                                     std::string(nomename));
                                  });
        QCOMPARE(seen.size(), std::size_t(3));
        QVERIFY(seen[0].rfind("1aЧай ", 0) == 0 && seen[0].find("茶") == std::string::npos);
        QCOMPARE(seen[1], std::string("2bx"));

        int calls = 0;
        try {
            tovrin::readReferenceFile(
                path, kCodePage,
                [&](std::string_view, std::string_view, std::string_view, std::string_view) {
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
        const std::string bad = fixture("<r><i a=\"1\" b=\"2\" c=\"3\" d=\"4\"/><!-- x --></r>");
        QVERIFY_THROWS_EXCEPTION(
            Error, tovrin::readReferenceFile(bad, kCodePage,
                                             [&](std::string_view, std::string_view,
                                                 std::string_view, std::string_view) { ++calls; }));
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
        const QByteArray item = "<i a=\"1\" b=\"2\" c=\"3\" d=\"4\">&e;</i>";
        QTest::newRow("file entity in content")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + target + "\">]><r>" + item + "</r>";
        QTest::newRow("file url entity in content")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + target + "\">]><r>" + item + "</r>";
        QTest::newRow("http entity in content")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><r>" + item + "</r>";
        QTest::newRow("file entity in a value")
            << "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + target +
                   "\">]><r><i a=\"&e;\" b=\"2\" c=\"3\" d=\"4\"/></r>";
        QTest::newRow("external subset")
            << "<!DOCTYPE r SYSTEM \"" + dtd + "\"><r><i a=\"&m;\" b=\"2\" c=\"3\" d=\"4\"/></r>";
        QTest::newRow("external parameter entity")
            << "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dtd +
                   "\"> %p;]><r><i a=\"&m;\" b=\"2\" c=\"3\" d=\"4\"/></r>";
        QTest::newRow("public identifier")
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
        doc += "]><r><i a=\"&a12;\" b=\"2\" c=\"3\" d=\"4\">&a12;</i></r>";
        QElapsedTimer t;
        t.start();
        QVERIFY(refused(doc));
        QVERIFY2(t.elapsed() < 10000, "the expansion was not stopped early");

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
        QVERIFY(doc.size() < 300 * 1024);
        QElapsedTimer t;
        t.start();
        QString reason;
        QVERIFY(refused(doc, &reason));
        QVERIFY2(reason.contains(QStringLiteral("outgrow")), qPrintable(reason));
        QVERIFY2(t.elapsed() < 5000, "the values were not stopped early");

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
                   "\" sernum=\"s\" nomename=\"n\" nomename_s=\"m\"/>";
        doc += "</r>";
        const std::string path = fixture(doc);
        std::vector<std::string> seen;
        tovrin::ReferenceReader* self = nullptr;
        tovrin::ReferenceReader reader(
            path, kCodePage,
            [&](std::string_view shtr, std::string_view, std::string_view, std::string_view) {
                seen.emplace_back(shtr);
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

    void longSingleLine() {
        // A single value of 8 MB, and 40,000 items on one line.
        QByteArray big(8 * 1024 * 1024, 'x');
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

#include "reader_test.moc"
