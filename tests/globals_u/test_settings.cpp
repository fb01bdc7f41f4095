// The settings dialog: its layout, the fields and the settings, saving, the pickers, the exit,
// and the creation of the database and its tables on the test server.
#include "common/error.h"
#include "db/connection.h"
#include "db/create_database.h"
#include "globals/globals.h"
#include "globals/password.h"
#include "globals_u/form1.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/file_checks.h"
#include "tests/helpers/table_rows.h"
#include "tests/helpers/test_server.h"
#include "ui/boxes.h"
#include "ui/kiosk_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <map>

using namespace tovrin;
using tovrin::test::BoxRecorder;
using tovrin::test::fileBytes;
using tovrin::test::TestServer;

namespace {

// The tests compare box texts with these strings whole, so any change of wording in the dialog,
// even of punctuation, has to be made here as well.
const std::string kSuccess = "База данных создана. Выйдите из программы и зайдите вновь!";
const std::string kFailed = "Не удалось!";
const std::string kExitMessage =
    "Для вступления изменений в силу программа будет завершена (запустите вновь)";

// One value per setting, filled by position in the braces below. The order is that of copying in
// the dialog, so the second member belongs to LabeledEdit6 and the third to LabeledEdit2. The
// defaulted comparison lets QCOMPARE check six values in one step.
struct Six {
    std::string baseSh, out, server, base, login, pass;
    bool operator==(const Six&) const = default;
};

// Reads the global settings as they stand in memory, so a test can tell what was copied there from
// what only stands in a field or in the file.
Six currentSettings() {
    return {BaseShFile, OutFile, MySQLServer, MySQLBase, MySQLLogin, MySQLPass};
}
// Changes memory only; the file stays as it is. Called with empty braces it empties all six, which
// the tests do before ReadConfig so that no old value can pass for one that was read.
void setSettings(const Six& s) {
    BaseShFile = s.baseSh;
    OutFile = s.out;
    MySQLServer = s.server;
    MySQLBase = s.base;
    MySQLLogin = s.login;
    MySQLPass = s.pass;
}
// Follows the member order of Six, not the numbers in the field names: 1, 6, 2, 3, 4, 5. Swapping
// two entries here but not in setFields would make the comparisons mix up the fields.
Six fieldsOf(const TForm1& f) {
    auto t = [](const QLineEdit* e) {
        return e->text().toStdString();
    };
    return {t(f.LabeledEdit1), t(f.LabeledEdit6), t(f.LabeledEdit2),
            t(f.LabeledEdit3), t(f.LabeledEdit4), t(f.LabeledEdit5)};
}
// Works like typing without saving: the settings and the file keep their values until a button is
// pressed.
void setFields(TForm1& f, const Six& s) {
    auto q = [](const std::string& v) {
        return QString::fromStdString(v);
    };
    f.LabeledEdit1->setText(q(s.baseSh));
    f.LabeledEdit6->setText(q(s.out));
    f.LabeledEdit2->setText(q(s.server));
    f.LabeledEdit3->setText(q(s.base));
    f.LabeledEdit4->setText(q(s.login));
    f.LabeledEdit5->setText(q(s.pass));
}
// QtTest finds this overload by the argument's type and prints its text when a comparison of two
// Six values fails. The returned array is released by QtTest, so it must come from QTest::toString
// and not be a pointer into a local string.
char* toString(const Six& s) {
    return QTest::toString(QString::fromStdString(s.baseSh + "|" + s.out + "|" + s.server + "|" +
                                                  s.base + "|" + s.login + "|" + s.pass));
}

// Replaces the value of a "pass=" line with "<pass>" once it is checked to be the protected
// form of `password` (the protected form differs at every save).
QByteArray maskPassword(const QByteArray& bytes, const std::string& password) {
    // Splitting at LF leaves the CR at the end of each line, and joining with LF puts the bytes
    // back as they were. So the line ends still take part in the comparison that follows.
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray& line : lines) {
        if (!line.startsWith("pass="))
            continue;
        // Takes what follows "pass=" without the CR. For "pass=ABC\r" mid(5) gives "ABC\r" and
        // chopped(1) gives "ABC"; with the CR left in, the check of the protected form would see
        // one character too many.
        std::string value = line.mid(5).chopped(line.endsWith('\r') ? 1 : 0).toStdString();
        // The returned text equals no expected file content, so the caller's comparison fails and
        // prints the offending line. With an empty password no "pass=" line is expected, the loop
        // changes nothing, and a leftover line would end up here or show up as a difference.
        if (!isProtectedPassword(value) || unprotectPassword(value) != password)
            return "(pass line not the protected password: " + line + ")";
        line = "pass=<pass>" + QByteArray(line.endsWith('\r') ? "\r" : "");
    }
    return lines.join('\n');
}

// Hidden entries are included, so a temporary file left behind by a save would be seen too.
QStringList entriesOf(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

std::vector<std::string> texts(const BoxRecorder& boxes) {
    return boxes.texts();
}

// Runs `act` on the first modal widget (other than the dialog itself) that appears while it
// lives. Any later one (a question nobody expected) is recorded and closed, and so is the
// first when `act` leaves it open for 10 s, so a wrong box fails the test instead of hanging it.
class ModalDriver {
public:
    // The click that opens a picker returns only once the picker is closed, so the test cannot act
    // after it. The timer keeps firing in the picker's own event loop and does the work from
    // there. Create the driver before the click.
    explicit ModalDriver(std::function<void(QWidget*)> act) : act_(std::move(act)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] { tick(); });
        poll_.start(20);
    }
    // True as soon as a modal widget was seen, which is before `act` has run. Tests that need to
    // know how far `act` got keep a flag of their own.
    bool acted() const { return first_ != nullptr; }
    QStringList unexpected;

private:
    void tick() {
        // The settings dialog may itself be the active modal widget; acting on it would close the
        // window under test.
        QWidget* w = QApplication::activeModalWidget();
        if (!w || qobject_cast<TForm1*>(w))
            return;
        if (!first_) {
            first_ = w;
            // The ten seconds are counted from here and include the time `act` itself takes, so an
            // `act` that waits must stay well below them.
            since_.start();
            // Not from inside this tick: a box that `act` opens must not stop the polling.
            QTimer::singleShot(0, w, [this, w] { act_(w); });
            return;
        }
        // The first widget is compared by address only and is used only while it is the active
        // modal one, so its destruction between two ticks does no harm here.
        if (w != first_) {
            unexpected << QString::fromUtf8(w->metaObject()->className());
            w->close();
        } else if (since_.elapsed() > 10000) {
            // Still the first widget, more than ten seconds after it appeared. The entry makes a
            // test that expects an empty or an exact list fail, and closing the widget lets the
            // blocked click return.
            unexpected << QStringLiteral("left open");
            w->close();
        }
    }
    std::function<void(QWidget*)> act_;
    QTimer poll_;
    QWidget* first_ = nullptr;
    QElapsedTimer since_;
};

// The child of exitEndsProcess: presses "Выйти" in the modal dialog; the process must end
// inside the click. Boxes are printed so the parent sees them.
class PrintingAnswerer : public BoxAnswerer {
public:
    // The kind goes in front of the text because the parent compares the whole output: the same
    // words shown as another kind of box would print "other:" and fail.
    bool answer(BoxKind kind, const std::string& text) override {
        std::printf("%s:%s\n", kind == BoxKind::Message ? "message" : "other", text.c_str());
        // Standard output into a pipe is buffered, and the process is to end inside the click.
        // Flushing at once brings the line to the parent whatever way the process ends.
        std::fflush(stdout);
        return false;
    }
};

// Order matters: the answerer and the file path are set before the form exists, so no real box
// waits for a user and the parent's temporary file is the one that would be written.
int runExitChild() {
    PrintingAnswerer answerer;
    setBoxAnswerer(&answerer);
    setConfigFilePathForTesting(qEnvironmentVariable("TOVRIN_TEST_EXIT_CHILD").toStdString());
    // The setting and the field get different values, so there is an unsaved edit at the time of
    // the exit. Had the exit saved anything, the parent would find the file.
    MySQLBase = "before";
    TForm1 form;
    // Queued before exec, it runs once the dialog's event loop has started, so the click happens
    // in the modal dialog as it does for a user.
    QTimer::singleShot(0, &form, [&] {
        form.LabeledEdit3->setText(QStringLiteral("edited"));
        form.SpeedButton4->click();
    });
    form.exec();
    // Reached only when the dialog closed without ending the process. The extra line and exit code
    // 3 both fail the parent's checks; a dialog that stays open is caught by the parent's time
    // limit instead.
    std::printf("still running\n");
    return 3;
}

// Turns the form's own good login into the one a case tries.
using Login = std::function<void(std::string& user, std::string& password)>;

} // namespace

// Needed so that a test table can hold a Login in a column and QFETCH can take it out again.
Q_DECLARE_METATYPE(Login)

