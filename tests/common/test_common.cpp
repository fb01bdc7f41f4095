// Code page conversions, the real boxes and the handler guard.
#include "common/codepage.h"
#include "common/error.h"
#include "common/qt_translation.h"
#include "tests/helpers/qtest_printers.h"
#include "tests/helpers/table_rows.h"
#include "ui/boxes.h"
#include "ui/guard.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <thread>

using namespace tovrin;

namespace {
// How a test closes a box.
using Press = std::function<void(QMessageBox*)>;

// Clicks the button with this text (its shortcut marker aside).
Press clickButton(const QString& text) {
    return [text](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove('&') == text)
                b->click();
    };
}
// Presses a key on the box, as the operator would.
Press pressKey(Qt::Key key) {
    return [key](QMessageBox* box) {
        QTest::keyClick(box, key);
    };
}

// Closes the next modal box with a press, and reports the box.
struct BoxCloser {
    Press press;
    QString seenText, seenTitle;
    QStringList seenButtons;
    QList<int> seenHeights;
    bool hadIcon = true;
    void arm(Press p) {
        press = std::move(p);
        QTimer::singleShot(0, [this] { poll(); });
    }
    void arm(const QString& button) { arm(clickButton(button)); }
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, [this] { poll(); });
            return;
        }
        seenText = box->text();
        seenTitle = box->windowTitle();
        hadIcon = box->icon() != QMessageBox::NoIcon;
        seenButtons.clear();
        seenHeights.clear();
        for (QAbstractButton* b : box->buttons()) {
            seenButtons << b->text();
            seenHeights << b->height();
        }
        press(box);
    }
};
} // namespace

Q_DECLARE_METATYPE(Press)

