// The shortcut past the code page round trip must never change a result.
#include "common/codepage.h"
#include "exchange/stable_text.h"
#include "tests/exchange/exchange_tests.h"

#include <QString>
#include <QTest>

namespace {

std::string utf8(char32_t c) {
    return QString::fromUcs4(&c, 1).toStdString();
}

} // namespace

class StableTextTest : public QObject {
    Q_OBJECT

private slots:
    void agreesWithTheConversions_data() {
        QTest::addColumn<QString>("codePage");
        for (const char* cp : {"CP1251", "CP1252", "CP1258", "KOI8-R", "CP866", "ISO-8859-7"})
            QTest::newRow(cp) << QString::fromLatin1(cp);
    }

    // Every character of the BMP alone, between letters, and followed by every combining mark
    // of the main block: wherever the shortcut says "unchanged", the round trip agrees.
    void agreesWithTheConversions() {
        QFETCH(QString, codePage);
        const std::string cp = codePage.toStdString();
        tovrin::StableText stable(cp);
        auto roundTrip = [&](const std::string& t) {
            return tovrin::SysToUTF8(tovrin::UTF8ToSys(t, cp), cp);
        };
        int kept = 0;
        for (char32_t c = 0x80; c < 0x10000; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            const std::string one = utf8(c);
            const std::string framed = "a" + one + "b";
            if (!stable.unchanged(framed))
                continue;
            ++kept;
            QCOMPARE(roundTrip(framed), framed);
            QCOMPARE(stable.roundTrip(one), roundTrip(one));
            for (char32_t m = 0x300; m < 0x370; ++m) {
                const std::string marked = one + utf8(m);
                if (stable.unchanged(marked))
                    QCOMPARE(roundTrip(marked), marked);
            }
        }
        // The shortcut does take the code page's own letters.
        QVERIFY2(kept >= 60, qPrintable(QString::number(kept)));
    }

    void cyrillicTakesTheShortcut() {
        tovrin::StableText stable("CP1251");
        QVERIFY(stable.unchanged("Съешь же ещё этих мягких французских булок, да выпей чаю №5 «»"));
        QVERIFY(!stable.unchanged("茶"));
        QVERIFY(!stable.unchanged("е\xCC\x88")); // composes into ё
        QVERIFY(!stable.unchanged("a\xFF"));     // malformed
        QVERIFY(!stable.unchanged("\xD0"));      // cut short
        QVERIFY(!stable.unchanged("\xF0\x9F\x98\x80"));
        QVERIFY(tovrin::StableText("UTF-8").unchanged("茶 е\xCC\x88"));
    }
};

QTEST_GUILESS_MAIN(StableTextTest)

#include "test_stable_text.moc"