class TestSettings : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;
    // Lives for the whole run, unlike `dir`, which init makes anew for each test row. The folder
    // of the password keys therefore stays the same across all rows.
    std::unique_ptr<QTemporaryDir> keys;
    std::unique_ptr<QTemporaryDir> dir;
    // Declared after `dir`, so that even without cleanup the form would be destroyed before the
    // folder holding its file.
    std::unique_ptr<TForm1> form;
    QString ini;
    std::string tag;            // in every database name this program creates
    std::string user, password; // an account of this program's own, for the general log
    // Goes up with each name made, so two rows with the same pattern still get different
    // databases.
    int counter = 0;

    // Puts the program's tag and a running number in place of the first '#', or at the end when
    // there is none. With tag "st12_345" and counter 1, "settings_#" becomes
    // "settings_st12_345_1". An empty pattern would give a name too, so a test of the empty name
    // must not call this.
    std::string uniqueName(const std::string& pattern) {
        std::string out = pattern;
        const std::string id = tag + "_" + std::to_string(++counter);
        auto at = out.find('#');
        return at == std::string::npos ? out + id : out.replace(at, 1, id);
    }

    // The databases of this program on the server (other programs create theirs meanwhile).
    std::vector<std::string> ownDatabases() {
        std::vector<std::string> out;
        // The server is shared, so the full list can change during a test. Filtering by the tag
        // makes a comparison of before and after depend on this program alone.
        for (const auto& row : server->query({}, "SHOW DATABASES"))
            if (row.at(0) && row.at(0)->find(tag) != std::string::npos)
                out.push_back(*row.at(0));
        return out;
    }
    bool databaseExists(const std::string& name) { return server->databaseExists(name); }
    std::vector<std::string> tablesOf(const std::string& name) { return server->tablesOf(name); }
    // Leaves both paths empty and logs in with the program's own account. That account is what
    // loggedNow filters by, so statements of other users of the server stay out of the comparison.
    void fillForServer(const std::string& base) {
        setFields(*form, {"", "", server->host(), base, user, password});
    }
    // Removes blanks and semicolons from the end in any mixture, so "... AUTO_INCREMENT=1 ;" and
    // "... AUTO_INCREMENT=1" compare equal. Anything inside the statement stays untouched.
    static std::string logged(const std::string& statement) {
        std::string s = statement;
        while (!s.empty() && (s.back() == ';' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    // The statements of the database's creation as the server logs them (without the final
    // " ;"), for the database named by `quotedBase` as the statement quotes it: the button's
    // three, with the look for the reference table before its creation and the lookup's index
    // for a table it creates (`tableStood`: none).
    static std::vector<std::string> expectedStatements(const std::string& quotedBase,
                                                       bool tableStood = false) {
        // The list is in the order of sending and is compared whole, so an added, missing or
        // reordered statement fails the tests. It has six entries for a new reference table and
        // four when the table stood already.
        std::vector<std::string> out = {
            "CREATE DATABASE IF NOT EXISTS " + quotedBase +
                " DEFAULT CHARACTER SET utf8 COLLATE utf8_general_ci",
            "select count(*) from information_schema.TABLES where TABLE_SCHEMA = database() and "
            "TABLE_NAME = 'shtr_base'",
            "CREATE TABLE IF NOT EXISTS `shtr_base` (`id` int(11) NOT NULL AUTO_INCREMENT,"
            "`nomename` text NOT NULL,`nomename_s` text NOT NULL,`sernum` text NOT NULL,`shtr` "
            "text NOT NULL,PRIMARY KEY (`id`)) AUTO_INCREMENT=1"};
        // These two belong between the two table creations, which is why they are inserted before
        // the last entry is appended: the index is looked for and added while the second table has
        // yet to be created.
        if (!tableStood)
            out.insert(out.end(),
                       {"select count(*) from information_schema.STATISTICS where TABLE_SCHEMA = "
                        "database() and TABLE_NAME = 'shtr_base' and SEQ_IN_INDEX = 1 and "
                        "COLUMN_NAME = 'shtr' and (SUB_PART is null or SUB_PART >= 13) and "
                        "INDEX_TYPE not in ('FULLTEXT', 'SPATIAL')",
                        "ALTER TABLE `shtr_base` ADD INDEX `shtr` (`shtr`(20))"});
        // Sent in both cases, since IF NOT EXISTS leaves it to the server to skip a table that
        // stands.
        out.emplace_back(
            "CREATE TABLE IF NOT EXISTS `base` (`id` int(11) NOT NULL AUTO_INCREMENT,"
            "`cnt` int(11),`nomename` VARCHAR (100) NOT NULL,`nomename_s` VARCHAR (100) "
            "NOT NULL,`sernum` VARCHAR (20) NOT NULL,`shtr` VARCHAR (20) NOT NULL,"
            "PRIMARY KEY (`id`)) AUTO_INCREMENT=1");
        return out;
    }
    // The box shown when the field of this caption holds a line break.
    static std::string lineBreakRefusal(const std::string& caption) {
        // The caption is the one the user sees beside the field, not the field's name, so captions
        // and refusals have to be changed together.
        return "Поле \"" + caption +
               "\" содержит перевод строки. Такое значение сохранить нельзя: уберите перевод "
               "строки и сохраните снова. Настройки не сохранены.";
    }
    // Returns what this account has sent since the log was last emptied. Call truncateGeneralLog
    // right before the press under test, or statements of earlier presses and rows come along.
    std::vector<std::string> loggedNow() {
        std::vector<std::string> out;
        for (const auto& s : server->loggedStatements(user))
            out.push_back(logged(s));
        return out;
    }

private slots:
    void initTestCase() {
        // As the station's start-up does.
        keepWindowsFromStayingMinimized(*qApp);
        server = &TestServer::shared();
        keys = std::make_unique<QTemporaryDir>();
        QVERIFY(keys->isValid());
        // Set before any password is protected, so the run uses keys of its own in a temporary
        // folder and leaves those of the user alone.
        setPasswordKeyDirForTesting(QFile::encodeName(keys->filePath("keys")).toStdString());
        // The process number separates programs running at the same time, and the time separates
        // runs that happen to get the same number. Process 4321 at a time ending in 67890 gives
        // "st4321_67890".
        tag = "st" + std::to_string(QCoreApplication::applicationPid()) + "_" +
              std::to_string(QDateTime::currentMSecsSinceEpoch() % 100000);
        user = "settings_" + tag;
        password = "pw-" + tag;
        std::string sql;
        // MySQL picks an account by user and host together, and a local connection may count as
        // either of these hosts, so the account is made for both.
        for (const char* h : {"127.0.0.1", "localhost"}) {
            const std::string account = TestServer::quoted(user) + "@'" + h + "'";
            // Each round adds two statements, one that creates the account and one that grants it
            // everything. The rights are needed to create databases; the failing cases use the
            // test server's limited account instead.
            sql.append("CREATE USER ").append(account).append(" IDENTIFIED BY ");
            sql.append(TestServer::quoted(password)).append(";GRANT ALL PRIVILEGES ON *.* TO ");
            sql.append(account).append(";");
        }
        server->exec({}, sql);
        // Without the general log loggedNow would have nothing to read, and the tests that compare
        // statements would fail.
        server->enableGeneralLog();
    }

    // Runs before each row. The file path and the empty settings come before the form, so a form
    // never starts with values or a path of the row before.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // The file is only named here, not created, so a test can prove that nothing was saved
        // simply by checking that it does not exist.
        ini = dir->filePath("tovrin.ini");
        setConfigFilePathForTesting(QFile::encodeName(ini).toStdString());
        setSettings({});
        form = std::make_unique<TForm1>();
    }
    // QtTest calls this after a failed row too, so nothing of it may depend on the test having
    // reached its end.
    void cleanup() {
        // The hook is static and outlives the form, while the lambdas put into it capture locals
        // of the test by reference. Left in place, it would be called in a later row with
        // references to variables that are gone.
        TForm1::execPickerForTesting = nullptr;
        // The form goes before its folder, and the path is reset in between, so no object is left
        // that could write into a removed folder.
        form.reset();
        setConfigFilePathForTesting({});
        dir.reset();
    }

    // ---------------------------------------------------------------- layout

    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        // The widget's name serves as row name as well, so a failure says at once which widget is
        // out of place.
        auto row = [](const char* n, const char* p, QRect g, const char* c) {
            QTest::newRow(n) << QString::fromUtf8(n) << QString::fromUtf8(p) << g
                             << QString::fromUtf8(c);
        };
        // The geometry is relative to the parent. The panel starts at 343 and is 170 wide, which
        // reaches the dialog's width of 513; the buttons in it count from the panel's corner, so x
        // = 1 there is 344 in the dialog.
        row("Panel1", "Form1", {343, 0, 170, 240}, "");
        row("SpeedButton3", "Panel1", {1, 159, 168, 40}, "Сохранить");
        row("SpeedButton4", "Panel1", {1, 199, 168, 40}, "Выйти");
        // The fields are expected to be empty because init empties the settings and the dialog
        // fills its fields from them when shown.
        row("LabeledEdit1", "Form1", {8, 24, 264, 21}, "");
        row("SpeedButton1", "Form1", {272, 23, 64, 22}, "Выбрать");
        row("Label1", "Form1", {8, 48, 142, 14}, "Файл для выгрузки данных");
        row("LabeledEdit6", "Form1", {8, 63, 264, 21}, "");
        row("SpeedButton5", "Form1", {272, 63, 63, 22}, "Выбать");
        row("LabeledEdit2", "Form1", {8, 116, 128, 21}, "");
        row("LabeledEdit3", "Form1", {144, 116, 128, 21}, "");
        row("LabeledEdit4", "Form1", {8, 168, 128, 21}, "");
        row("LabeledEdit5", "Form1", {144, 168, 128, 21}, "");
        row("SpeedButton2", "Form1", {104, 200, 168, 22}, "Создать базу и таблицы");
    }
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        form->show();
        // Widgets are looked up by object name, so these names have to stay even if the members of
        // the form are renamed.
        auto* w = form->findChild<QWidget*>(name);
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QCOMPARE(w->parentWidget()->objectName(), parent);
        QCOMPARE(w->geometry(), geometry);
        QString text;
        // A widget of none of these three types, such as the panel, leaves the text empty, which
        // is what its row expects.
        if (auto* b = qobject_cast<QPushButton*>(w))
            text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            text = e->text();
        QCOMPARE(text, caption);
    }

    // There is no row for LabeledEdit6. Its caption is Label1, a label with a fixed place in the
    // layout table: it ends at 48 + 14 = 62, one pixel above the field at 63, so the rule of three
    // pixels does not hold for it.
    void captions_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("caption");
        QTest::newRow("1") << "LabeledEdit1Label"
                           << "LabeledEdit1" << QString::fromUtf8("Файл для импорта штрихкодов");
        QTest::newRow("2") << "LabeledEdit2Label"
                           << "LabeledEdit2" << QString::fromUtf8("MySQL сервер");
        QTest::newRow("3") << "LabeledEdit3Label"
                           << "LabeledEdit3" << QString::fromUtf8("Имя базы");
        QTest::newRow("4") << "LabeledEdit4Label"
                           << "LabeledEdit4" << QString::fromUtf8("Логин");
        QTest::newRow("5") << "LabeledEdit5Label"
                           << "LabeledEdit5" << QString::fromUtf8("Пароль");
    }
    // A field's caption stands 3 pixels above it, left-aligned with it, its text shown whole.
    void captions() {
        QFETCH(QString, label);
        QFETCH(QString, field);
        QFETCH(QString, caption);
        form->show();
        auto* l = form->findChild<QLabel*>(label);
        auto* f = form->findChild<QLineEdit*>(field);
        QVERIFY(l);
        QVERIFY(f);
        QVERIFY(l->isVisible());
        QCOMPARE(l->text(), caption);
        QCOMPARE(l->x(), f->x());
        // For a field at y = 24 the label's bottom edge has to be at 21, whatever height the font
        // gives the label. That is why these labels are checked by the rule and not by fixed
        // geometry.
        QCOMPARE(l->y() + l->height() + 3, f->y());
        // A label that is too narrow would still return its full text, so the width is measured
        // against the font as well.
        QVERIFY(l->width() >= l->fontMetrics().horizontalAdvance(caption));
        QCOMPARE(l->buddy(), f);
    }

    void windowAndControls() {
        QCOMPARE(form->windowTitle(), QString::fromUtf8("Настройка"));
        const Qt::WindowFlags flags = form->windowFlags();
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        // Equal minimum and maximum sizes are what keeps the dialog from being resized; the
        // missing size grip only removes the handle.
        QCOMPARE(form->minimumSize(), QSize(513, 240));
        QCOMPARE(form->maximumSize(), QSize(513, 240));
        QVERIFY(!form->isSizeGripEnabled());

        // Its client area is shown at its designed place every time, also after being moved
        // meanwhile.
        for (int i = 0; i < 2; ++i) {
            // The second round is the real check: the window was moved to (10, 10) at the end of
            // the first, so a dialog that merely kept its last position would fail the comparison.
            form->show();
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
            QCOMPARE(form->geometry(), QRect(412, 367, 513, 240));
            form->move(10, 10);
            form->close();
        }

        // The panel's background is expected to be the colour of disabled text in the dialog's own
        // palette, so it follows the style instead of being a fixed colour.
        QCOMPARE(form->Panel1->palette().color(QPalette::Window),
                 form->palette().color(QPalette::Disabled, QPalette::WindowText));
        // A child widget paints its window colour only with this switched on; with the palette
        // alone the panel would look like the dialog behind it.
        QVERIFY(form->Panel1->autoFillBackground());
        QCOMPARE(form->SpeedButton3->font().pixelSize(), 24);
        QCOMPARE(form->SpeedButton4->font().pixelSize(), 24);
        QCOMPARE(form->SpeedButton1->font(), QApplication::font());
        QCOMPARE(form->LabeledEdit1->font(), QApplication::font());

        QList<QPushButton*> buttons; // those of the dialog itself, not of its pickers
        // The pickers are children of the dialog and have buttons of their own, which findChildren
        // returns too. Comparing the window keeps those out, and the count of five holds for the
        // dialog alone.
        for (QPushButton* b : form->findChildren<QPushButton*>())
            if (b->window() == form.get())
                buttons << b;
        QCOMPARE(buttons.size(), 5);
        for (QPushButton* b : buttons) {
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
            // Qt makes push buttons in a dialog automatic defaults unless told otherwise, and
            // Enter in a field would then press one of them.
            QVERIFY(!b->autoDefault());
            QVERIFY(!b->isDefault());
        }
        QCOMPARE(form->LabeledEdit5->echoMode(), QLineEdit::Password);
        for (QLineEdit* e : {form->LabeledEdit1, form->LabeledEdit2, form->LabeledEdit3,
                             form->LabeledEdit4, form->LabeledEdit6})
            QCOMPARE(e->echoMode(), QLineEdit::Normal);
    }

    // A window minimised all the same (a window manager's key binding, a pager) comes back at
    // once with the state it had, the modal dialog too; nothing is copied or saved meanwhile.
    void minimisedWindowsComeBack_data() {
        QTest::addColumn<bool>("maximized");
        QTest::newRow("normal") << false;
        QTest::newRow("maximised") << true;
    }
    void minimisedWindowsComeBack() {
        QFETCH(bool, maximized);
        // A plain window without a frame, not the settings dialog, shows that the restoring works
        // for a window that knows nothing about it.
        QWidget window;
        window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        window.resize(300, 200);
        if (maximized)
            window.showMaximized();
        else
            window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Taken after the window is exposed, when the state is settled, and used below both as the
        // base of the change and as the result to wait for.
        const Qt::WindowStates before = window.windowState();
        // The minimised flag is added to the present state, so a maximised window has to come back
        // maximised and not merely visible.
        window.setWindowState(before | Qt::WindowMinimized);
        // Waits for the state instead of checking at once, because the window may come back only
        // after further events.
        QTRY_COMPARE(window.windowState(), before);
        QVERIFY(window.isVisible());

        BoxRecorder boxes;
        const Six saved{"/a.xml", "/b.xml", "srv", "base", "login", "pw"};
        setSettings(saved);
        bool back = false;
        // The second half runs inside exec, since the dialog has to be modal while it is
        // minimised.
        QTimer::singleShot(0, form.get(), [&] {
            form->LabeledEdit3->setText(QStringLiteral("edited"));
            form->setWindowState(form->windowState() | Qt::WindowMinimized);
            // Leaves the event loop 200 ms to bring the dialog back before looking. The edit made
            // above is there so that an unwanted save or copy would show in the checks after exec.
            QTimer::singleShot(200, form.get(), [&] {
                // All three are needed: a dialog can be visible yet minimised, or be back without
                // being the modal one, and then the windows behind it would take input.
                back = form->isVisible() && !(form->windowState() & Qt::WindowMinimized) &&
                       QApplication::activeModalWidget() == form.get();
                form->close();
            });
        });
        form->exec();
        QVERIFY(back);
        QCOMPARE(currentSettings(), saved);
        QVERIFY(!QFile::exists(ini));
        QVERIFY(boxes.shown.empty());
    }

    // Tab walks the fields 1 to 6, the export path last; the buttons are never visited.
    void tabOrder() {
        form->show();
        form->activateWindow();
        // Keys go to the focus widget, and Qt has one only while a window of the application is
        // active.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(QApplication::focusWidget(), form->LabeledEdit1);
        QStringList walked;
        // Six presses for six fields, so the last one has to come back to the first field. A
        // button in the tab order would push a field out of the list.
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            walked << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(walked, (QStringList{"LabeledEdit2", "LabeledEdit3", "LabeledEdit4",
                                      "LabeledEdit5", "LabeledEdit6", "LabeledEdit1"}));
        // Once more from a focus set directly, so the step from the password to the export path
        // does not depend on having walked there.
        form->LabeledEdit5->setFocus();
        QTest::keyClick(form->LabeledEdit5, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->LabeledEdit6);
    }

    // No key is bound to a button: Enter presses nothing, Escape does not close the dialog.
    void noDefaultOrCancelButton() {
        BoxRecorder boxes;
        bool ran = false;
        bool visibleAfterKeys = false;
        // exec blocks, so the keys are sent from its event loop. The flag proves that this part
        // ran at all and that the dialog did not end before it.
        QTimer::singleShot(0, form.get(), [&] {
            ran = true;
            form->LabeledEdit3->setFocus();
            // Return and Enter are separate key codes, of the main block and the number pad, so
            // both are tried.
            QTest::keyClick(form->LabeledEdit3, Qt::Key_Return);
            QTest::keyClick(form->LabeledEdit3, Qt::Key_Enter);
            QTest::keyClick(form->LabeledEdit3, Qt::Key_Escape);
            // Noted before the dialog is closed by the test itself; afterwards it would be hidden
            // in any case.
            visibleAfterKeys = form->isVisible();
            form->close();
        });
        form->exec();
        QVERIFY(ran);
        QVERIFY(visibleAfterKeys);
        QVERIFY(boxes.shown.empty());
        QVERIFY(!QFile::exists(ini));
    }

    // ---------------------------------------------------------------- fields and settings

    void fieldsFromSettingsOnEveryShow() {
        const Six first{"/in/a.xml", "/out/b.xml", "srv", "base1", "user1", "secret1"};
        // Some values are empty on purpose: a dialog that skipped empty settings would go on
        // showing "/out/b.xml" or "secret1" from the first showing. The Cyrillic ones check the
        // conversion to and from UTF-8.
        const Six second{"/in/другой.xml", "", "srv2", "", "пользователь", ""};
        setSettings(first);
        form->show();
        QCOMPARE(fieldsOf(*form), first);
        form->close();
        setSettings(second);
        form->show();
        QCOMPARE(fieldsOf(*form), second);
        QVERIFY(!QFile::exists(ini));
    }

    void closeBoxLosesEdits_data() {
        QTest::addColumn<bool>("byReject");
        QTest::newRow("close box") << false;
        QTest::newRow("reject") << true;
    }
    void closeBoxLosesEdits() {
        QFETCH(bool, byReject);
        BoxRecorder boxes;
        const Six saved{"/in/a.xml", "/out/b.xml", "srv", "base1", "user1", "secret1"};
        setSettings(saved);
        QTimer::singleShot(0, form.get(), [&] {
            // The digit in each value is the number of its field, and the odd order is that of
            // Six.
            setFields(*form, {"x1", "x6", "x2", "x3", "x4", "x5"});
            if (byReject)
                form->reject();
            else
                form->close();
        });
        form->exec();
        QVERIFY(!form->isVisible());
        QCOMPARE(currentSettings(), saved);
        QVERIFY(!QFile::exists(ini));
        // The same dialog object is shown again, so the edits must be replaced from the settings
        // and not merely dropped with the object.
        form->show();
        QCOMPARE(fieldsOf(*form), saved);
        QVERIFY(boxes.shown.empty());
    }

    // The expected bytes give the rules of the file: lines end in CR LF, an empty value has no
    // line, a section without values has no heading, and one blank line parts the two sections.
    void save_data() {
        QTest::addColumn<QString>("f1");
        QTest::addColumn<QString>("f6");
        QTest::addColumn<QString>("f2");
        QTest::addColumn<QString>("f3");
        QTest::addColumn<QString>("f4");
        QTest::addColumn<QString>("f5");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("all six")
            << "/srv/in/штрихкоды.xml"
            << "/srv/out/итог.xml"
            << "db.local"
            << "склад"
            << "оператор"
            << "p@ss=word 1"
            << QByteArray("[SCAN]\r\nbase_sh_file=/srv/in/штрихкоды.xml\r\n"
                          "base_file=/srv/out/итог.xml\r\n\r\n[MYSQL]\r\nserver=db.local\r\n"
                          "base=склад\r\nlogin=оператор\r\npass=<pass>\r\n");
        // Values with blanks, backslashes, "=" and ";" stand in the file as they are, without
        // quotes or escapes. Reading must therefore split a line at its first "=":
        // "base_file=x=y;z" has to give "x=y;z".
        QTest::newRow("empty password")
            << "C:\\in\\a b.xml"
            << "x=y;z"
            << "10.0.0.5"
            << "my-base"
            << "root"
            << ""
            << QByteArray("[SCAN]\r\nbase_sh_file=C:\\in\\a b.xml\r\nbase_file=x=y;z\r\n\r\n"
                          "[MYSQL]\r\nserver=10.0.0.5\r\nbase=my-base\r\nlogin=root\r\n");
        QTest::newRow("only paths") << "/a.xml"
                                    << "/b.xml"
                                    << ""
                                    << ""
                                    << ""
                                    << ""
                                    << QByteArray("[SCAN]\r\nbase_sh_file=/a.xml\r\n"
                                                  "base_file=/b.xml\r\n");
        // Even with nothing to store the file is written, so the test can tell an empty file from
        // a save that never happened.
        QTest::newRow("all empty") << ""
                                   << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "" << QByteArray("");
    }
    // "Сохранить" copies each field into its setting and writes the file; no message, the
    // dialog stays open, and a second press writes the same content.
    void save() {
        QFETCH(QString, f1);
        QFETCH(QString, f6);
        QFETCH(QString, f2);
        QFETCH(QString, f3);
        QFETCH(QString, f4);
        QFETCH(QString, f5);
        QFETCH(QByteArray, expected);
        BoxRecorder boxes;
        form->show();
        const Six fields{f1.toStdString(), f6.toStdString(), f2.toStdString(),
                         f3.toStdString(), f4.toStdString(), f5.toStdString()};
        setFields(*form, fields);
        QTest::mouseClick(form->SpeedButton3, Qt::LeftButton);
        // Checked before the file, so a failure shows whether the copying into the settings or the
        // writing went wrong.
        QCOMPARE(currentSettings(), fields);
        QVERIFY(QFile::exists(ini));
        // The protected password cannot be written into the table, as it differs from run to run,
        // so it is checked against the field and masked before the comparison.
        QCOMPARE(maskPassword(fileBytes(ini), fields.pass), expected);
        QVERIFY(boxes.shown.empty());
        QVERIFY(form->isVisible());
        QCOMPARE(fieldsOf(*form), fields);

        const QByteArray firstBytes = fileBytes(ini);
        QTest::mouseClick(form->SpeedButton3, Qt::LeftButton);
        QCOMPARE(maskPassword(fileBytes(ini), fields.pass), expected);
        // Byte for byte: the unchanged password keeps its protected form.
        QCOMPARE(fileBytes(ini), firstBytes);
        QVERIFY(boxes.shown.empty());

        // What was saved is what the next start reads.
        setSettings({});
        // The settings were emptied just before, so each value compared below can only come from
        // the file. This also checks the way back of the protected password.
        ReadConfig();
        QCOMPARE(currentSettings(), fields);
    }

    // A dialog closed and shown again, with nothing edited, saves the same bytes once more; a
    // changed password alone changes its line.
    void saveAgainAfterShowWritesSameBytes() {
        BoxRecorder boxes;
        setSettings({"/a.xml", "/b.xml", "srv", "base", "login", "secret"});
        form->show();
        form->SpeedButton3->click();
        const QByteArray first = fileBytes(ini);
        form->close();
        setSettings({});
        // Emptying and reading stands for a restart of the program. The equality below then
        // requires that the protected form read from the file is kept, since protecting the same
        // password anew would give other bytes.
        ReadConfig();
        form->show();
        form->SpeedButton3->click();
        QCOMPARE(fileBytes(ini), first);
        form->LabeledEdit5->setText(QStringLiteral("secret2"));
        form->SpeedButton3->click();
        const QByteArray changed = fileBytes(ini);
        QVERIFY(changed != first);
        // Each side is masked with its own password. So this checks two things: that the new line
        // holds "secret2", and that nothing but the password line differs.
        QCOMPARE(maskPassword(changed, "secret2"), maskPassword(first, "secret"));
        QVERIFY(boxes.shown.empty());
    }

    // The fields have no length limit: a 40,000-character value is shown, saved and read back
    // whole, in every field.
    void longValuesAreKeptWhole_data() {
        QTest::addColumn<QString>("field");
        for (const char* f : {"LabeledEdit1", "LabeledEdit6", "LabeledEdit2", "LabeledEdit3",
                              "LabeledEdit4", "LabeledEdit5"})
            QTest::newRow(f) << QString::fromUtf8(f);
    }
    void longValuesAreKeptWhole() {
        QFETCH(QString, field);
        BoxRecorder boxes;
        // 5 + 39,990 + 4 characters make 39,999, and the resize adds one "x" to reach 40,000.
        // QLineEdit's default limit is 32,767, so a field left at its default would cut the value.
        QString value = "/srv/" + QString(39990, QChar(u'я')) + ".xml";
        value.resize(40000, QChar(u'x'));
        form->show();
        auto* edit = form->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        edit->setText(value);
        QCOMPARE(edit->text().size(), qsizetype(40000));
        // Typed text is not cut either.
        edit->end(false);
        // Key events take another way into the field than setText does, so the limit is tried on
        // that way too, three characters beyond the 40,000.
        QTest::keyClicks(edit, "abc");
        QCOMPARE(edit->text(), value + "abc");
        form->SpeedButton3->click();
        QVERIFY(boxes.shown.empty());
        setSettings({});
        ReadConfig();
        const Six read = currentSettings();
        // Ties each field's name to its setting as read back. A value saved whole but under
        // another key fails the lookup's comparison.
        const std::map<QString, std::string> byField = {
            {"LabeledEdit1", read.baseSh}, {"LabeledEdit6", read.out},
            {"LabeledEdit2", read.server}, {"LabeledEdit3", read.base},
            {"LabeledEdit4", read.login},  {"LabeledEdit5", read.pass}};
        QCOMPARE(QString::fromStdString(byField.at(field)), value + "abc");
        form->close();
        form->show();
        QCOMPARE(edit->text(), value + "abc");
    }

    // No line break enters the file: a field holding CR or LF (pasted in, the field keeps it)
    // is refused by name, nothing is copied or written, and the focus goes to the field.
    void lineBreakIsRefused_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("create");
        // Listed in the order in which the dialog copies its fields. Each gets three rows, one per
        // kind of line break, which makes eighteen.
        const std::pair<const char*, const char*> fields[] = {
            {"LabeledEdit1", "Файл для импорта штрихкодов"},
            {"LabeledEdit6", "Файл для выгрузки данных"},
            {"LabeledEdit2", "MySQL сервер"},
            {"LabeledEdit3", "Имя базы"},
            {"LabeledEdit4", "Логин"},
            {"LabeledEdit5", "Пароль"}};
        for (const auto& [f, c] : fields) {
            // Written out as it stands, this value would put a line "[SCAN]" of its own into the
            // file, and whatever follows would be read as part of that section.
            QTest::addRow("%s LF, Сохранить", f)
                << f << QString::fromUtf8(c) << "operator\n[SCAN]" << false;
            QTest::addRow("%s CR, Сохранить", f) << f << QString::fromUtf8(c) << "a\rb" << false;
            // The break at the very end is easily lost in trimming, and this row takes the other
            // button, which saves first and so has to refuse in the same way.
            QTest::addRow("%s CR LF at the end, Создать", f)
                << f << QString::fromUtf8(c) << "value\r\n"
                << true;
        }
    }
    void lineBreakIsRefused() {
        QFETCH(QString, field);
        QFETCH(QString, caption);
        QFETCH(QString, value);
        QFETCH(bool, create);
        BoxRecorder boxes;
        const QByteArray before = "[SCAN]\r\nbase_sh_file=/old.xml\r\n";
        {
            // The block closes the file, so its bytes are on the disk before the dialog or the
            // comparison reads them.
            QFile f(ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(before);
        }
        // Server, account and database name are all usable, so with the create button the line
        // break is the only thing that can stop the database from being made.
        const Six saved{"/old.xml", "/old-out.xml", server->host(), uniqueName("settings_lf_#"),
                        user,       password};
        setSettings(saved);
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        auto* edit = form->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        edit->setText(value);
        QCOMPARE(edit->text(), value);
        // The focus is first put on another field; otherwise the check that it moved to the
        // refused one could pass without the dialog doing anything.
        form->LabeledEdit1->setFocus();
        if (field == "LabeledEdit1")
            form->LabeledEdit2->setFocus();
        server->truncateGeneralLog();
        (create ? form->SpeedButton2 : form->SpeedButton3)->click();
        QCOMPARE(texts(boxes), std::vector<std::string>{lineBreakRefusal(caption.toStdString())});
        QCOMPARE(boxes.shown[0].kind, BoxKind::Message);
        QVERIFY(QString::fromStdString(boxes.shown[0].text).contains("\"" + caption + "\""));
        QCOMPARE(fileBytes(ini), before);
        // The folder's whole list is compared, so a temporary or backup file left beside the
        // settings file would fail the test.
        QCOMPARE(entriesOf(dir->path()), QStringList{"tovrin.ini"});
        QCOMPARE(currentSettings(), saved);
        QCOMPARE(edit->text(), value);
        QCOMPARE(QApplication::focusWidget(), edit);
        QVERIFY(form->isVisible());
        // For the create button this means that the refusal comes before the connection does any
        // work; for the save button the list is empty in any case.
        QCOMPARE(loggedNow(), std::vector<std::string>{});
        QVERIFY(!databaseExists(saved.base));

        // With the line break gone the same press saves.
        edit->setText(QString(value).remove('\r').remove('\n'));
        // Without its break "operator\n[SCAN]" becomes "operator[SCAN]", an ordinary value. The
        // recorder is emptied so that the earlier refusal is not counted again.
        boxes.clear();
        form->SpeedButton3->click();
        QVERIFY(boxes.shown.empty());
        QVERIFY(fileBytes(ini) != before);
        QVERIFY(!fileBytes(ini).contains("[SCAN]\r\n[SCAN]"));
    }

    // Two fields with line breaks: the first in the order of copying is named.
    void lineBreakInSeveralFieldsNamesTheFirst() {
        BoxRecorder boxes;
        form->show();
        // Field 4 is filled before field 6 and has the lower number, yet field 6 is to be named:
        // the copying goes 1, 6, 2, 3, 4, 5.
        form->LabeledEdit4->setText("a\nb");
        form->LabeledEdit6->setText("c\nd");
        form->SpeedButton3->click();
        QCOMPARE(texts(boxes),
                 std::vector<std::string>{
                     "Поле \"Файл для выгрузки данных\" содержит перевод строки. Такое значение "
                     "сохранить нельзя: уберите перевод строки и сохраните снова. Настройки не "
                     "сохранены."});
        QVERIFY(!QFile::exists(ini));
    }

    // A picked file name that holds a line break lands in the field and is refused on saving.
    void pickedNameWithLineBreakIsRefused_data() {
        QTest::addColumn<bool>("exportPicker");
        QTest::newRow("import") << false;
        QTest::newRow("export") << true;
    }
    void pickedNameWithLineBreakIsRefused() {
        QFETCH(bool, exportPicker);
        BoxRecorder boxes;
        const QString picked = dir->path() + "/two\nlines.xml";
        // Takes the place of the picker's exec, so no window has to be driven. It must leave the
        // picker with a result, as the dialog decides by the returned value whether to use the
        // name.
        TForm1::execPickerForTesting = [&](QFileDialog& d) {
            d.selectFile(picked);
            // accept is protected in QFileDialog but public in QDialog. The call through the base
            // class is still virtual, so QFileDialog's own checks and its default suffix apply.
            static_cast<QDialog&>(d).accept();
            return d.result();
        };
        form->show();
        (exportPicker ? form->SpeedButton5 : form->SpeedButton1)->click();
        QLineEdit* field = exportPicker ? form->LabeledEdit6 : form->LabeledEdit1;
        QCOMPARE(field->text(), picked);
        form->SpeedButton3->click();
        QCOMPARE(texts(boxes),
                 std::vector<std::string>{lineBreakRefusal(
                     exportPicker ? "Файл для выгрузки данных" : "Файл для импорта штрихкодов")});
        QVERIFY(!QFile::exists(ini));
        QCOMPARE(currentSettings(), Six{});
    }

    // A password cleared in the dialog leaves the file without its "pass" line.
    void emptyPasswordRemovesKey() {
        setSettings({"/a.xml", "/b.xml", "srv", "base", "login", "old secret"});
        SaveConfig();
        // The leading CR LF makes sure that "pass=" starts a line and is not part of another
        // value. Without this check the test could pass with a password that was never written.
        QVERIFY(fileBytes(ini).contains("\r\npass="));
        form->show();
        form->LabeledEdit5->clear();
        form->SpeedButton3->click();
        QCOMPARE(fileBytes(ini), QByteArray("[SCAN]\r\nbase_sh_file=/a.xml\r\nbase_file=/b.xml\r\n"
                                            "\r\n[MYSQL]\r\nserver=srv\r\nbase=base\r\n"
                                            "login=login\r\n"));
        // The setting must be empty as well, or the next save in the same session would bring the
        // password back.
        QCOMPARE(MySQLPass, std::string());
    }

    void unwritableConfig_data() {
        QTest::addColumn<bool>("create");
        QTest::newRow("Сохранить") << false;
        QTest::newRow("Создать базу и таблицы") << true;
    }
    // A save that fails reaches the application error display; the settings hold the fields,
    // and no database work starts.
    void unwritableConfig() {
        QFETCH(bool, create);
        // An ordinary file stands where the path needs a folder. Creating a file below it fails
        // for any account, whereas a folder without write permission would not stop root.
        const QString plain = dir->filePath("plain-file");
        {
            QFile f(plain);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        const std::string path = QFile::encodeName(plain + "/tovrin.ini").toStdString();
        setConfigFilePathForTesting(path);
        const std::string base = uniqueName("settings_unsaved_#");
        const Six fields{"/in.xml", "/out.xml", server->host(), base, user, password};
        BoxRecorder boxes;
        form->show();
        setFields(*form, fields);
        server->truncateGeneralLog();
        (create ? form->SpeedButton2 : form->SpeedButton3)->click();
        QCOMPARE(boxes.shown.size(), std::size_t(1));
        // The kind separates an error that reached the application's handler from a message the
        // dialog shows itself, such as the refusal of line breaks.
        QCOMPARE(boxes.shown[0].kind, BoxKind::ApplicationError);
        QCOMPARE(boxes.shown[0].text, "Unable to create file \"" + path + "\"");
        // The copying comes before the writing, so the new values are in force for this session
        // although the file could not be written.
        QCOMPARE(currentSettings(), fields);
        QVERIFY(form->isVisible());
        // With the create button the failed save has to end the whole press; server and account
        // are good, so a creation that went on regardless would succeed and be seen here.
        QVERIFY(!databaseExists(base));
        QCOMPARE(loggedNow(), std::vector<std::string>{});
        QVERIFY(!form->MySQL50Connection1->Connected());
    }

    // ---------------------------------------------------------------- pickers

    void pickerSettings() {
        std::vector<QFileDialog*> seen;
        // Notes each picker and cancels it. The addresses stay usable after the clicks because the
        // pickers belong to the form.
        TForm1::execPickerForTesting = [&](QFileDialog& d) {
            seen.push_back(&d);
            return int(QDialog::Rejected);
        };
        form->show();
        form->SpeedButton1->click();
        form->SpeedButton5->click();
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen[0], form->OpenDialog1);
        QCOMPARE(seen[1], form->SaveDialog1);
        QCOMPARE(seen[0]->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(seen[1]->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(seen[0]->nameFilters(), QStringList{QString::fromUtf8("Файл штрихкодов (*.xml)")});
        QCOMPARE(seen[1]->nameFilters(), QStringList{QString::fromUtf8("XML файл (*.xml)")});
        // What the operator reads in the picker's list of types: the description alone.
        const auto shownFilter = [](QFileDialog* d) {
            // "fileTypeCombo" is the name of the list inside Qt's own file dialog. If the list is
            // missing or has more than one entry, the empty text returned fails the comparison.
            auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            return types && types->count() == 1 ? types->itemText(0) : QString();
        };
        QCOMPARE(shownFilter(seen[0]), QString::fromUtf8("Файл штрихкодов"));
        QCOMPARE(shownFilter(seen[1]), QString::fromUtf8("XML файл"));
        for (QFileDialog* d : seen) {
            QCOMPARE(d->fileMode(), QFileDialog::AnyFile);
            QCOMPARE(d->defaultSuffix(), QStringLiteral("xml"));
            QVERIFY(d->testOption(QFileDialog::DontConfirmOverwrite));
            // The platform's own title, as a picker of the same kind has it.
            QFileDialog plain;
            // The title is compared with that of a fresh dialog of the same mode and not with a
            // fixed text, because it depends on Qt and its language.
            plain.setAcceptMode(d->acceptMode());
            QCOMPARE(d->windowTitle(), plain.windowTitle());
            QVERIFY(d->isSizeGripEnabled());
        }
    }

    void pickThroughSeam_data() {
        QTest::addColumn<bool>("exportPicker");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("expected"); // relative to the temporary folder; "" = unchanged
        // The suffix is added only to a name without one: "codes" becomes "codes.xml", while
        // "codes.xml" and "codes.txt" stay as typed.
        QTest::newRow("import, no extension") << false << "codes" << true << "codes.xml";
        QTest::newRow("import, extension") << false << "codes.xml" << true << "codes.xml";
        QTest::newRow("import, other extension") << false << "codes.txt" << true << "codes.txt";
        QTest::newRow("import, cancel") << false << "codes" << false << "";
        QTest::newRow("export, no extension") << true << "итог" << true << "итог.xml";
        QTest::newRow("export, cancel") << true << "итог" << false << "";
    }
    void pickThroughSeam() {
        QFETCH(bool, exportPicker);
        QFETCH(QString, typed);
        QFETCH(bool, confirm);
        QFETCH(QString, expected);
        BoxRecorder boxes;
        const QString folder = dir->path();
        TForm1::execPickerForTesting = [&](QFileDialog& d) {
            d.selectFile(folder + "/" + typed);
            if (confirm)
                static_cast<QDialog&>(d).accept(); // QFileDialog::accept, as its button does
            else
                d.reject();
            return d.result();
        };
        setSettings({"/old/in.xml", "/old/out.xml", "", "", "", ""});
        form->show();
        QLineEdit* field = exportPicker ? form->LabeledEdit6 : form->LabeledEdit1;
        QLineEdit* other = exportPicker ? form->LabeledEdit1 : form->LabeledEdit6;
        const QString before = field->text();
        const QString otherBefore = other->text();
        (exportPicker ? form->SpeedButton5 : form->SpeedButton1)->click();
        QCOMPARE(field->text(), expected.isEmpty() ? before : folder + "/" + expected);
        QCOMPARE(other->text(), otherBefore);
        // A pick changes the field alone. The setting keeps its old value until a save, so closing
        // the dialog also drops a picked name.
        QCOMPARE(BaseShFile, std::string("/old/in.xml"));
        QCOMPARE(OutFile, std::string("/old/out.xml"));
        QVERIFY(!QFile::exists(ini));
        QVERIFY(boxes.shown.empty());
    }

    void kioskPickersOnlyPick_data() {
        QTest::addColumn<bool>("kiosk");
        QTest::addColumn<bool>("exportPicker");
        QTest::newRow("kiosk, open") << true << false;
        QTest::newRow("kiosk, save") << true << true;
        QTest::newRow("desktop, open") << false << false;
        QTest::newRow("desktop, save") << false << true;
    }
    // In the kiosk session (TOVRIN_KIOSK) the real pickers only pick, by every way a touch
    // has: the new-folder button makes nothing, the list's menu offers no rename or delete, and
    // no name can be edited. Elsewhere Qt's picker keeps them (the menu's delete asks its
    // question, which the driver declines).
    void kioskPickersOnlyPick() {
        QFETCH(bool, kiosk);
        QFETCH(bool, exportPicker);
        const QString victim = dir->filePath("victim.xml");
        {
            QFile f(victim);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("<keep/>");
        }
        // The form of init was made without the variable, so it is replaced by one made while the
        // variable is set.
        form.reset();
        if (kiosk)
            qputenv("TOVRIN_KIOSK", "1");
        form = std::make_unique<TForm1>();
        // Removed straight after the construction, so that no later row runs as a kiosk. The
        // pickers' behaviour must therefore be settled when the form is made.
        qunsetenv("TOVRIN_KIOSK");
        form->show();
        bool seen = false, editable = false;
        std::map<QString, bool> menu; // the list menu's actions: enabled
        ModalDriver driver([&](QWidget* w) {
            auto* d = qobject_cast<QFileDialog*>(w);
            auto* model = d ? d->findChild<QFileSystemModel*>() : nullptr;
            auto* view = d ? d->findChild<QListView*>(QStringLiteral("listView")) : nullptr;
            auto* button =
                d ? d->findChild<QToolButton*>(QStringLiteral("newFolderButton")) : nullptr;
            // The parts are found by the names Qt gives them inside its dialog. If one is missing
            // the picker is closed, `seen` stays false and the test fails instead of waiting.
            if (!model || !view || !button) {
                w->close();
                return;
            }
            d->setDirectory(dir->path());
            // The folder is read in the background: wait until the file is listed, then mark it.
            QElapsedTimer waited;
            waited.start();
            // The wait is limited to five seconds, below the driver's ten. Should the folder never
            // be listed, nothing gets marked and `seen` reports it.
            while (view->model()->rowCount(view->rootIndex()) == 0 && waited.elapsed() < 5000)
                QTest::qWait(20);
            // Rows are taken from the view's model, which need not be the file system model
            // itself; an index of one model must not be handed to the other.
            QAbstractItemModel* shown = view->model();
            for (int row = 0; row < shown->rowCount(view->rootIndex()); ++row) {
                const QModelIndex entry = shown->index(row, 0, view->rootIndex());
                if (entry.data().toString() == QStringLiteral("victim.xml"))
                    view->setCurrentIndex(entry); // as a touch on it does
            }
            seen = !view->selectionModel()->selectedRows().isEmpty();
            // This asks the file system model directly, since its flags decide whether a name can
            // be edited in place.
            editable = model->flags(model->index(victim)).testFlag(Qt::ItemIsEditable);
            // Queued before the menu is requested: showing the menu blocks, and this runs in the
            // menu's own event loop.
            QTimer::singleShot(0, [&] {
                auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!popup)
                    return;
                QAction* remove = nullptr;
                for (QAction* a : popup->actions()) {
                    if (!a->objectName().isEmpty())
                        menu[a->objectName()] = a->isEnabled();
                    if (a->objectName() == QStringLiteral("qt_delete_action"))
                        remove = a;
                }
                // The entries are read and the menu is closed before delete is triggered, because
                // its question opens a modal box that should not have to compete with an open
                // popup.
                popup->close();
                if (remove && remove->isEnabled())
                    remove->trigger(); // as a touch on it does
            });
            // An empty selection gives an invalid index here rather than a failure; `seen` has
            // recorded that case already.
            const QModelIndex marked = view->selectionModel()->selectedRows().value(0);
            emit view->customContextMenuRequested(view->visualRect(marked).center());
            button->click();
            d->reject();
        });
        (exportPicker ? form->SpeedButton5 : form->SpeedButton1)->click();
        QVERIFY(driver.acted());
        QVERIFY(seen);
        QCOMPARE(fileBytes(victim), QByteArray("<keep/>"));
        const QStringList folders = QDir(dir->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Both kinds of session are checked by the same lines, so a lock that also took hold
        // outside the kiosk would fail the desktop rows.
        QCOMPARE(editable, !kiosk);
        // (The menu's new folder follows the button, which offscreen counts as hidden.)
        menu.erase(QStringLiteral("qt_new_folder_action"));
        // Outside the kiosk delete and rename are enabled, inside they are not; showing hidden
        // files changes nothing and stays available in both. An action that Qt adds under a
        // further name would fail the comparison and call for a decision.
        const std::map<QString, bool> offered{{QStringLiteral("qt_delete_action"), !kiosk},
                                              {QStringLiteral("qt_rename_action"), !kiosk},
                                              {QStringLiteral("qt_show_hidden_action"), true}};
        QCOMPARE(menu, offered);
        if (kiosk) {
            QCOMPARE(driver.unexpected.join(','), QString());
            QCOMPARE(folders, QStringList());
        } else {
            // Exactly one box, the question of the delete action, and one folder, made by the
            // button. These rows prove that the steps do work where nothing is locked, so the
            // kiosk rows do not pass merely because a click went nowhere.
            QCOMPARE(driver.unexpected, QStringList{QStringLiteral("QMessageBox")});
            QCOMPARE(folders.size(), qsizetype(1));
        }
    }

    void realPicker_data() {
        QTest::addColumn<bool>("exportPicker");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("expected");
        QTest::newRow("open, new name") << false << "new" << true << "new.xml";
        QTest::newRow("open, cancel") << false << "new" << false << "";
        QTest::newRow("save, new name") << true << "итог" << true << "итог.xml";
        QTest::newRow("save, existing file, no question")
            << true << "existing.xml" << true << "existing.xml";
        QTest::newRow("save, cancel") << true << "итог" << false << "";
    }
    // The real pickers, typed into as a user would.
    void realPicker() {
        QFETCH(bool, exportPicker);
        QFETCH(QString, typed);
        QFETCH(bool, confirm);
        QFETCH(QString, expected);
        {
            QFile f(dir->filePath("existing.xml"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("<old/>");
        }
        QLineEdit* field = exportPicker ? form->LabeledEdit6 : form->LabeledEdit1;
        form->show();
        // A known text in the field shows whether a cancelled picker leaves it as it was.
        field->setText(QStringLiteral("before"));
        QString shownKind;
        ModalDriver driver([&](QWidget* w) {
            shownKind = QString::fromUtf8(w->metaObject()->className());
            auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name) {
                w->close();
                return;
            }
            name->setText(dir->path() + "/" + typed);
            // Return and Escape go to the name field as from a keyboard, so Qt's own handling
            // accepts or cancels the picker, including the default suffix.
            QTest::keyClick(name, confirm ? Qt::Key_Return : Qt::Key_Escape);
        });
        (exportPicker ? form->SpeedButton5 : form->SpeedButton1)->click();
        QVERIFY(driver.acted());
        QCOMPARE(shownKind, QStringLiteral("QFileDialog"));
        // No question about an existing file, nothing left open.
        QCOMPARE(driver.unexpected, QStringList());
        QCOMPARE(field->text(),
                 expected.isEmpty() ? QStringLiteral("before") : dir->path() + "/" + expected);
        // Choosing an existing file for the export must not empty or replace it: the picker only
        // delivers a name.
        QCOMPARE(fileBytes(dir->filePath("existing.xml")), QByteArray("<old/>"));
        QVERIFY(!QFile::exists(ini));
    }

    // ---------------------------------------------------------------- exit

    // "Выйти" shows its message and ends the process with exit code 0, saving nothing.
    void exitEndsProcess() {
        // The exit ends the whole process, so it is tried in a child; in this process it would end
        // the test run.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The variable does two jobs: its presence makes main take the child's way, and its value
        // is the settings file that must not appear.
        env.insert("TOVRIN_TEST_EXIT_CHILD", ini);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        // Sixty seconds bound a child that hangs, for example because its dialog stayed open.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // The whole output is compared, so a second box or the line "still running" fails the test
        // as well as a wrong text.
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()),
                 QString::fromStdString("message:" + kExitMessage + "\n"));
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(!QFile::exists(ini));
    }

    // ---------------------------------------------------------------- database creation

    void quoteIdentifier_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "tovrin"
                               << "`tovrin`";
        QTest::newRow("empty") << ""
                               << "``";
        QTest::newRow("backquote") << "a`b"
                                   << "`a``b`";
        // Each of the two backquotes is doubled, which makes four, and the enclosing pair brings
        // the result to six.
        QTest::newRow("only backquotes") << "``"
                                         << "``````";
        QTest::newRow("quotes and blanks") << "a 'b' \"c\""
                                           << "`a 'b' \"c\"`";
        QTest::newRow("cyrillic") << "склад"
                                  << "`склад`";
    }
    void quoteIdentifier() {
        QFETCH(QString, name);
        QFETCH(QString, quoted);
        QCOMPARE(QString::fromStdString(db::quoteIdentifier(name.toStdString())), quoted);
    }

    void create_data() {
        QTest::addColumn<QString>("pattern"); // '#' is replaced by a unique part
        QTest::addColumn<QString>("quoted");  // the same in the statement
        QTest::newRow("plain") << "settings_#"
                               << "`settings_#`";
        QTest::newRow("hyphen") << "settings-#-x"
                                << "`settings-#-x`";
        QTest::newRow("blank") << "settings #"
                               << "`settings #`";
        QTest::newRow("backquote") << "settings`#"
                                   << "`settings``#`";
        QTest::newRow("quotes") << "it's \"#\""
                                << "`it's \"#\"`";
        // The name's own backquotes are doubled and then enclosed, three on each side; they are
        // part of the name and are not taken for quoting already done.
        QTest::newRow("backquoted") << "`x#`"
                                    << "```x#```";
        // Doubling the backquote keeps the quoted name from ending early, so the rest stays part
        // of the name and no second statement arises.
        QTest::newRow("statement text") << "#`; drop database y`"
                                        << "`#``; drop database y```";
        // The data layer knows parameters written as a colon and a name. Inside a quoted name this
        // text must be left alone and reach the server unchanged.
        QTest::newRow("marker text") << "settings :name #"
                                     << "`settings :name #`";
        QTest::newRow("comment text") << "#-- x /* y */"
                                      << "`#-- x /* y */`";
        QTest::newRow("cyrillic") << "склад_#"
                                  << "`склад_#`";
    }
    // The database is created under exactly the name given, utf8, with both tables; only the
    // three statements reach the server.
    void create() {
        QFETCH(QString, pattern);
        QFETCH(QString, quoted);
        const std::string base = uniqueName(pattern.toStdString());
        // The unique part stands where '#' stood in the pattern.
        const std::string p = pattern.toStdString();
        // The '#' gives way to the unique part, so its length is the name's length minus the
        // pattern's plus one. For "settings #" (10 characters) and a unique part of 7 the name has
        // 16, and 16 - 10 + 1 = 7.
        const std::string unique = base.substr(p.find('#'), base.size() - p.size() + 1);
        std::string quotedBase = quoted.toStdString();
        // The unique part consists of letters, digits and underscores, so it can go into the
        // quoted pattern without any quoting of its own.
        quotedBase.replace(quotedBase.find('#'), 1, unique);
        BoxRecorder boxes;
        form->show();
        fillForServer(base);
        server->truncateGeneralLog();
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), std::vector<std::string>{kSuccess});
        QVERIFY(databaseExists(base));
        QCOMPARE(tablesOf(base), (std::vector<std::string>{"base", "shtr_base"}));
        QCOMPARE(loggedNow(), expectedStatements(quotedBase));
        const auto charset =
            server->query({}, "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                              "information_schema.SCHEMATA WHERE SCHEMA_NAME=" +
                                  TestServer::quoted(base));
        QCOMPARE(charset.size(), std::size_t(1));
        // Servers differ in the name they report for the same three-byte character set, so both
        // spellings count as right.
        QVERIFY(charset[0].at(0) == "utf8" || charset[0].at(0) == "utf8mb3");
        QVERIFY(charset[0].at(1) == "utf8_general_ci" || charset[0].at(1) == "utf8mb3_general_ci");
        // The connection is open only during the creation; a press must not leave it behind for
        // the next one, which may have other settings.
        QVERIFY(!form->MySQL50Connection1->Connected());
        // The settings were saved before the creation.
        QVERIFY(fileBytes(ini).contains("\r\nbase=" + QByteArray::fromStdString(base) + "\r\n"));
        QVERIFY(form->isVisible());
    }

    // The columns are those of the two statements.
    void createdColumns() {
        const std::string base = uniqueName("settings_columns_#");
        BoxRecorder boxes;
        form->show();
        fillForServer(base);
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), std::vector<std::string>{kSuccess});
        // Puts each column into one text in the table's own order. An empty EXTRA still leaves its
        // separating blank, which is why most expected texts end in one.
        auto columns = [&](const char* table) {
            std::vector<std::string> out;
            for (const auto& r : server->query(
                     {}, "SELECT CONCAT(COLUMN_NAME,' ',COLUMN_TYPE,' ',IS_NULLABLE,' ',EXTRA) "
                         "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=" +
                             TestServer::quoted(base) + " AND TABLE_NAME='" + table +
                             "' ORDER BY ORDINAL_POSITION"))
                out.push_back(r.at(0).value_or("NULL"));
            return out;
        };
        QCOMPARE(
            columns("shtr_base"),
            (std::vector<std::string>{"id int(11) NO auto_increment", "nomename text NO ",
                                      "nomename_s text NO ", "sernum text NO ", "shtr text NO "}));
        QCOMPARE(columns("base"), (std::vector<std::string>{
                                      "id int(11) NO auto_increment", "cnt int(11) YES ",
                                      "nomename varchar(100) NO ", "nomename_s varchar(100) NO ",
                                      "sernum varchar(20) NO ", "shtr varchar(20) NO "}));
    }

    // A second press, and a database whose tables exist already (one with other columns):
    // success, and nothing on the server changes.
    void createOverExisting() {
        const std::string base = uniqueName("settings_existing_#");
        // Prepared with another character set and, below, a table of other columns holding a row,
        // so any change the creation made to existing things would be visible.
        server->exec({}, "CREATE DATABASE " + db::quoteIdentifier(base) +
                             " DEFAULT CHARACTER SET latin1");
        server->exec(base, "CREATE TABLE base (other int); INSERT INTO base VALUES (42);");
        auto snapshot = [&] {
            return server->query(
                {}, "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS "
                    "WHERE TABLE_SCHEMA=" +
                        TestServer::quoted(base) + " ORDER BY TABLE_NAME, ORDINAL_POSITION");
        };
        BoxRecorder boxes;
        form->show();
        fillForServer(base);
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), std::vector<std::string>{kSuccess});
        QCOMPARE(tablesOf(base), (std::vector<std::string>{"base", "shtr_base"}));
        QCOMPARE(server->value(base, "SELECT other FROM base"), std::optional<std::string>("42"));
        QCOMPARE(server->value({}, "SELECT DEFAULT_CHARACTER_SET_NAME FROM "
                                   "information_schema.SCHEMATA WHERE SCHEMA_NAME=" +
                                       TestServer::quoted(base)),
                 std::optional<std::string>("latin1"));
        // Taken after the first press, which had to add the missing table. From here on a further
        // press should change nothing.
        const auto before = snapshot();
        // The row would be lost if the table were dropped and created anew, something the
        // comparison of columns alone could not show.
        server->exec(base, "INSERT INTO shtr_base VALUES (null,'n','s','1','4600000000017')");
        server->truncateGeneralLog();
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), (std::vector<std::string>{kSuccess, kSuccess}));
        QCOMPARE(snapshot(), before);
        QCOMPARE(server->value(base, "SELECT COUNT(*) FROM shtr_base"),
                 std::optional<std::string>("1"));
        // The reference table stands by now, so the look for it finds one, and neither the index
        // check nor the ALTER may follow.
        QCOMPARE(loggedNow(), expectedStatements("`" + base + "`", true));
    }

    void createFails_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<Login>("who");
        const Login own = [](std::string&, std::string&) {
        };
        QTest::newRow("empty name") << "" << own;
        // Seventy letters alone exceed MySQL's limit of 64 characters for a database name; the
        // unique part comes on top.
        QTest::newRow("name too long") << QString(70, 'n') + "#" << own;
        // MySQL refuses a database name that ends in a blank, so this also shows that the dialog
        // does not trim the name before sending it.
        QTest::newRow("trailing blank") << "settings_# " << own;
        QTest::newRow("limited account")
            << "limited_#" << Login([this](std::string& login, std::string& pass) {
                   login = server->limitedUser();
                   pass = server->limitedPassword();
               });
        QTest::newRow("wrong password")
            << "settings_#"
            << Login([this](std::string&, std::string& pass) { pass = "not-" + password; });
        QTest::newRow("unknown user")
            << "settings_#"
            << Login([this](std::string& login, std::string&) { login = "nobody_" + tag; });
    }
    // Every failure gives "Не удалось!" alone and creates nothing.
    void createFails() {
        QFETCH(QString, pattern);
        QFETCH(Login, who);
        // The empty pattern is passed on as it is, since uniqueName would turn it into a valid
        // name and the case would succeed.
        const std::string base = pattern.isEmpty() ? "" : uniqueName(pattern.toStdString());
        BoxRecorder boxes;
        form->show();
        std::string login = user, pass = password;
        who(login, pass);
        // For the empty name there is no database to ask for by name, so the lists before and
        // after are compared in addition.
        const auto before = ownDatabases();
        setFields(*form, {"", "", server->host(), base, login, pass});
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), std::vector<std::string>{kFailed});
        QCOMPARE(ownDatabases(), before);
        if (!base.empty())
            QVERIFY(!databaseExists(base));
        QVERIFY(!form->MySQL50Connection1->Connected());
        QVERIFY(form->isVisible());
        // Saved before the attempt, as it stood.
        QCOMPARE(currentSettings().base, base);
        QCOMPARE(currentSettings().login, login);
    }

    // After a failed press, a press with corrected settings uses them and runs only its own
    // three statements.
    void pressAfterFailedPress() {
        const std::string base = uniqueName("settings_second_#");
        BoxRecorder boxes;
        form->show();
        fillForServer("");
        server->truncateGeneralLog();
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), std::vector<std::string>{kFailed});
        const std::vector<std::string> failed = loggedNow();
        // The server refuses the first statement because of the empty name, and the creation stops
        // there: nothing about the tables may follow in the log.
        QCOMPARE(failed, std::vector<std::string>{expectedStatements("``").at(0)});

        // Now the login is wrong too, so the second failure comes from connecting and not from a
        // statement. The third press has to recover from both.
        form->LabeledEdit4->setText(QStringLiteral("nobody"));
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), (std::vector<std::string>{kFailed, kFailed}));

        // Emptied after the second failure, so the log below holds the third press alone and any
        // repeat of an earlier statement would stand out.
        server->truncateGeneralLog();
        form->LabeledEdit3->setText(QString::fromStdString(base));
        form->LabeledEdit4->setText(QString::fromStdString(user));
        form->SpeedButton2->click();
        QCOMPARE(texts(boxes), (std::vector<std::string>{kFailed, kFailed, kSuccess}));
        QVERIFY(databaseExists(base));
        QCOMPARE(loggedNow(), expectedStatements("`" + base + "`"));
        QCOMPARE(MySQLBase, base);
    }

    // The operation itself: it throws the data layer's error and leaves the connection closed
    // either way.
    void createDatabaseAndTablesDirectly() {
        // The three objects refer to one another, so they are made in this order and destroyed in
        // reverse, the connection last.
        db::Connection connection("MySQL50Connection1");
        db::Transaction transaction("SQLTransaction1", connection);
        db::Query query("SQLQuery1", connection, transaction);
        // Left over from something earlier: never sent.
        query.setSQL("select :leftover");
        query.ParamByName("leftover").setAsString("x");

        std::string error;
        try {
            db::createDatabaseAndTables(query, {server->host(), uniqueName("limited_direct_#"),
                                                server->limitedUser(), server->limitedPassword()});
        } catch (const Error& e) {
            error = e.what();
        }
        // rfind with position 0 tests for the beginning of the text. If nothing was thrown, the
        // text is empty and the check fails as well, so it covers the throwing too.
        QVERIFY2(error.rfind("MySQL50Connection1 : ", 0) == 0, error.c_str());
        QVERIFY(!connection.Connected());

        // The same objects then succeed with good settings, sending nothing of the leftover.
        const std::string good = uniqueName("settings_direct_#");
        server->truncateGeneralLog();
        // Reusing the objects of the failed call shows that the error left no state in them that
        // would disturb the next call.
        db::createDatabaseAndTables(query, {server->host(), good, user, password});
        QVERIFY(!connection.Connected());
        QCOMPARE(tablesOf(good), (std::vector<std::string>{"base", "shtr_base"}));
        QCOMPARE(loggedNow(), expectedStatements("`" + good + "`"));
        QVERIFY(!query.Active());
    }
};

int main(int argc, char** argv) {
    // Made before the branch, because the child shows a dialog and needs the application object as
    // much as the tests do.
    QApplication app(argc, argv);
    // Asked before the tests are built: a child that went on to run them would start a child of
    // its own.
    if (qEnvironmentVariableIsSet("TOVRIN_TEST_EXIT_CHILD"))
        return runExitChild();
    TestSettings tests;
    // The exit code is QtTest's count of failed tests, so zero means success to whatever started
    // the program.
    return QTest::qExec(&tests, argc, argv);
}

#include "test_settings.moc"