class TestCommon : public QObject {
    Q_OBJECT
private slots:
    void sysToUtf8_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QString>("codePage");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("ascii unchanged")
            << QByteArray("4607001234567") << "CP1251" << QByteArray("4607001234567");
        QTest::newRow("cp1251 bytes")
            << QByteArray("\xCA\xE5\xF4\xE8\xF0") << "CP1251" << QByteArray("Кефир");
        QTest::newRow("utf-8 code page unchanged")
            << QByteArray("\xCA\xE5") << "UTF-8" << QByteArray("\xCA\xE5");
        QTest::newRow("undefined byte") << QByteArray("a\x98z") << "CP1251" << QByteArray("a?z");
        // Converters that compose hold a base letter back until they see what follows it; an
        // undefined byte after it must not swallow it.
        QTest::newRow("cp1258 letter before undefined byte")
            << QByteArray("A\x81") << "CP1258" << QByteArray("A?");
        QTest::newRow("cp1258 letters around undefined byte")
            << QByteArray("\xE0\x81\xE0") << "CP1258" << QByteArray("à?à");
        QTest::newRow("cp1258 undefined byte first") << QByteArray("\x81"
                                                                   "A")
                                                     << "CP1258" << QByteArray("?A");
        QTest::newRow("cp1258 letter composed with the next byte")
            << QByteArray("A\xEC") << "CP1258" << QByteArray("Á");
        QTest::newRow("cp1255 letter before undefined byte")
            << QByteArray("\xE0\x81") << "CP1255" << QByteArray("א?");
        QTest::newRow("cp1255 letters around undefined bytes")
            << QByteArray("\xE0\x81\x81\xE0") << "CP1255" << QByteArray("א??א");
    }
    void sysToUtf8() {
        QFETCH(QByteArray, in);
        QFETCH(QString, codePage);
        QFETCH(QByteArray, out);
        QCOMPARE(QByteArray::fromStdString(SysToUTF8(in.toStdString(), codePage.toStdString())),
                 out);
    }

    void utf8ToSys_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QString>("codePage");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("ascii unchanged") << QByteArray("a&b") << "CP1251" << QByteArray("a&b");
        QTest::newRow("cyrillic") << QByteArray("Кефир") << "CP1251"
                                  << QByteArray("\xCA\xE5\xF4\xE8\xF0");
        QTest::newRow("chinese becomes ?") << QByteArray("a中b") << "CP1251" << QByteArray("a?b");
        QTest::newRow("cp1258 letter before a character it lacks")
            << QByteArray("A中") << "CP1258" << QByteArray("A?");
        QTest::newRow("cp1255 letter before a character it lacks")
            << QByteArray("א中א") << "CP1255" << QByteArray("\xE0?\xE0");
        QTest::newRow("malformed becomes ?")
            << QByteArray("\xD0\xBA\xFF\xD0") << "CP1251" << QByteArray("\xEA??");
        // Е followed by a combining diaeresis is composed into Ё, which CP1251 has.
        QTest::newRow("composed first")
            << QByteArray("\xD0\x95\xCC\x88") << "CP1251" << QByteArray("\xA8");
        QTest::newRow("utf-8 code page unchanged")
            << QByteArray("\xFF中") << "UTF-8" << QByteArray("\xFF中");
    }
    void utf8ToSys() {
        QFETCH(QByteArray, in);
        QFETCH(QString, codePage);
        QFETCH(QByteArray, out);
        QCOMPARE(QByteArray::fromStdString(UTF8ToSys(in.toStdString(), codePage.toStdString())),
                 out);
    }

    void roundTripLimitsToCodePage() {
        // The export's two steps: only characters of the code page survive.
        const std::string in = "Молоко 中 «x»";
        QCOMPARE(SysToUTF8(UTF8ToSys(in, "CP1251"), "CP1251"), std::string("Молоко ? «x»"));
    }

    void messageBox() {
        BoxCloser closer;
        closer.arm("OK");
        showMessage("Заполните количество!");
        QCOMPARE(closer.seenText, QString("Заполните количество!"));
        QCOMPARE(closer.seenTitle, QString("test_common"));
        QVERIFY(!closer.hadIcon);
        QCOMPARE(closer.seenButtons.size(), 1);
    }

    void questionBox_data() {
        QTest::addColumn<Press>("press");
        QTest::addColumn<bool>("answer");
        QTest::newRow("yes") << clickButton("Yes") << true;
        QTest::newRow("no") << clickButton("No") << false;
        QTest::newRow("escape") << pressKey(Qt::Key_Escape) << false;
        QTest::newRow("return takes the default") << pressKey(Qt::Key_Return) << true;
    }
    void questionBox() {
        QFETCH(Press, press);
        QFETCH(bool, answer);
        BoxCloser closer;
        closer.arm(press);
        QCOMPARE(askQuestion("Вы действительно хотите очистить базу?"), answer);
        QVERIFY(!closer.hadIcon);
    }

    // Qt's own texts follow the locale where Qt has a translation: a Russian station's question
    // box says "Да" and "Нет", with the same meaning (Yes the default, Escape No). A locale
    // without a translation keeps English.
    void questionBoxInLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("translated");
        QTest::addColumn<Press>("press");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("buttons");
        const QStringList ru{"Да", "Нет"}, en{"Yes", "No"};
        QTest::newRow("ru yes") << "ru_RU" << true << clickButton("Да") << true << ru;
        QTest::newRow("ru no") << "ru_RU" << true << clickButton("Нет") << false << ru;
        QTest::newRow("ru escape") << "ru_RU" << true << pressKey(Qt::Key_Escape) << false << ru;
        QTest::newRow("ru return takes the default")
            << "ru_RU" << true << pressKey(Qt::Key_Return) << true << ru;
        QTest::newRow("uk") << "uk_UA" << true << clickButton("Так") << true
                            << QStringList{"Так", "Ні"};
        QTest::newRow("eo has no translation") << "eo" << false << clickButton("Yes") << true << en;
        QTest::newRow("C has no translation")
            << "C" << false << pressKey(Qt::Key_Escape) << false << en;
    }
    void questionBoxInLocale() {
        QFETCH(QString, locale);
        QFETCH(bool, translated);
        QFETCH(Press, press);
        QFETCH(bool, answer);
        QFETCH(QStringList, buttons);
        QCOMPARE(installQtTranslation(QLocale(locale)), translated);
        BoxCloser closer;
        closer.arm(press);
        const bool got = askQuestion("Вы действительно хотите очистить базу?");
        installQtTranslation(QLocale(QLocale::English));
        QCOMPARE(got, answer);
        QStringList seen;
        for (const QString& b : closer.seenButtons)
            seen << QString(b).remove('&');
        seen.sort();
        buttons.sort();
        QCOMPARE(seen, buttons);
    }

    // The station's translation names no locale: Russian buttons whatever the process runs
    // under (the end-to-end test runs it in English), with the same meaning.
    void stationTranslationInAnyLocale() {
        QVERIFY(installStationQtTranslation());
        BoxCloser closer;
        closer.arm(clickButton("Нет"));
        const bool got = askQuestion("Вы действительно хотите очистить базу?");
        installQtTranslation(QLocale(QLocale::English));
        QVERIFY(!got);
        QStringList seen;
        for (const QString& b : closer.seenButtons)
            seen << QString(b).remove('&');
        seen.sort();
        QCOMPARE(seen, (QStringList{"Да", "Нет"}));
        QCOMPARE(closer.seenText, QString("Вы действительно хотите очистить базу?"));
    }

    // Every button of every box touch-sized (9 mm at 96 dpi), the texts as they were.
    void boxButtonsAreTouchSized_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("button");
        QTest::newRow("message") << int(BoxKind::Message) << "OK";
        QTest::newRow("question") << int(BoxKind::Question) << "Yes";
        QTest::newRow("application error") << int(BoxKind::ApplicationError) << "Продолжить";
    }
    void boxButtonsAreTouchSized() {
        QFETCH(int, kind);
        QFETCH(QString, button);
        BoxCloser closer;
        closer.arm(button);
        const std::string text = "Не удалось!";
        if (kind == int(BoxKind::Message))
            showMessage(text);
        else if (kind == int(BoxKind::Question))
            QVERIFY(askQuestion(text));
        else
            showApplicationError(text);
        QCOMPARE(closer.seenText, QString("Не удалось!"));
        QVERIFY(!closer.seenHeights.isEmpty());
        for (int h : closer.seenHeights)
            QVERIFY2(h >= 36, qPrintable(QString::number(h)));
    }

    // The pickers' buttons in Russian, and back in English once the translation is replaced.
    void pickerButtonsInLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("accept");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("ru open") << "ru_RU" << int(QFileDialog::AcceptOpen) << "Открыть"
                                 << "Отмена";
        QTest::newRow("ru save") << "ru_RU" << int(QFileDialog::AcceptSave) << "Сохранить"
                                 << "Отмена";
        QTest::newRow("en open") << "en_US" << int(QFileDialog::AcceptOpen) << "Open"
                                 << "Cancel";
        QTest::newRow("eo keeps English") << "eo" << int(QFileDialog::AcceptOpen) << "Open"
                                          << "Cancel";
    }
    void pickerButtonsInLocale() {
        QFETCH(QString, locale);
        QFETCH(int, mode);
        QFETCH(QString, accept);
        QFETCH(QString, cancel);
        installQtTranslation(QLocale(locale));
        QFileDialog picker;
        picker.setOption(QFileDialog::DontUseNativeDialog);
        picker.setAcceptMode(QFileDialog::AcceptMode(mode));
        auto* box = picker.findChild<QDialogButtonBox*>();
        QVERIFY(box);
        QAbstractButton* ok = box->button(
            mode == int(QFileDialog::AcceptOpen) ? QDialogButtonBox::Open : QDialogButtonBox::Save);
        QAbstractButton* no = box->button(QDialogButtonBox::Cancel);
        const QString okText = ok ? ok->text().remove('&') : QString();
        const QString noText = no ? no->text().remove('&') : QString();
        installQtTranslation(QLocale(QLocale::English));
        QCOMPARE(okText, accept);
        QCOMPARE(noText, cancel);
    }

    void guardShowsEscapedErrorAndGoesOn() {
        BoxCloser closer;
        closer.arm("Продолжить");
        bool after = false;
        runGuarded([] { throw Error("MySQL50Connection2 : Server connect failed."); });
        after = true;
        QVERIFY(after);
        QCOMPARE(closer.seenText, QString("MySQL50Connection2 : Server connect failed."));
        QCOMPARE(closer.seenButtons, (QStringList{"Продолжить", "Завершить программу"}));
    }

    void endingFromErrorDisplayEndsWithZero() {
        if (qEnvironmentVariableIsSet("TOVRIN_CHILD")) {
            BoxCloser closer;
            closer.arm("Завершить программу");
            runGuarded([] { throw Error("boom"); });
            std::_Exit(3); // not reached when the display ends the process
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOVRIN_CHILD", "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"endingFromErrorDisplayEndsWithZero"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

QTEST_MAIN(TestCommon)
#include "test_common.moc"
