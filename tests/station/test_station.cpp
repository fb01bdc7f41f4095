// The main window against a real server, on the offscreen platform: showing, the keypad and
// the focus, the barcode lookup, recording, deleting and clearing. The server's general log
// witnesses what each operation sent.
#include "db/background.h"
#include "db/connection.h"
#include "db/statements.h"
#include "globals/globals.h"
#include "globals_u/form1.h"
#include "station/entry_grid.h"
#include "station/list_model.h"
#include "station/main_window.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/proxied.h"
#include "tests/helpers/record_capture.h"
#include "tests/helpers/table_rows.h"
#include "tests/helpers/test_server.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <functional>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace tovrin;
using tovrin::test::BoxRecorder;
using tovrin::test::Change;
using tovrin::test::FaultServer;
using tovrin::test::Proxied;
using tovrin::test::ShownBox;
using tovrin::test::TestServer;

namespace {

const std::string kNoConnection = "Не удалось соедениться с базой! Проверьте настройки.";
const std::string kFill = "Заполните количество!";
const std::string kNotConnected = "Not connected!";
const std::string kAskDelete = "Вы действительно хотите удалить текущую запись?";
const std::string kAskClear = "Вы действительно хотите очистить базу?";
const std::string kTooLarge = "Количество слишком большое!";
const std::string kMaybeStored = "Связь прервалась: запись могла сохраниться. Проверьте список!";
// The list's refresh as the server logs it: the newest page of rows (for a table smaller than
// a page, that is all: the count is the page's).
const std::string kListLogged = "select * from base order by id DESC limit 64";
// The station's own statement before a write: which server and session the cycle has, for a
// look-up after a lost answer.
const std::string kIdentityLogged = db::sql::kServerIdentityMariaDB;
const QString kCode = "4600000000017";
// The first "Enter" of a session reads the results table's columns.
const std::string kColumnsLogged =
    "select COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME, CHARACTER_MAXIMUM_LENGTH, "
    "CHARACTER_OCTET_LENGTH, COLUMN_TYPE from information_schema.COLUMNS where TABLE_SCHEMA = "
    "database() and TABLE_NAME = 'base'";

using Strings = std::vector<std::string>;

std::string str(const QString& q) {
    return q.toStdString();
}
QString str8(const std::string& s) {
    return QString::fromStdString(s);
}

// A value as the client library quotes and escapes it.
std::string literal(const QString& v) {
    return TestServer::quoted(str(v));
}

std::string lookupLogged(const QString& code) {
    return "select * from shtr_base where shtr=" + literal(code);
}

// Answers the boxes as BoxRecorder does. With `tickDuringBoxes` set, one timer tick runs
// while each box is open, as it does in the real modal wait.
class Boxes : public BoxRecorder {
public:
    Tmain* tickDuringBoxes = nullptr;
    bool answer(BoxKind kind, const std::string& text) override {
        if (tickDuringBoxes && kind != BoxKind::ApplicationError) {
            tickDuringBoxes->Timer1Timer();
            // A real box runs the event loop, in which the lookup hands over its answer.
            [[maybe_unused]] const bool ended =
                QTest::qWaitFor([&] { return !tickDuringBoxes->lookupInFlight(); }, 10000);
        }
        return BoxRecorder::answer(kind, text);
    }
    std::vector<BoxKind> kinds() const {
        std::vector<BoxKind> out;
        for (const ShownBox& b : shown)
            out.push_back(b.kind);
        return out;
    }
};

struct Account {
    std::string host, database, user, password;
    std::string tlsMode = {}; // ssl_mode in [MYSQL], written by hand; empty: none
};

// A real main window, shown, whose settings come from a tovrin.ini in a temporary folder.
// The timer is stopped unless asked for: the tests run its handler themselves.
class Station {
public:
    Boxes boxes;
    QTemporaryDir dir;
    Tmain w;

    // `screen`: the screen the window is shown (and so maximised) on; the primary one if null.
    // `rightAfterShow` runs as soon as show() returns, before any event is handled.
    explicit Station(const Account& a, bool keepTimer = false, QScreen* screen = nullptr,
                     const std::function<void(Tmain&)>& rightAfterShow = {}) {
        setConfigFilePathForTesting(str(dir.filePath("tovrin.ini")));
        MySQLServer = a.host;
        MySQLBase = a.database;
        MySQLLogin = a.user;
        MySQLPass = a.password;
        SaveConfig();
        if (!a.tlsMode.empty()) {
            QFile ini(dir.filePath("tovrin.ini"));
            QByteArray text;
            if (ini.open(QIODevice::ReadOnly))
                text = ini.readAll();
            ini.close();
            text.replace("[MYSQL]", "[MYSQL]\nssl_mode=" + QByteArray::fromStdString(a.tlsMode));
            if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate) || ini.write(text) < 0)
                qFatal("cannot write tovrin.ini");
        }
        // The window must read them back from the file.
        for (std::string* v : {&MySQLServer, &MySQLBase, &MySQLLogin, &MySQLPass})
            v->clear();
        if (screen) {
            // A window belongs to the screen its place lies on.
            w.setScreen(screen);
            w.move(screen->geometry().topLeft());
        }
        w.show();
        if (!keepTimer)
            w.Timer1->stop();
        if (rightAfterShow)
            rightAfterShow(w);
        // The show handler runs from the event loop once the window is on screen.
        QCoreApplication::processEvents();
        exposed = QTest::qWaitForWindowExposed(&w);
        // The list opens beside the window: wait for its answer (and its box, if any).
        settled = settle();
    }
    bool settled = false;
    // Waits until no call of the window is under way.
    bool settle() {
        return QTest::qWaitFor([&] { return w.idle(); }, 20000);
    }
    ~Station() { setConfigFilePathForTesting({}); }
    bool exposed = false;

    // The window's own buttons; the settings dialog, a window of its own among the window's
    // children, has others.
    QList<QPushButton*> buttons() const {
        QList<QPushButton*> own;
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->window() == &w)
                own.append(b);
        return own;
    }
    QString cell(int row, int column) const {
        return w.DBGrid1->model()->index(row, column).data().toString();
    }
    int rows() const { return w.DBGrid1->model()->rowCount(); }
    QString indicator(int row) const {
        return w.DBGrid1->model()->headerData(row, Qt::Vertical, Qt::DisplayRole).toString();
    }
    QStringList panel() const {
        return {w.Edit1->text(), w.Edit2->text(), w.Edit3->text(), w.Edit4->text(),
                w.Edit5->text()};
    }
    // Presses keypad keys by their captions; "D" is "Del".
    void press(const QString& keys) {
        const std::pair<char, QPushButton*> map[] = {
            {'7', w.SpeedButton5},  {'8', w.SpeedButton6},  {'9', w.SpeedButton7},
            {'4', w.SpeedButton8},  {'5', w.SpeedButton9},  {'6', w.SpeedButton10},
            {'1', w.SpeedButton11}, {'2', w.SpeedButton12}, {'3', w.SpeedButton13},
            {'0', w.SpeedButton14}, {'D', w.SpeedButton16}};
        for (QChar k : keys)
            for (auto [key, button] : map)
                if (k == QLatin1Char(key)) {
                    QCOMPARE(button->text(), key == 'D' ? QString("Del") : QString(k));
                    QTest::mouseClick(button, Qt::LeftButton);
                }
    }
    // Clicks a button and waits for the calls it starts to answer.
    void click(QPushButton* b) {
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(settle());
    }
    // One timer tick, and its lookup to the end: the answer shown or dropped.
    void tick() {
        w.Timer1Timer();
        QVERIFY(QTest::qWaitFor([&] { return !w.lookupInFlight(); }, 10000));
    }
    // Touches a cell of the grid (it must be in view).
    void touchRow(int row, int column = 1) {
        const QModelIndex index = w.DBGrid1->model()->index(row, column);
        const QRect shown = w.DBGrid1->visualRect(index) & w.DBGrid1->viewport()->rect();
        QVERIFY(!shown.isEmpty());
        QTest::mouseClick(w.DBGrid1->viewport(), Qt::LeftButton, {}, shown.center());
    }
    // Turns the mouse wheel over the grid; positive notches scroll towards the newest entry.
    void wheel(int notches) {
        QWidget* viewport = w.DBGrid1->viewport();
        const QPoint at = viewport->rect().center();
        for (int i = 0; i < std::abs(notches); ++i) {
            QWheelEvent event(at, viewport->mapToGlobal(at), {}, {0, notches > 0 ? 120 : -120},
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &event);
        }
    }
    // The first and the last row that the grid's viewport shows whole.
    std::pair<int, int> wholeRowsInView() const {
        const QRect view = w.DBGrid1->viewport()->rect();
        int first = -1, last = -1;
        for (int row = 0; row < rows(); ++row)
            if (view.contains(w.DBGrid1->visualRect(w.DBGrid1->model()->index(row, 0)))) {
                if (first < 0)
                    first = row;
                last = row;
            }
        return {first, last};
    }
    // Exactly `row` is current: in the view, its selection, the list query and the indicator.
    void verifyCurrent(int row) {
        QCOMPARE(w.DBGrid1->currentIndex().row(), row);
        QCOMPARE(w.Datasource1->indicatorRow(), row);
        const QModelIndexList selected = w.DBGrid1->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected[0].row(), row);
        for (int r = 0; r < rows(); ++r)
            QVERIFY2(indicator(r).isEmpty() == (r != row), qPrintable(QString::number(r)));
    }
    // The rows the grid shows whole are those of `all` (the table's ids, newest first) from
    // the list's row `place` on, once their pages are read.
    void verifyShows(int place, const Strings& all) {
        const auto [first, last] = wholeRowsInView();
        QVERIFY(first >= 0 && last > first);
        QCOMPARE(w.GridRows->toList(first), place);
        for (int r = first; r <= last; ++r)
            QTRY_COMPARE(cell(r, 0).toStdString(), all.at(std::size_t(w.GridRows->toList(r))));
    }
    // The newest entry is current: in the view, in the list query and in the indicator.
    void verifyNewestCurrent() {
        if (rows() == 0) {
            QVERIFY(!w.DBGrid1->currentIndex().isValid());
            return;
        }
        QCOMPARE(w.DBGrid1->currentIndex().row(), 0);
        QCOMPARE(w.Datasource1->indicatorRow(), 0);
        QVERIFY(!indicator(0).isEmpty());
        if (rows() > 1)
            QVERIFY(indicator(1).isEmpty());
    }
};

// The screens of tests/station/screens.json: the design size and two common monitors.
QScreen* screenOfSize(QSize size) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->geometry().size() == size)
            return s;
    return nullptr;
}

// A control as "name in parent: x,y wxh", its place in its parent.
QString placeOf(const QString& name, const QString& parent, QRect r) {
    return QString("%1 in %2: %3,%4 %5x%6")
        .arg(name, parent)
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

// Every control of the window where it must stand when the window is `size` large. Panels
// have a 1-pixel bevel; what is docked in a panel fills what lies inside it.
QStringList expectedLayout(QSize size) {
    const int w = size.width(), h = size.height();
    struct Control {
        const char* name;
        const char* parent;
        QRect place;
    };
    const Control controls[] = {
        {"Panel1", "main", {w - 176, 0, 176, h}},
        {"SpeedButton1", "Panel1", {1, 1, 174, 40}},
        {"SpeedButton2", "Panel1", {1, 41, 174, 40}},
        {"SpeedButton4", "Panel1", {1, 81, 174, 40}},
        {"SpeedButton3", "Panel1", {1, h - 41, 174, 40}},
        {"ProgressBar1", "Panel1", {1, h - 61, 174, 20}},
        {"SpeedButton18", "Panel1", {1, h - 93, 174, 32}},
        {"Panel3", "main", {0, 0, w - 176, h}},
        {"Panel4", "Panel3", {1, h - 165, w - 178, 164}},
        {"DBGrid1", "Panel3", {1, 1, w - 178, h - 166}},
        {"Edit1", "Panel4", {7, 8, 272, 35}},
        {"SpeedButton19", "Panel4", {279, 8, 32, 32}},
        {"Edit5", "Panel4", {7, 48, 112, 21}},
        {"Label1", "Panel4", {175, 55, 32, 14}},
        {"Label2", "Panel4", {239, 55, 61, 14}},
        {"Edit3", "Panel4", {7, 74, 224, 37}},
        {"Edit2", "Panel4", {231, 74, 93, 37}},
        {"Edit4", "Panel4", {7, 119, 317, 21}},
        {"SpeedButton5", "Panel4", {334, 8, 48, 32}},
        {"SpeedButton6", "Panel4", {383, 8, 48, 32}},
        {"SpeedButton7", "Panel4", {431, 8, 48, 32}},
        {"SpeedButton8", "Panel4", {334, 40, 48, 32}},
        {"SpeedButton9", "Panel4", {383, 40, 48, 32}},
        {"SpeedButton10", "Panel4", {431, 40, 48, 32}},
        {"SpeedButton11", "Panel4", {334, 72, 48, 32}},
        {"SpeedButton12", "Panel4", {383, 72, 48, 32}},
        {"SpeedButton13", "Panel4", {431, 72, 48, 32}},
        {"SpeedButton14", "Panel4", {334, 104, 48, 32}},
        {"SpeedButton16", "Panel4", {383, 104, 96, 32}},
        {"SpeedButton15", "Panel4", {479, 8, 56, 128}},
        {"SpeedButton17", "Panel4", {543, 8, 32, 32}},
    };
    QStringList out;
    for (const Control& c : controls)
        out << placeOf(c.name, c.parent, c.place);
    return out;
}

// A scrolling case: the entries in the list, and the operator's moves one by one.
constexpr int kScrollEntries = 60;
struct Move {
    Change<Station> act;
    bool touch = false; // the operator picks a row, so the current row goes with it
};
Move touchRow(int row) {
    return {[row](Station& st) { st.touchRow(row); }, true};
}
Move wheel(int notches) {
    return {[notches](Station& st) {
        st.wheel(notches);
    }};
}
// Dragged that far: rows are read as the bar reaches its end on the way.
Move barTo(int value) {
    return {[value](Station& st) {
        QScrollBar* bar = st.w.DBGrid1->verticalScrollBar();
        for (int i = 0; i < kScrollEntries && bar->value() != value; ++i) {
            bar->setValue(value);
            QCoreApplication::processEvents();
        }
        QCOMPARE(bar->value(), value);
    }};
}
// Each time the bar reaches its end the next packet of rows is read.
Move barToEnd() {
    return {[](Station& st) {
        QScrollBar* bar = st.w.DBGrid1->verticalScrollBar();
        for (int i = 0;
             i < kScrollEntries && (st.rows() < kScrollEntries || bar->value() < bar->maximum());
             ++i) {
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
        }
        QCOMPARE(st.rows(), kScrollEntries);
        QCOMPARE(bar->value(), bar->maximum());
    }};
}
// Where the current row ends up in the view.
enum class Lands { Top, Bottom, SameRow };

} // namespace

Q_DECLARE_METATYPE(Change<Account>)
Q_DECLARE_METATYPE(Change<Station>)
Q_DECLARE_METATYPE(QList<Move>)
Q_DECLARE_METATYPE(Lands)

class TestStation : public QObject {
    Q_OBJECT
    TestServer* server = nullptr;

    // The statements that the operator's actions made `user` send, in order: the station's identity
    // read is left out, once it is checked to stand right before a write of the same cycle.
    Strings actionStatements(const std::string& user) {
        Strings all = server->loggedStatements(user);
        // The first "Enter" of a session reads the results table's columns, between the
        // identity and the INSERT (the station's own statement, once).
        for (std::size_t i = 1; i + 1 < all.size(); ++i)
            if (all[i].starts_with("select COLUMN_NAME, ") && all[i - 1] == kIdentityLogged &&
                all[i + 1].starts_with("INSERT INTO base"))
                all.erase(all.begin() + std::ptrdiff_t(i));
        Strings out;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] != kIdentityLogged) {
                out.push_back(all[i]);
                continue;
            }
            const bool beforeWrite =
                i + 1 < all.size() && (all[i + 1].starts_with("INSERT INTO base") ||
                                       all[i + 1].starts_with("delete from base"));
            if (!beforeWrite)
                out.push_back("<identity read not before a write>");
        }
        return out;
    }

    // The session that last sent `statement` as `user`, as the general log has it; empty when
    // none did.
    std::string sessionOf(const std::string& user, const std::string& statement) {
        const auto rows = server->query(
            {}, "select thread_id from mysql.general_log where command_type = 'Query' and "
                "argument = " +
                    TestServer::quoted(statement) + " and user_host like " +
                    TestServer::quoted(user + "[%") + " order by event_time desc limit 1");
        return rows.empty() || rows[0].empty() ? std::string() : rows[0][0].value_or("");
    }

public:
    // Before the application starts: the offscreen platform gets the screens the window is
    // maximised on.
    static void initMain() {
        if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
            qputenv("QT_QPA_PLATFORM",
                    "offscreen:configfile=" TOVRIN_SOURCE_DIR "/tests/station/screens.json");
    }

private:
    Account freshAccount(bool withTables = true) {
        const std::string db = server->freshDatabase(withTables);
        auto [user, password] = server->freshUser(db);
        return {server->host(), db, user, password};
    }
    static void addReference(TestServer& s, const std::string& db, const QString& code,
                             const QString& name, const QString& shortName, const QString& series) {
        s.exec(db, "insert into shtr_base (nomename,nomename_s,sernum,shtr) values (" +
                       TestServer::quoted(str(name)) + "," + TestServer::quoted(str(shortName)) +
                       "," + TestServer::quoted(str(series)) + "," + TestServer::quoted(str(code)) +
                       ")");
    }
    void addEntries(const std::string& db, int count) {
        for (int i = 1; i <= count; ++i)
            server->exec(db, "insert into base values (null," + std::to_string(i) + ",'item " +
                                 std::to_string(i) + "','s','ser " + std::to_string(i) +
                                 "','46000000000" + std::to_string(10 + i) + "')");
    }
    Strings ids(const std::string& db) {
        Strings out;
        for (const auto& r : server->query(db, "select id from base order by id desc"))
            out.push_back(r.at(0).value_or("NULL"));
        return out;
    }
    // One row of base as "cnt|nomename|nomename_s|sernum|shtr".
    std::string entry(TestServer& s, const std::string& db, const std::string& id) {
        auto rows =
            s.query(db, "select cnt,nomename,nomename_s,sernum,shtr from base where id=" + id);
        if (rows.size() != 1)
            return "(" + std::to_string(rows.size()) + " rows)";
        std::string out;
        for (const auto& v : rows[0])
            out += (out.empty() ? "" : "|") + v.value_or("NULL");
        return out;
    }

private slots:
    void initTestCase() {
        server = &TestServer::shared();
        server->enableGeneralLog();
    }

    void showWithServer() {
        Account a = freshAccount();
        addEntries(a.database, 3);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a, true);
        QVERIFY(st.exposed);
        QCOMPARE(st.boxes.texts(), Strings{});
        QVERIFY(st.w.windowState() & Qt::WindowMaximized);
        QCOMPARE(st.w.geometry(), st.w.screen()->geometry());

        // Newest first, the newest current.
        QCOMPARE(st.rows(), 3);
        QCOMPARE(QStringList({st.cell(0, 0), st.cell(1, 0), st.cell(2, 0)}),
                 QStringList({"3", "2", "1"}));
        QCOMPARE(QStringList({st.cell(0, 1), st.cell(0, 2), st.cell(0, 3), st.cell(0, 4)}),
                 QStringList({"item 3", "ser 3", "4600000000013", "3"}));
        st.verifyNewestCurrent();

        const QStringList titles{"№", "Номенклатура", "Серия", "EAN13", "Кол-во"};
        const int widths[] = {70, 350, 150, 200, 100};
        QCOMPARE(st.w.DBGrid1->model()->columnCount(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(st.w.DBGrid1->model()->headerData(i, Qt::Horizontal).toString(), titles[i]);
            QCOMPARE(st.w.DBGrid1->columnWidth(i), widths[i]);
        }
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        QVERIFY(!st.w.Edit1->isReadOnly());
        for (QLineEdit* e : {st.w.Edit2, st.w.Edit3, st.w.Edit4, st.w.Edit5})
            QVERIFY(e->isReadOnly());

        QCOMPARE(st.w.Timer1->interval(), 1000);
        QVERIFY(st.w.Timer1->isActive());
        QVERIFY(!st.w.Timer1->isSingleShot());
        // The running timer finds a code on its own.
        st.w.Edit1->setText(kCode);
        QTRY_COMPARE_WITH_TIMEOUT(st.w.Edit4->text(), QString("Молоко"), 3000);
        QCOMPARE(st.w.Edit3->text(), QString("S-1"));
        QCOMPARE(st.w.Edit5->text(), QString("Мол"));
    }

    // The faults of a good account that keep the station from its database.
    static Change<Account> unreachable() {
        return [](Account& a) {
            a.host = "127.0.0.2";
        }; // the server listens on 127.0.0.1 only
    }
    static Change<Account> wrongPassword() {
        return [](Account& a) {
            a.password = "wrong";
        };
    }
    static Change<Account> unchanged() {
        return [](Account&) {
        };
    }

    void showFailure_data() {
        QTest::addColumn<bool>("withTables");
        QTest::addColumn<Change<Account>>("fault");
        QTest::newRow("unreachable server") << true << unreachable();
        QTest::newRow("wrong password") << true << wrongPassword();
        QTest::newRow("no such database")
            << true << Change<Account>([](Account& a) { a.database = "no_such_database"; });
        QTest::newRow("missing tables") << false << unchanged();
        QTest::newRow("no settings") << true << Change<Account>([](Account& a) { a = {}; });
    }
    void showFailure() {
        QFETCH(bool, withTables);
        QFETCH(Change<Account>, fault);
        Account a = freshAccount(withTables);
        fault(a);
        Station st(a);
        QCOMPARE(st.boxes.texts(), Strings{kNoConnection});
        QVERIFY(st.w.windowState() & Qt::WindowMaximized);
        QCOMPARE(st.w.geometry(), st.w.screen()->geometry());
        QCOMPARE(st.rows(), 0);
        QCOMPARE(st.w.DBGrid1->model()->columnCount(), 5);
        QVERIFY(!st.w.DBGrid1->currentIndex().isValid());
        // The work connection is configured all the same.
        QCOMPARE(st.w.MySQL50Connection2->HostName, a.host);
        QCOMPARE(st.w.MySQL50Connection2->DatabaseName, a.database);
        QCOMPARE(st.w.MySQL50Connection2->UserName, a.user);
        QCOMPARE(st.w.MySQL50Connection2->Password, a.password);
    }

    // Every control's place and size, at the design size and maximised on larger screens.
    void layout_data() {
        QTest::addColumn<QSize>("screen");
        QTest::newRow("design size") << QSize(833, 341);
        QTest::newRow("1280x1024") << QSize(1280, 1024);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void layout() {
        QFETCH(QSize, screen);
        QScreen* target = screenOfSize(screen);
        QVERIFY2(target, "the offscreen platform has the screens of tests/station/screens.json");
        Account a = freshAccount();
        addEntries(a.database, 3);
        Station st(a, false, target);
        QVERIFY(st.exposed);
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(st.w.screen(), target);
        QCOMPARE(st.w.geometry(), target->geometry());
        QCOMPARE(st.w.size(), screen);

        const QStringList expected = expectedLayout(screen);
        QStringList actual;
        for (const QString& line : expected) {
            const QString name = line.section(QLatin1Char(' '), 0, 0);
            auto* control = st.w.findChild<QWidget*>(name);
            QVERIFY2(control, qPrintable(name));
            QVERIFY2(control->isVisible(), qPrintable(name));
            actual << placeOf(name, control->parentWidget()->objectName(), control->geometry());
        }
        QCOMPARE(actual, expected);
        // The bevels are one pixel wide, so the docked controls touch them from inside.
        for (QFrame* panel : {st.w.Panel1, st.w.Panel3, st.w.Panel4}) {
            QCOMPARE(panel->frameWidth(), 1);
            QCOMPARE(panel->contentsRect(), panel->rect().adjusted(1, 1, -1, -1));
        }
        // Rows are 24 pixels high.
        QCOMPARE(st.w.DBGrid1->rowHeight(0), 24);
        QCOMPARE(st.w.DBGrid1->verticalHeader()->defaultSectionSize(), 24);
    }

    void keypad_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("quantity");
        QTest::newRow("1 then 5") << "5"
                                  << "15";
        QTest::newRow("Del then 5") << "D5"
                                    << "5";
        QTest::newRow("Del on 12") << "2D"
                                   << "1";
        QTest::newRow("Del on 1") << "D"
                                  << "";
        QTest::newRow("Del on empty") << "DD"
                                      << "";
        QTest::newRow("0 on empty, then 5") << "D05"
                                            << "05";
        QTest::newRow("twenty 9s") << "D" + QString(20, QLatin1Char('9')) << QString(20, '9');
        QTest::newRow("every digit") << "D1234567890"
                                     << "1234567890";
    }
    void keypad() {
        QFETCH(QString, keys);
        QFETCH(QString, quantity);
        Station st(freshAccount());
        st.w.Edit1->setText(kCode);
        st.w.Edit4->setText("name");
        st.press(keys);
        QCOMPARE(st.panel(), QStringList({kCode, quantity, "", "name", ""}));
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    void barcodeClearKey() {
        Station st(freshAccount());
        st.w.Edit1->setText(kCode);
        st.w.Edit3->setText("ser");
        st.w.Edit4->setText("name");
        st.w.Edit5->setText("short");
        st.press("2");
        QCOMPARE(st.w.SpeedButton19->text(), QString("X"));
        st.click(st.w.SpeedButton19);
        QCOMPARE(st.panel(), QStringList({"", "12", "ser", "name", "short"}));
    }

    // "Настройки" shows the window's own settings dialog modally, filled with the settings the
    // window read, and nothing happens after it is closed. During a long operation it shows
    // nothing.
    void settingsButton() {
        const Account a = freshAccount();
        Station st(a);
        QVERIFY(st.settled);
        TForm1* dialog = st.w.Form1;
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), &st.w);
        QVERIFY(!dialog->isVisible());
        // Runs inside the modal wait, if there is one: notes what is modal and closes it.
        QWidget* modal = nullptr;
        QString serverShown;
        const auto closeModal = [&] {
            modal = QApplication::activeModalWidget();
            if (modal == dialog)
                serverShown = dialog->LabeledEdit2->text();
            if (auto* d = qobject_cast<QDialog*>(modal))
                d->reject();
        };
        server->truncateGeneralLog();
        QTimer::singleShot(0, &st.w, closeModal);
        QTest::mouseClick(st.w.SpeedButton4, Qt::LeftButton);
        QCOMPARE(modal, dialog);
        QCOMPARE(serverShown, QString::fromStdString(a.host));
        QVERIFY(!dialog->isVisible());
        QVERIFY(st.settle());
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(actionStatements(a.user), Strings{});

        modal = nullptr;
        bool openedDuringOperation = false;
        st.w.runLongOperation([&](Progress&) {
            QTimer::singleShot(0, &st.w, closeModal);
            st.w.SpeedButton4Click();
            openedDuringOperation = modal != nullptr;
        });
        QVERIFY(!openedDuringOperation);
        QTRY_VERIFY(!modal && !QApplication::activeModalWidget());
    }

    // The barcode field has the focus from the moment the window is shown, before any tick:
    // a code scanned right away lands there.
    void focusAtShow() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        bool focusedAtShow = false;
        Station st(a, false, nullptr, [&](Tmain& w) {
            focusedAtShow = w.focusWidget() == w.Edit1;
            for (QChar c : kCode)
                QTest::keyClick(w.windowHandle(), c.toLatin1());
        });
        QVERIFY(st.exposed);
        QVERIFY(focusedAtShow);
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(st.w.Edit1->text(), kCode);
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);
        st.tick();
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));

        // The tab order: the entry fields from the barcode on, then the grid, and round.
        QList<QWidget*> chain;
        QWidget* next = &st.w;
        do {
            next = next->nextInFocusChain();
            if (next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))
                chain << next;
        } while (next != &st.w && chain.size() < 20);
        QCOMPARE(chain, QList<QWidget*>({st.w.Edit1, st.w.Edit2, st.w.Edit3, st.w.Edit4, st.w.Edit5,
                                         st.w.DBGrid1}));
    }

    // The scanner types into the barcode field while the keypad is touched.
    void focusStaysInBarcodeField() {
        Station st(freshAccount());
        for (QPushButton* b : st.buttons())
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
        st.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        st.tick();
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);
        QTest::keyClicks(QApplication::focusWidget(), "46000");
        st.press("D5");
        QTest::keyClicks(QApplication::focusWidget(), "00000");
        st.click(st.w.SpeedButton17); // the empty list: nothing happens, not even the focus
        st.press("0");
        QTest::keyClicks(QApplication::focusWidget(), "017");
        QCOMPARE(st.w.Edit1->text(), kCode);
        QCOMPARE(st.w.Edit2->text(), QString("50"));
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);

        // A field that does take the focus gives it back at the next tick...
        QTest::mouseClick(st.w.Edit3, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), st.w.Edit3);
        st.tick();
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);
        // ...but a modal dialog keeps it.
        QDialog dialog(&st.w);
        auto* field = new QLineEdit(&dialog);
        dialog.setModal(true);
        dialog.show();
        dialog.activateWindow();
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        st.tick();
        QCOMPARE(QApplication::focusWidget(), field);
    }

    void lookup_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("references"); // "code\tname", in insertion order
        QTest::addColumn<QString>("found");          // empty: the fields keep their texts
        QTest::addColumn<bool>("looked");

        QTest::newRow("found") << kCode << QStringList{kCode + "\tМолоко 3,2%"} << "Молоко 3,2%"
                               << true;
        QTest::newRow("not found")
            << "4600000000024" << QStringList{kCode + "\tМолоко"} << "" << true;
        QTest::newRow("duplicate codes: the first row")
            << kCode << QStringList{"1\tother", kCode + "\tfirst", kCode + "\tsecond"} << "first"
            << true;
        QTest::newRow("12 characters")
            << "460000000001" << QStringList{"460000000001\tshort"} << "" << false;
        QTest::newRow("14 characters")
            << "46000000000178" << QStringList{"46000000000178\tlong"} << "" << false;
        QTest::newRow("two scans run together")
            << kCode + kCode << QStringList{kCode + kCode + "\ttwice"} << "" << false;
        QTest::newRow("empty") << "" << QStringList{"\tnone"} << "" << false;
        QTest::newRow("a name longer than a line edit holds by default")
            << kCode << QStringList{kCode + "\t" + QString(40000, 'n')} << QString(40000, 'n')
            << true;
        QTest::newRow("13 bytes with Cyrillic")
            << "АБВГДЕ1" << QStringList{"АБВГДЕ1\tкириллица"} << "кириллица" << true;
        QTest::newRow("13 Cyrillic characters are 26 bytes")
            << "АБВГДЕЖЗИЙКЛМ" << QStringList{"АБВГДЕЖЗИЙКЛМ\tдлинный"} << "" << false;
        QTest::newRow("quotes and SQL text are data")
            << "x' OR 1=1 -- " << QStringList{"1\tother", "x' OR 1=1 -- \tliteral"} << "literal"
            << true;
        QTest::newRow("backslash and double quote are data")
            // NOLINTNEXTLINE(modernize-raw-string-literal): moc misreads it raw
            << "12\\'4\"678\\\\12" << QStringList{"1\tother", "12\\'4\"678\\\\12\tbackslash"}
            << "backslash" << true;
    }
    void lookup() {
        QFETCH(QString, code);
        QFETCH(QStringList, references);
        QFETCH(QString, found);
        QFETCH(bool, looked);
        Account a = freshAccount();
        for (const QString& r : references) {
            const QStringList parts = r.split(QLatin1Char('\t'));
            addReference(*server, a.database, parts[0], parts[1], parts[1] + " s",
                         parts[1] + " ser");
        }
        Station st(a);
        st.w.Edit3->setText("before ser");
        st.w.Edit4->setText("before");
        st.w.Edit5->setText("before s");
        server->truncateGeneralLog();
        // Looked up as the field becomes a complete code (the timer is stopped), then again at
        // the tick, the same way.
        st.w.Edit1->setText(code);
        QVERIFY(st.settle());
        const QString name = found.isEmpty() ? QString("before") : found;
        QCOMPARE(st.panel(), QStringList({code, "1", name + " ser", name, name + " s"}));
        QCOMPARE(actionStatements(a.user), looked ? Strings{lookupLogged(code)} : Strings{});
        st.tick();
        QCOMPARE(st.panel(), QStringList({code, "1", name + " ser", name, name + " s"}));
        QCOMPARE(st.boxes.texts(), Strings{});
        const Strings twice{lookupLogged(code), lookupLogged(code)};
        QCOMPARE(actionStatements(a.user), looked ? twice : Strings{});
    }

    void lookupFailure_data() {
        QTest::addColumn<bool>("withTables");
        QTest::addColumn<Change<Account>>("fault");
        QTest::addColumn<int>("lookupsSent"); // at each try: the code's arrival and two ticks
        QTest::addColumn<QString>("cause");   // in the record's one line
        QTest::newRow("unreachable server")
            << true << unreachable() << 0
            << "lookup: lost; error 2002: Can't connect to server on '127.0.0.2' (";
        QTest::newRow("wrong password") << true << wrongPassword() << 0
                                        << "lookup: refused; error 1045: Access denied for user '";
        QTest::newRow("missing table")
            << false << unchanged() << 1 << "lookup: refused; error 1146: Table '";
        QTest::newRow("TLS required of a plain server")
            << true << Change<Account>([](Account& a) { a.tlsMode = "REQUIRED"; }) << 0
            << "lookup: refused; error 2026: TLS is required (ssl_mode), but the server offers "
               "none: "
               "nothing of the login was sent; lookup connection to 127.0.0.1:";
    }
    void lookupFailure() {
        QFETCH(bool, withTables);
        QFETCH(Change<Account>, fault);
        QFETCH(int, lookupsSent);
        QFETCH(QString, cause);
        Account a = freshAccount(withTables);
        fault(a);
        tovrin::test::RecordCapture capture;
        Station st(a);
        st.boxes.clear();
        st.w.Edit4->setText("before");
        server->truncateGeneralLog();
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        QCOMPARE(st.panel(), QStringList({kCode, "1", "", "before", ""}));
        // Silent on every tick, and the next tick tries again.
        for (int tick = 0; tick < 2; ++tick) {
            st.tick();
            QCOMPARE(st.panel(), QStringList({kCode, "1", "", "before", ""}));
            QCOMPARE(st.boxes.texts(), Strings{});
        }
        QCOMPARE(actionStatements(a.user),
                 Strings(std::size_t(lookupsSent * 3), lookupLogged(kCode)));
        // A minute of ticks after the code's arrival: the cause is written once, and named.
        for (int tick = 2; tick < 60; ++tick)
            st.tick();
        const Strings lines = capture.linesOf("lookup");
        QCOMPARE(lines.size(), std::size_t(1));
        QVERIFY2(lines[0].find(str(cause)) != std::string::npos, lines[0].c_str());
        QCOMPARE(capture.carrying({a.password, str(kCode)}), Strings{});
        // The list's failure at the start is in the record too.
        QCOMPARE(capture.linesOf("list").size(), std::size_t(1));
        if (withTables)
            return;
        // Once the table is there, one line says the lookup works again; then nothing more.
        server->exec(a.database, tovrin::db::sql::kCreateReferenceTable);
        for (int tick = 0; tick < 3; ++tick)
            st.tick();
        const Strings after = capture.linesOf("lookup");
        QCOMPARE(after.size(), std::size_t(2));
        QVERIFY2(after[1].find("lookup: works again, after 61 failures in ") != std::string::npos,
                 after[1].c_str());
    }

    void recordChecks_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("name");
        QTest::newRow("right after start: name empty") << ""
                                                       << "";
        QTest::newRow("quantity emptied with Del") << "D"
                                                   << "Молоко";
        QTest::newRow("quantity set, name empty") << "D3"
                                                  << "";
    }
    void recordChecks() {
        QFETCH(QString, keys);
        QFETCH(QString, name);
        Account a = freshAccount();
        Station st(a);
        st.w.Edit1->setText(kCode);
        st.w.Edit3->setText("ser");
        st.w.Edit4->setText(name);
        st.press(keys);
        const QStringList before = st.panel();
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{kFill});
        QCOMPARE(st.panel(), before);
        // Neither the insert nor the refresh.
        QCOMPARE(actionStatements(a.user), Strings{});
    }

    void recordSuccess_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<bool>("emptyBarcode");
        QTest::addColumn<QString>("cnt");
        QTest::newRow("scanned, quantity 3") << "D3" << false << "3";
        QTest::newRow("quantity with a leading zero") << "D05" << false << "5";
        QTest::newRow("barcode emptied with X, name kept") << "" << true << "1";
    }
    void recordSuccess() {
        QFETCH(QString, keys);
        QFETCH(bool, emptyBarcode);
        QFETCH(QString, cnt);
        const QString name = R"(O'Brien \ "7"; DROP TABLE base; --)";
        const QString shortName = "Мол'";
        const QString series = "С-1\\";
        Account a = freshAccount();
        addEntries(a.database, 2);
        addReference(*server, a.database, kCode, name, shortName, series);
        Station st(a);
        st.w.Edit1->setText(kCode);
        st.tick();
        QCOMPARE(st.w.Edit4->text(), name);
        st.press(keys);
        if (emptyBarcode)
            st.click(st.w.SpeedButton19);
        const QString shtr = emptyBarcode ? QString() : kCode;
        const QString quantity = st.w.Edit2->text();
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton15);

        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(entry(*server, a.database, "3"),
                 str(cnt + "|" + name + "|" + shortName + "|" + series + "|" + shtr));
        QCOMPARE(actionStatements(a.user),
                 Strings({"INSERT INTO base VALUES (null," + literal(quantity) + "," +
                              literal(name) + "," + literal(shortName) + "," + literal(series) +
                              "," + literal(shtr) + ")",
                          kListLogged}));
        QCOMPARE(st.rows(), 3);
        QCOMPARE(QStringList({st.cell(0, 0), st.cell(0, 1), st.cell(0, 2), st.cell(0, 3),
                              st.cell(0, 4), st.cell(1, 0)}),
                 QStringList({"3", name, series, shtr, cnt, "2"}));
        st.verifyNewestCurrent();
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        const int widths[] = {70, 350, 150, 200, 100};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(st.w.DBGrid1->columnWidth(i), widths[i]);
    }

    // Refused: by the station before anything is sent (a quantity beyond int(11)), or by the
    // server (a quantity that is no number, under the default strict mode). The panel stays,
    // and corrected, the same entry records.
    void recordRefused_data() {
        QTest::addColumn<QString>("quantity");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("sent");
        QTest::newRow("twenty-digit quantity") << QString(20, '9') << str8(kTooLarge) << false;
        QTest::newRow("one past int(11)") << "2147483648" << str8(kTooLarge) << false;
        QTest::newRow("beyond int(11) after leading zeros")
            << "0002147483648" << str8(kTooLarge) << false;
        QTest::newRow("no number") << "12a" << str8(kNotConnected) << true;
    }
    void recordRefused() {
        QFETCH(QString, quantity);
        QFETCH(QString, message);
        QFETCH(bool, sent);
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "short", "S-1");
        Station st(a);
        st.w.Edit1->setText(kCode);
        st.tick();
        st.w.Edit2->setText(quantity);
        const QStringList before = st.panel();
        QCOMPARE(before[3], QString("Молоко"));
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{str(message)});
        QCOMPARE(st.panel(), before);
        QCOMPARE(server->value(a.database, "select count(*) from base").value_or(""),
                 std::string("0"));
        const Strings logged = actionStatements(a.user);
        if (sent) {
            QCOMPARE(logged.size(), std::size_t(2));
            QVERIFY(logged[0].starts_with("INSERT INTO base VALUES (null,"));
            QCOMPARE(logged[1], kListLogged); // the refresh runs anyway
        } else {
            QCOMPARE(logged, Strings{});
        }

        st.press(QString(quantity.size(), 'D') + "2");
        const QStringList fixed = st.panel();
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{str(message)});
        QCOMPARE(entry(*server, a.database, "1"),
                 str(fixed[1] + "|" + fixed[3] + "|" + fixed[4] + "|" + fixed[2] + "|" + fixed[0]));
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        QCOMPARE(st.rows(), 1);
    }

    // Values longer than their columns are stored fitted, under the server's default mode.
    void recordFitsLongValues_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("series");
        QTest::addColumn<QString>("storedName");
        QTest::addColumn<QString>("storedSeries");
        QTest::newRow("name longer than its column")
            << QString(101, 'n') << "S-1" << QString(100, 'n') << "S-1";
        QTest::newRow("series longer than its column")
            << "Молоко" << QString(21, '7') << "Молоко" << QString(20, '7');
        QTest::newRow("emoji in the name") << QString::fromUtf8("Торт 🎂 с вишней") << "S-1"
                                           << QString::fromUtf8("Торт ? с вишней") << "S-1";
    }
    void recordFitsLongValues() {
        QFETCH(QString, name);
        QFETCH(QString, series);
        QFETCH(QString, storedName);
        QFETCH(QString, storedSeries);
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "x", "short", "x");
        Station st(a);
        st.w.Edit1->setText(kCode);
        st.tick();
        QCOMPARE(st.w.Edit4->text(), QString("x"));
        // What the reference table cannot hold (an emoji) can still stand in the fields.
        st.w.Edit4->setText(name);
        st.w.Edit3->setText(series);
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(entry(*server, a.database, "1"),
                 str("1|" + storedName + "|short|" + storedSeries + "|" + kCode));
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        QCOMPARE(st.rows(), 1);
    }

    // The server stops under a running station and comes back.
    void serverStoppedAndRestarted() {
        auto own = TestServer::startPrivate();
        // The client library has read MYSQL_TCP_PORT already: reach this server by its socket.
        const QByteArray sharedSocket = qgetenv("MYSQL_UNIX_PORT");
        qputenv("MYSQL_UNIX_PORT", QByteArray::fromStdString(own->socket()));
        auto restore = qScopeGuard([&] { qputenv("MYSQL_UNIX_PORT", sharedSocket); });
        const std::string db = own->freshDatabase();
        addReference(*own, db, kCode, "Молоко", "Мол", "S-1");
        Station st({"localhost", db, own->user(), own->password()});
        QCOMPARE(st.boxes.texts(), Strings{});
        st.w.Edit1->setText(kCode);
        st.tick();
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        st.press("D2");
        const QStringList entryPanel = st.panel();

        own->stop();
        QElapsedTimer clock;
        clock.start();
        st.tick();
        // A stopped server refuses at once; the connect bound (5 s) is the margin.
        QVERIFY2(clock.elapsed() < 5000, "a lookup against a stopped server comes back");
        QCOMPARE(st.boxes.texts(), Strings{});
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.kinds(),
                 std::vector<BoxKind>({BoxKind::Message, BoxKind::ApplicationError}));
        QCOMPARE(st.boxes.shown[0].text, kNotConnected);
        QVERIFY(!st.boxes.shown[1].text.empty());
        QCOMPARE(st.panel(), entryPanel);

        own->start();
        st.boxes.clear();
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(entry(*own, db, "1"), std::string("2|Молоко|Мол|S-1|") + str(kCode));
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        QCOMPARE(st.rows(), 1);
        QCOMPARE(st.cell(0, 3), kCode);
        st.verifyNewestCurrent();
    }

    // The list failed at show, the server is fine later: the next refresh that finds it opens
    // the list, and a stored row is never reported as a failure.
    void listNotOpenAtStart() {
        Account a = freshAccount(false);
        Station st(a);
        QCOMPARE(st.boxes.texts(), Strings{kNoConnection});
        st.boxes.clear();
        // Still without tables: the row is not stored, and the list still cannot open.
        st.w.Edit1->setText(kCode);
        st.w.Edit4->setText("Молоко");
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.kinds(),
                 std::vector<BoxKind>({BoxKind::Message, BoxKind::ApplicationError}));
        QCOMPARE(st.boxes.shown[0].text, kNotConnected);
        QCOMPARE(st.rows(), 0);

        st.boxes.clear();
        server->exec(a.database,
                     std::string(db::sql::kCreateResultsTable) + db::sql::kCreateReferenceTable);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        st.w.Edit4->clear();
        st.tick();
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));

        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(ids(a.database), Strings{"1"});
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        QCOMPARE(st.rows(), 1);
        QCOMPARE(st.cell(0, 3), kCode);
        st.verifyNewestCurrent();

        st.boxes.queueAnswers({true});
        st.click(st.w.SpeedButton18);
        QCOMPARE(st.boxes.texts(), Strings{kAskClear});
        QCOMPARE(ids(a.database), Strings{});
        QCOMPARE(st.rows(), 0);
    }

    // Cleared before its first open, the list opens at the clearing's refresh.
    void listNotOpenAtStartThenCleared() {
        Account a = freshAccount(false);
        Station st(a);
        st.boxes.clear();
        server->exec(a.database,
                     std::string(db::sql::kCreateResultsTable) + db::sql::kCreateReferenceTable);
        addEntries(a.database, 2);
        st.click(st.w.SpeedButton17); // no current row: not even a question
        QCOMPARE(st.boxes.texts(), Strings{});
        st.boxes.queueAnswers({true});
        st.click(st.w.SpeedButton18);
        QCOMPARE(st.boxes.texts(), Strings{kAskClear});
        QCOMPARE(ids(a.database), Strings{});
        QVERIFY(st.w.Datasource1->isOpen());
        QCOMPARE(st.rows(), 0);
    }

    // A stored row whose list refresh fails: no box at all.
    void storedRowListFails() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a);
        st.w.Edit1->setText(kCode);
        st.tick();
        // The list's account loses the right to read; the work connection still may insert.
        server->exec(a.database, "revoke all privileges on `" + a.database + "`.* from '" + a.user +
                                     "'@'127.0.0.1'; grant insert on `" + a.database + "`.* to '" +
                                     a.user + "'@'127.0.0.1'");
        st.w.MySQL50Connection1->setConnected(false); // the refresh connects anew
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(ids(a.database), Strings{"1"});
        QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        QVERIFY(!st.w.Datasource1->isOpen()); // the refresh did fail
    }

    void deleteRow_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("touch");     // the grid row made current, -1: none
        QTest::addColumn<QString>("typed"); // then typed while the touched grid has the focus
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QStringList>("remaining");
        QTest::newRow("empty list") << 0 << -1 << "" << true << false << QStringList{};
        QTest::newRow("answered No")
            << 3 << -1 << "" << false << true << QStringList{"3", "2", "1"};
        QTest::newRow("Yes: the newest") << 3 << -1 << "" << true << true << QStringList{"2", "1"};
        QTest::newRow("Yes: a touched row")
            << 4 << 2 << "" << true << true << QStringList{"4", "3", "1"};
        QTest::newRow("Yes: the last row")
            << 4 << 3 << "" << true << true << QStringList{"4", "3", "2"};
        QTest::newRow("Yes: the only row") << 1 << -1 << "" << true << true << QStringList{};
        // "4" would find the row of id 4 by type-ahead.
        QTest::newRow("Yes: a touched row, then a scan into the grid")
            << 4 << 2 << "4600000000017" << true << true << QStringList{"4", "3", "1"};
    }
    void deleteRow() {
        QFETCH(int, entries);
        QFETCH(int, touch);
        QFETCH(QString, typed);
        QFETCH(bool, yes);
        QFETCH(bool, asked);
        QFETCH(QStringList, remaining);
        Account a = freshAccount();
        addEntries(a.database, entries);
        Station st(a);
        QVERIFY(st.exposed);
        QString id = st.cell(0, 0);
        if (touch >= 0) {
            st.touchRow(touch, typed.isEmpty() ? 1 : 0);
            QCOMPARE(st.w.DBGrid1->currentIndex().row(), touch);
            QVERIFY(!st.indicator(touch).isEmpty());
            id = st.cell(touch, 0);
        }
        if (!typed.isEmpty()) {
            QCOMPARE(st.w.focusWidget(), st.w.DBGrid1);
            for (QChar c : typed)
                QTest::keyClick(st.w.windowHandle(), c.toLatin1());
            st.verifyCurrent(touch);
            if (QTest::currentTestFailed())
                return;
        }
        // A complete code typed in is looked up at once: its statement comes before the log's
        // clearing, not into it.
        QVERIFY(st.settle());
        st.boxes.queueAnswers({yes});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton17);
        QCOMPARE(st.boxes.texts(), asked ? Strings{kAskDelete} : Strings{});
        Strings expected;
        for (const QString& r : remaining)
            expected.push_back(str(r));
        QCOMPARE(ids(a.database), expected);
        QCOMPARE(actionStatements(a.user),
                 asked && yes ? Strings({"delete from base where id=" + literal(id), kListLogged})
                              : Strings{});
        QCOMPARE(st.rows(), int(remaining.size()));
        if (!remaining.isEmpty())
            QCOMPARE(st.cell(0, 0), remaining[0]);
        if (yes)
            st.verifyNewestCurrent();
        else if (touch >= 0)
            QCOMPARE(st.w.DBGrid1->currentIndex().row(), touch);
    }

    // Scrolling keeps the current row in view: a row scrolled out is replaced by the nearest
    // row the viewport shows whole, and "X" deletes that row.
    void scrollMovesCurrentRow_data() {
        QTest::addColumn<QList<Move>>("moves");
        QTest::addColumn<Lands>("lands");
        QTest::addColumn<bool>("oldestInView");
        QTest::newRow("wheel: five notches down") << QList{wheel(-5)} << Lands::Top << false;
        QTest::newRow("wheel: down, then back up")
            << QList{wheel(-5), wheel(5)} << Lands::Bottom << false;
        QTest::newRow("wheel: the touched row stays in view")
            << QList{touchRow(4), wheel(-1)} << Lands::SameRow << false;
        QTest::newRow("wheel: the touched row leaves at the top")
            << QList{touchRow(3), wheel(-3)} << Lands::Top << false;
        QTest::newRow("scroll bar: dragged down") << QList{barTo(20)} << Lands::Top << false;
        QTest::newRow("scroll bar: to the end, fetching every row")
            << QList{barToEnd()} << Lands::Top << true;
        QTest::newRow("scroll bar: down, then back to the start")
            << QList{barTo(20), barTo(0)} << Lands::Bottom << false;
        QTest::newRow("wheel: to the end and back")
            << QList{wheel(-40), wheel(40)} << Lands::Bottom << false;
    }
    void scrollMovesCurrentRow() {
        QFETCH(QList<Move>, moves);
        QFETCH(Lands, lands);
        QFETCH(bool, oldestInView);
        Account a = freshAccount();
        addEntries(a.database, kScrollEntries);
        // At the design size a handful of rows is in view.
        Station st(a, false, screenOfSize({833, 341}));
        QVERIFY(st.exposed);
        int current = 0;
        for (const Move& move : moves) {
            move.act(st);
            if (QTest::currentTestFailed())
                return;
            const auto [first, last] = st.wholeRowsInView();
            QVERIFY(first >= 0 && first <= last);
            const int before = current;
            current = st.w.DBGrid1->currentIndex().row();
            QVERIFY2(current >= first && current <= last,
                     qPrintable(QString("%1 not in %2..%3").arg(current).arg(first).arg(last)));
            st.verifyCurrent(current);
            if (QTest::currentTestFailed())
                return;
            if (!move.touch && before >= first && before <= last)
                QCOMPARE(current, before); // still in view: it stays
        }
        const auto [first, last] = st.wholeRowsInView();
        QVERIFY(first > 0 || lands != Lands::Top);
        if (lands == Lands::Top)
            QCOMPARE(current, first);
        else if (lands == Lands::Bottom)
            QCOMPARE(current, last);
        if (oldestInView)
            QCOMPARE(st.cell(last, 0), QString("1")); // the oldest entry is in view

        const QString id = st.cell(current, 0);
        st.boxes.queueAnswers({true});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton17);
        QCOMPARE(st.boxes.texts(), Strings{kAskDelete});
        QCOMPARE(actionStatements(a.user),
                 Strings({"delete from base where id=" + literal(id), kListLogged}));
        QCOMPARE(int(ids(a.database).size()), kScrollEntries - 1);
        st.verifyNewestCurrent();
        QCOMPARE(st.w.DBGrid1->verticalScrollBar()->value(), 0);
    }

    // Rows far down the list are read as the grid gets there: the oldest rows show at the end
    // of the bar, a row touched there is the one "X" deletes, and the list then counts one
    // row less.
    void deleteRowOnALaterPage() {
        Account a = freshAccount();
        const int entries = 5 * ListModel::kPageRows + 3;
        server->exec(a.database, "insert into base (cnt,nomename,nomename_s,sernum,shtr) select "
                                 "seq, concat('item ', seq), 's', seq, seq from seq_1_to_" +
                                     std::to_string(entries));
        Station st(a, false, screenOfSize({833, 341}));
        QCOMPARE(st.rows(), entries);
        QScrollBar* bar = st.w.DBGrid1->verticalScrollBar();
        bar->setValue(bar->maximum());
        const int last = entries - 1;
        QTRY_COMPARE(st.cell(last, 0), QString("1"));
        QVERIFY(st.settle());
        const auto [first, lastInView] = st.wholeRowsInView();
        QCOMPARE(lastInView, last);
        st.touchRow(last - 1);
        st.verifyCurrent(last - 1);
        QCOMPARE(st.cell(last - 1, 1), QString("item 2"));
        st.boxes.queueAnswers({true});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton17);
        QCOMPARE(st.boxes.texts(), Strings{kAskDelete});
        QCOMPARE(actionStatements(a.user), Strings({"delete from base where id='2'", kListLogged}));
        QCOMPARE(server->value(a.database, "select count(*) from base where id=2"),
                 std::optional<std::string>("0"));
        QCOMPARE(st.rows(), entries - 1);
        st.verifyNewestCurrent();
        bar->setValue(bar->maximum());
        QTRY_COMPARE(st.cell(entries - 2, 0), QString("1"));
        QTRY_COMPARE(st.cell(entries - 3, 0), QString("3"));
    }

    // A list longer than the grid's window, its ids with gaps: the grid holds a window of it
    // and its bar spans the whole list. Paging down from the newest row shows every row once,
    // in order, at its place; the bar's ends show the newest and the oldest rows; a drag into
    // the middle shows the rows of that place, and a row touched there is the one "X" deletes.
    void longListThroughTheWindow() {
        Account a = freshAccount();
        const int made = 3 * ListWindow::kWindowRows + 700;
        server->exec(a.database, "insert into base (cnt,nomename,nomename_s,sernum,shtr) select "
                                 "seq, concat('item ', seq), 's', seq, seq from seq_1_to_" +
                                     std::to_string(made));
        server->exec(a.database, "delete from base where id % 7 = 3 or id % 100 = 0");
        const Strings all = ids(a.database);
        const int entries = int(all.size());
        Station st(a, false, screenOfSize({833, 341}));
        QCOMPARE(st.w.Datasource1->rowCount(), entries);
        QCOMPARE(st.rows(), ListWindow::kWindowRows);
        auto* grid = qobject_cast<EntryGrid*>(st.w.DBGrid1);
        QVERIFY(grid);
        QScrollBar* bar = grid->listScrollBar();
        QScrollBar* own = st.w.DBGrid1->verticalScrollBar();
        QVERIFY(bar->isVisible());
        QVERIFY(!own->isVisible());
        const auto showsPlace = [&](int place) {
            st.verifyShows(place, all);
        };
        int place = 0;
        while (true) {
            QCOMPARE(bar->value(), place);
            showsPlace(place);
            if (place == bar->maximum())
                break;
            own->setValue(own->value() + own->pageStep());
            QVERIFY(bar->value() > place);
            place = bar->value();
        }
        QVERIFY(st.w.GridRows->start() > 0);
        const auto [first, last] = st.wholeRowsInView();
        QCOMPARE(st.w.GridRows->toList(last), entries - 1);

        bar->setValue(0);
        showsPlace(0);
        QCOMPARE(st.w.GridRows->start(), 0);
        // Dragged as a finger drags it, the grid painting on the way.
        const int end = bar->maximum();
        for (int step = 1; step <= 10; ++step) {
            bar->setValue(end * step / 10);
            QCoreApplication::processEvents();
        }
        QCOMPARE(bar->value(), end);
        showsPlace(end);
        QCOMPARE(st.cell(st.wholeRowsInView().second, 0).toStdString(), all.back());
        const int middle = entries / 2;
        bar->setValue(middle);
        showsPlace(middle);
        QVERIFY(st.w.GridRows->fromList(0) < 0);

        const int touched = st.wholeRowsInView().first + 2;
        st.touchRow(touched);
        const int listRow = st.w.GridRows->toList(touched);
        QCOMPARE(listRow, middle + 2);
        QCOMPARE(st.w.Datasource1->indicatorRow(), listRow);
        QVERIFY(!st.indicator(touched).isEmpty());
        QVERIFY(st.indicator(touched - 1).isEmpty());
        st.boxes.queueAnswers({true});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton17);
        QCOMPARE(st.boxes.texts(), Strings{kAskDelete});
        QCOMPARE(actionStatements(a.user),
                 Strings({"delete from base where id=" +
                              literal(QString::fromStdString(all.at(std::size_t(listRow)))),
                          kListLogged}));
        QCOMPARE(st.w.Datasource1->rowCount(), entries - 1);
        QCOMPARE(bar->value(), 0);
        st.verifyNewestCurrent();
    }

    // Dragged in steps longer than the window, from the newest row to the oldest and back to
    // the middle: each step's window holds none of the last one's rows, and the grid still
    // ends where the bar is, its current row in view.
    void dragAcrossWindows() {
        Account a = freshAccount();
        const int made = 20 * ListWindow::kWindowRows;
        server->exec(a.database, "insert into base (cnt,nomename,nomename_s,sernum,shtr) select "
                                 "seq, concat('item ', seq), 's', seq, seq from seq_1_to_" +
                                     std::to_string(made));
        server->exec(a.database, "delete from base where id % 5 = 1");
        const Strings all = ids(a.database);
        Station st(a, false, screenOfSize({833, 341}));
        QScrollBar* bar = qobject_cast<EntryGrid*>(st.w.DBGrid1)->listScrollBar();
        const int end = bar->maximum();
        for (int target : {end, end / 2}) {
            const int from = bar->value();
            for (int step = 1; step <= 10; ++step) {
                bar->setValue(from + (target - from) * step / 10);
                QCoreApplication::processEvents();
            }
            QCOMPARE(bar->value(), target);
            st.verifyShows(target, all);
            const auto [first, last] = st.wholeRowsInView();
            const int current = st.w.DBGrid1->currentIndex().row();
            QVERIFY(current >= first && current <= last);
            QCOMPARE(st.w.Datasource1->indicatorRow(), st.w.GridRows->toList(current));
        }
        QCOMPARE(st.cell(st.wholeRowsInView().second, 0).toStdString(),
                 all.at(std::size_t(st.w.GridRows->toList(st.wholeRowsInView().second))));
    }

    // Every jump read by id (the reach of the jumps read by their place set to none), over
    // ids far from even: dragged to the middle, then paged down by the grid's own bar, the
    // grid shows every row once, in order, down to the oldest row at the end of the list's
    // bar; dragged to the middle again and paged up, up to the newest row at its start. The
    // current row stays in view and is the row "X" deletes.
    void pagesOnFromAJumpById_data() {
        QTest::addColumn<int>("direction");
        QTest::newRow("down to the oldest") << 1;
        QTest::newRow("up to the newest") << -1;
    }
    void pagesOnFromAJumpById() {
        QFETCH(int, direction);
        Account a = freshAccount();
        const int made = 3 * ListWindow::kWindowRows + 700;
        server->exec(a.database, "insert into base (cnt,nomename,nomename_s,sernum,shtr) select "
                                 "seq, concat('item ', seq), 's', seq, seq from seq_1_to_" +
                                     std::to_string(made));
        server->exec(a.database, "delete from base where id % 7 = 3 or id between " +
                                     std::to_string(made / 2) + " and " +
                                     std::to_string(made * 3 / 4));
        const Strings all = ids(a.database);
        Station st(a, false, screenOfSize({833, 341}));
        st.w.Datasource1->setExactReach(0);
        QScrollBar* bar = qobject_cast<EntryGrid*>(st.w.DBGrid1)->listScrollBar();
        QScrollBar* own = st.w.DBGrid1->verticalScrollBar();
        // The rows in view once read: their place in `all`, checked to follow each other.
        const auto shown = [&]() -> std::pair<int, int> {
            const auto [first, last] = st.wholeRowsInView();
            if (first < 0)
                return {-1, -1};
            for (int r = first; r <= last; ++r)
                if (!QTest::qWaitFor([&] { return !st.cell(r, 0).isEmpty(); }, 20000))
                    return {-1, -1};
            if (!st.settle())
                return {-1, -1};
            const auto [top, bottom] = st.wholeRowsInView();
            const auto at = std::find(all.begin(), all.end(), st.cell(top, 0).toStdString());
            if (at == all.end())
                return {-1, -1};
            const int place = int(at - all.begin());
            for (int r = top; r <= bottom; ++r)
                if (place + r - top >= int(all.size()) ||
                    st.cell(r, 0).toStdString() != all.at(std::size_t(place + r - top)))
                    return {-1, -1};
            return {place, place + bottom - top};
        };
        const int middle = bar->maximum() / 2;
        for (int step = 1; step <= 10; ++step) {
            bar->setValue(middle * step / 10);
            QCoreApplication::processEvents();
        }
        auto [top, bottom] = shown();
        QVERIFY(top >= 0);
        while (true) {
            const int value = own->value();
            own->setValue(value + direction * own->pageStep());
            const auto [nextTop, nextBottom] = shown();
            QVERIFY2(nextTop >= 0, qPrintable(QString("after %1").arg(top)));
            if (nextTop == top)
                break;
            // A whole screen on, unless the end of the list came first.
            if (direction > 0)
                QVERIFY(nextTop == top + own->pageStep() || nextBottom == int(all.size()) - 1);
            else
                QVERIFY(nextTop == top - own->pageStep() || nextTop == 0);
            top = nextTop;
            bottom = nextBottom;
        }
        if (direction > 0) {
            QCOMPARE(bottom, int(all.size()) - 1);
            QCOMPARE(bar->value(), bar->maximum());
        } else {
            QCOMPARE(top, 0);
            QCOMPARE(bar->value(), 0);
        }
        QCOMPARE(st.w.Datasource1->rowCount(), int(all.size()));

        const int current = st.w.DBGrid1->currentIndex().row();
        const auto [first, last] = st.wholeRowsInView();
        QVERIFY(current >= first && current <= last);
        QCOMPARE(st.w.Datasource1->indicatorRow(), st.w.GridRows->toList(current));
        const std::string id = st.cell(current, 0).toStdString();
        QCOMPARE(id, all.at(std::size_t(top + current - first)));
        st.boxes.queueAnswers({true});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton17);
        QCOMPARE(st.boxes.texts(), Strings{kAskDelete});
        QCOMPARE(actionStatements(a.user),
                 Strings({"delete from base where id=" + literal(QString::fromStdString(id)),
                          kListLogged}));
        QCOMPARE(st.w.Datasource1->rowCount(), int(all.size()) - 1);
    }

    // A scan right after touching a row lands in the barcode field, whole, and is looked up;
    // the touched row stays current and the grid does not scroll. The keys go on to the
    // field once it has the focus.
    void scanRightAfterTouchLands_data() {
        QTest::addColumn<QString>("before"); // in the barcode field before the touch
        QTest::newRow("empty field") << "";
        QTest::newRow("a code typed before the touch") << "46";
    }
    void scanRightAfterTouchLands() {
        QFETCH(QString, before);
        Account a = freshAccount();
        addEntries(a.database, 60);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a, false, screenOfSize({833, 341}));
        st.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        st.w.Edit1->setText(before);
        QScrollBar* bar = st.w.DBGrid1->verticalScrollBar();
        bar->setValue(2);
        const int touched = st.wholeRowsInView().first + 1;
        st.touchRow(touched, 1);
        st.verifyCurrent(touched);
        QCOMPARE(QApplication::focusWidget(), st.w.DBGrid1);
        const int scrolled = bar->value();
        const QString rest = kCode.mid(before.size());
        for (QChar c : rest)
            QTest::keyClick(st.w.windowHandle(), c.toLatin1());
        QCOMPARE(st.w.Edit1->text(), kCode);
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);
        st.verifyCurrent(touched);
        QCOMPARE(bar->value(), scrolled);
        st.w.Timer1Timer();
        QTRY_COMPARE(st.w.Edit4->text(), QString("Молоко"));
        st.verifyCurrent(touched);
    }

    // Keys typed while the grid has the focus never move it: no type-ahead, no moving, no
    // scrolling (they go to the barcode field).
    void keysNeverMoveCurrentRow_data() {
        QTest::addColumn<int>("column");       // the touched cell's column
        QTest::addColumn<QStringList>("keys"); // key names, or "text:..." typed characters
        // Type-ahead would find the entry whose code or number starts so.
        QTest::newRow("a scan, EAN13 touched") << 3 << QStringList{"text:4600000000017"};
        QTest::newRow("a scan, number touched") << 0 << QStringList{"text:4600000000017"};
        QTest::newRow("digits of numbers in view") << 0 << QStringList{"text:5", "text:55"};
        QTest::newRow("arrows") << 1 << QStringList{"Down", "Down", "Up", "Right", "Left"};
        QTest::newRow("paging") << 1 << QStringList{"PgDown",   "PgUp",      "End",        "Home",
                                                    "Ctrl+End", "Ctrl+Home", "Ctrl+PgDown"};
        QTest::newRow("editing and selecting")
            << 2 << QStringList{"Return",    "Enter",  "Space",      "F2",         "Del",
                                "Backspace", "Ctrl+A", "Shift+Down", "Ctrl+Space", "Esc"};
        QTest::newRow("Tab leaves the grid") << 0 << QStringList{"Tab", "text:5"};
    }
    void keysNeverMoveCurrentRow() {
        QFETCH(int, column);
        QFETCH(QStringList, keys);
        const int entries = 60;
        Account a = freshAccount();
        addEntries(a.database, entries);
        Station st(a, false, screenOfSize({833, 341}));
        st.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        QScrollBar* bar = st.w.DBGrid1->verticalScrollBar();
        bar->setValue(2);
        const int touched = st.wholeRowsInView().first + 1;
        st.touchRow(touched, column);
        st.verifyCurrent(touched);
        QCOMPARE(QApplication::focusWidget(), st.w.DBGrid1);
        const int scrolled = bar->value();
        const QString id = st.cell(touched, 0);
        const int loaded = st.rows();
        for (const QString& key : keys) {
            if (key.startsWith("text:")) {
                for (QChar c : key.mid(5))
                    QTest::keyClick(st.w.windowHandle(), c.toLatin1());
            } else {
                const QKeyCombination k = QKeySequence(key)[0];
                QVERIFY2(k.key() != Qt::Key_unknown, qPrintable(key));
                QTest::keyClick(st.w.windowHandle(), k.key(), k.keyboardModifiers());
            }
            st.verifyCurrent(touched);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(bar->value(), scrolled);
            QCOMPARE(st.rows(), loaded);
        }
        QCOMPARE(st.cell(touched, 0), id);
        // A scan among the keys is looked up as it completes: its statement goes before the
        // log is cleared.
        QVERIFY(st.settle());
        st.boxes.queueAnswers({true});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton17);
        QCOMPARE(actionStatements(a.user),
                 Strings({"delete from base where id=" + literal(id), kListLogged}));
    }

    void clearTable_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("yes");
        QTest::newRow("empty list, Yes") << 0 << true;
        QTest::newRow("answered No") << 3 << false;
        QTest::newRow("Yes") << 3 << true;
    }
    void clearTable() {
        QFETCH(int, entries);
        QFETCH(bool, yes);
        Account a = freshAccount();
        addEntries(a.database, entries);
        Station st(a);
        st.boxes.queueAnswers({yes});
        server->truncateGeneralLog();
        st.click(st.w.SpeedButton18);
        QCOMPARE(st.boxes.texts(), Strings{kAskClear});
        const int left = yes ? 0 : entries;
        QCOMPARE(int(ids(a.database).size()), left);
        QCOMPARE(st.rows(), left);
        QCOMPARE(actionStatements(a.user),
                 yes ? Strings({"delete from base", kListLogged}) : Strings{});
        st.verifyNewestCurrent();
    }

    // A tick that runs while a box is open sends its lookup in a cycle of its own; the
    // operation's cycle then sends exactly its own statement.
    void tickWhileBoxOpen_data() {
        QTest::addColumn<Change<Station>>("setup");
        QTest::addColumn<Change<Station>>("operation");
        QTest::addColumn<Strings>("expected");
        const auto nothing = [](Station&) {
        };
        const auto del = [](Station& st) {
            st.click(st.w.SpeedButton17);
        };
        const auto clear = [](Station& st) {
            st.click(st.w.SpeedButton18);
        };
        const auto enter = [](Station& st) {
            st.click(st.w.SpeedButton15);
        };
        const std::string lookup = lookupLogged(kCode);
        QTest::newRow("delete, question")
            << Change<Station>(nothing) << Change<Station>(del)
            << Strings{lookup, "delete from base where id='2'", kListLogged};
        QTest::newRow("clear, question") << Change<Station>(nothing) << Change<Station>(clear)
                                         << Strings{lookup, "delete from base", kListLogged};
        QTest::newRow("Enter, quantity message")
            << Change<Station>([](Station& st) { st.press("D"); }) << Change<Station>(enter)
            << Strings{lookup};
        QTest::newRow("Enter, refused") << Change<Station>([](Station& st) {
            st.tick();
            st.w.Edit2->setText("12a");
        }) << Change<Station>(enter)
                                        << Strings{"INSERT INTO base VALUES "
                                                   "(null,'12a','Молоко','Мол','S-1'," +
                                                       literal(kCode) + ")",
                                                   lookup, kListLogged};
        QTest::newRow("Enter, quantity too large") << Change<Station>([](Station& st) {
            st.tick();
            st.press("D" + QString(20, '9'));
        }) << Change<Station>(enter) << Strings{lookup};
    }
    void tickWhileBoxOpen() {
        QFETCH(Change<Station>, setup);
        QFETCH(Change<Station>, operation);
        QFETCH(Strings, expected);
        Account a = freshAccount();
        addEntries(a.database, 2);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a);
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle()); // the lookup of the code's arrival
        setup(st);
        st.boxes.tickDuringBoxes = &st.w;
        st.boxes.queueAnswers({true});
        server->truncateGeneralLog();
        operation(st);
        QCOMPARE(actionStatements(a.user), expected);
        QCOMPARE(st.boxes.shown.size(), std::size_t(1));
        QCOMPARE(st.w.Edit4->text(), QString("Молоко")); // the tick's lookup did its work
    }

    // The connection breaks after the server stored the row, before its answer arrived: the
    // station says the row may be stored and keeps the panel; the list shows the row.
    void enterConnectionCut() {
        Account a = freshAccount();
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        QCOMPARE(st.boxes.texts(), Strings{});
        st.w.Edit1->setText(kCode);
        st.w.Edit3->setText("S-1");
        st.w.Edit4->setText("Молоко");
        const QStringList before = st.panel();
        FaultServer::Fault cut;
        cut.prefix = "INSERT";
        cut.cutOnAnswer = true;
        proxy->arm(cut);
        st.click(st.w.SpeedButton15);
        QVERIFY(proxy->waitTriggered(5000));
        QCOMPARE(st.boxes.texts(), Strings{kMaybeStored});
        QCOMPARE(st.panel(), before);
        QCOMPARE(ids(a.database), Strings{"1"});
        QCOMPARE(st.rows(), 1);
        QCOMPARE(st.cell(0, 3), kCode);
    }

    // "X" and "Очистить базу" whose answer is lost: rows found gone are no failure, rows left
    // once the lost session is gone show the failure, a look-up that cannot tell says so. The
    // list is read anew in every outcome: it shows the row another station stored meanwhile.
    void lostDeleteInTheWindow_data() {
        QTest::addColumn<bool>("all");
        QTest::addColumn<int>("outcome"); // 0 gone, 1 the failure, 2 cannot tell
        for (bool all : {false, true}) {
            const std::string op = all ? "Очистить базу, " : "X, ";
            QTest::newRow((op + "ran, answer cut: gone").c_str()) << all << 0;
            QTest::newRow((op + "never reached: the failure").c_str()) << all << 1;
            QTest::newRow((op + "never reached, the look-up refused: cannot tell").c_str())
                << all << 2;
        }
    }
    void lostDeleteInTheWindow() {
        QFETCH(bool, all);
        QFETCH(int, outcome);
        Account a = freshAccount();
        addEntries(a.database, 3);
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        QCOMPARE(st.rows(), 3);
        server->exec(a.database, "insert into base values (null,4,'other','s','ser','1')");
        FaultServer::Fault f;
        f.prefix = "delete";
        if (outcome == 0) {
            f.cutOnAnswer = true;
        } else {
            f.forward = false;
            f.errorCode = 2013;
            // The look-up is held until the test has armed what it meets.
            if (outcome == 2)
                f.freezeMs = 0;
        }
        proxy->arm(f);
        st.boxes.queueAnswers({true});
        QTest::mouseClick(all ? st.w.SpeedButton18 : st.w.SpeedButton17, Qt::LeftButton);
        QVERIFY(proxy->waitTriggered(10000));
        if (outcome == 2) {
            FaultServer::Fault refuse;
            refuse.prefix = "select concat_ws";
            refuse.forward = false;
            refuse.errorCode = 1142;
            refuse.closeAfterError = false;
            proxy->arm(refuse);
            proxy->thaw();
        }
        QVERIFY(st.settle());
        const std::string asked = all ? kAskClear : kAskDelete;
        const Strings left = outcome != 0 ? Strings{"4", "3", "2", "1"}
                             : all        ? Strings{}
                                          : Strings{"4", "2", "1"};
        QCOMPARE(ids(a.database), left);
        QCOMPARE(st.rows(), int(left.size()));
        if (!left.empty())
            QCOMPARE(str(st.cell(0, 0)), left[0]);
        const std::vector<ShownBox> shown = st.boxes.shown;
        QCOMPARE(st.boxes.texts().at(0), asked);
        if (outcome == 0) {
            QCOMPARE(shown.size(), std::size_t(1));
        } else if (outcome == 1) {
            QCOMPARE(shown.size(), std::size_t(2));
            QCOMPARE(shown[1].kind, BoxKind::ApplicationError);
            // The client library's word for the broken answer.
            QVERIFY2(shown[1].text.starts_with("MySQL50Connection2 : Error executing query: "),
                     shown[1].text.c_str());
        } else {
            QCOMPARE(st.boxes.texts(),
                     Strings({asked, all ? "Связь прервалась: база могла быть очищена. "
                                           "Проверьте список!"
                                         : "Связь прервалась: запись могла быть удалена. "
                                           "Проверьте список!"}));
        }
    }

    // "Enter" against a frozen server never holds the window: the keypad shows a press at
    // once, a scan lands, the buttons that would start a second work call are disabled (and
    // the rest are not). Once the server answers, the entry as it stood at the press is
    // stored, the reset clears only what did not change since, and the code scanned
    // meanwhile is looked up.
    void enterWhileServerFrozen() {
        Account a = freshAccount();
        const QString other = "4600000000024";
        addEntries(a.database, 2);
        addReference(*server, a.database, other, "Кефир", "Кеф", "S-2");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        QCOMPARE(st.boxes.texts(), Strings{});
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle()); // the lookup of the code's arrival (not in the table)
        st.w.Edit3->setText("S-1");
        st.w.Edit4->setText("Молоко");
        st.w.Edit5->setText("Мол");
        st.press("D3");
        st.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        proxy->freeze();
        QTest::mouseClick(st.w.SpeedButton15, Qt::LeftButton);
        QVERIFY(st.w.working());
        for (QPushButton* b : st.buttons()) {
            const bool startsWork = b == st.w.SpeedButton15 || b == st.w.SpeedButton17 ||
                                    b == st.w.SpeedButton18 || b == st.w.SpeedButton1 ||
                                    b == st.w.SpeedButton2;
            QVERIFY2(b->isEnabled() != startsWork, qPrintable(b->objectName()));
        }
        // Called directly, they start nothing either.
        st.w.SpeedButton15Click();
        st.w.SpeedButton17Click();
        st.w.SpeedButton18Click();
        QCOMPARE(st.boxes.texts(), Strings{});
        // The press is handled while the proxy holds "Enter" for good: the window waits for
        // nothing. How fast it repaints meanwhile is bench/run-station's figure.
        st.press("5");
        QCoreApplication::processEvents();
        QCOMPARE(st.w.Edit2->text(), QString("35"));
        QVERIFY(st.w.working());
        st.w.Edit1->clear();
        // All but its last key: the code is complete only after the reset.
        QTest::keyClicks(QApplication::focusWidget(), other.chopped(1));
        QCOMPARE(st.w.Edit1->text(), other.chopped(1));
        QTest::qWait(300);
        QVERIFY(st.w.working());
        QVERIFY(!st.w.SpeedButton15->isEnabled());

        server->truncateGeneralLog();
        proxy->resume();
        QVERIFY(st.settle());
        QCOMPARE(st.boxes.texts(), Strings{});
        QCOMPARE(entry(*server, a.database, "3"), "3|Молоко|Мол|S-1|" + str(kCode));
        QCOMPARE(actionStatements(a.user),
                 Strings({"INSERT INTO base VALUES (null,'3','Молоко','Мол','S-1'," +
                              literal(kCode) + ")",
                          kListLogged}));
        QCOMPARE(st.panel(), QStringList({other.chopped(1), "35", "", "", ""}));
        QCOMPARE(st.rows(), 3);
        QCOMPARE(st.cell(0, 0), QString("3"));
        st.verifyNewestCurrent();
        for (QPushButton* b : st.buttons())
            QVERIFY(b->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), other.back().toLatin1());
        QVERIFY(st.settle());
        QCOMPARE(st.panel(), QStringList({other, "35", "S-2", "Кефир", "Кеф"}));
        st.tick();
        QCOMPARE(st.panel(), QStringList({other, "35", "S-2", "Кефир", "Кеф"}));
    }

    // A scan while the list's refresh waits (the table locked by another session) lands in the
    // barcode field and is looked up; the refresh shows its rows once the lock goes.
    void scanDuringRefresh() {
        Account a = freshAccount();
        addEntries(a.database, 2);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a);
        db::Connection locker("locker");
        locker.HostName = a.host;
        locker.UserName = a.user;
        locker.Password = a.password;
        locker.DatabaseName = a.database;
        locker.setConnected(true);
        locker.execute("lock tables base write");
        locker.execute("insert into base values (null,1,'new','s','ser','1')");
        st.w.refreshList();
        QVERIFY(st.w.Datasource1->reading());
        st.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        QTest::keyClicks(QApplication::focusWidget(), kCode);
        QCOMPARE(st.w.Edit1->text(), kCode);
        st.tick();
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        QVERIFY(st.w.Datasource1->reading());
        QCOMPARE(st.rows(), 2);
        locker.execute("unlock tables");
        QVERIFY(st.settle());
        QCOMPARE(st.rows(), 3);
        QCOMPARE(st.cell(0, 1), QString("new"));
        st.verifyNewestCurrent();
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // A lookup that hangs (a frozen connection) never holds the window: the keypad answers at
    // once, a tick meanwhile starts no second lookup, and an answer for a code no longer in
    // the field is dropped; the code in the field now is looked up as soon as it returns.
    void slowLookupKeepsWindow() {
        Account a = freshAccount();
        const QString other = "4600000000024";
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        addReference(*server, a.database, other, "Кефир", "Кеф", "S-2");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        st.w.Edit4->setText("before");
        QStringList names;
        connect(st.w.Edit4, &QLineEdit::textChanged, [&](const QString& t) { names << t; });
        server->truncateGeneralLog();
        proxy->freeze();
        st.w.Edit1->setText(kCode);
        QVERIFY(st.w.lookupInFlight());
        // Handled while the lookup hangs for good (bench/run-station times the repaint).
        st.press("5");
        QCOMPARE(st.w.Edit2->text(), QString("15"));
        QVERIFY(st.w.lookupInFlight());
        QTest::qWait(300);
        QVERIFY(st.w.lookupInFlight());
        st.w.Timer1Timer(); // still running: not started again
        st.w.Edit1->setText(other);
        proxy->resume();
        QVERIFY(st.settle());
        QCOMPARE(st.panel(), QStringList({other, "15", "S-2", "Кефир", "Кеф"}));
        QCOMPARE(names, QStringList{"Кефир"});
        QCOMPARE(actionStatements(a.user), Strings({lookupLogged(kCode), lookupLogged(other)}));
        st.tick();
        QCOMPARE(st.panel(), QStringList({other, "15", "S-2", "Кефир", "Кеф"}));
    }

    // A complete code is looked up the moment it stands in the field, however it came, with no
    // tick (the timer is stopped, or runs with an hour's interval). A scanner's suffix changes
    // nothing: the field keeps the code and the focus, and the next scan lands in it.
    void lookupWhenComplete_data() {
        QTest::addColumn<Change<Station>>("arrive"); // puts kCode into the empty field
        const auto typed = [](const std::function<void(QWidget*)>& suffix) {
            return Change<Station>([suffix](Station&) {
                QTest::keyClicks(QApplication::focusWidget(), kCode);
                if (suffix)
                    suffix(QApplication::focusWidget());
            });
        };
        QTest::newRow("typed") << typed({});
        QTest::newRow("typed, CR") << typed([](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); });
        QTest::newRow("typed, Tab") << typed([](QWidget* w) { QTest::keyClick(w, Qt::Key_Tab); });
        QTest::newRow("typed, keypad Enter")
            << typed([](QWidget* w) { QTest::keyClick(w, Qt::Key_Enter, Qt::KeypadModifier); });
        QTest::newRow("typed, the timer's interval an hour") << Change<Station>([](Station& st) {
            st.w.Timer1->start(3600 * 1000);
            QTest::keyClicks(QApplication::focusWidget(), kCode);
        });
        QTest::newRow("pasted") << Change<Station>([](Station& st) {
            st.w.Edit1->insert(kCode.left(5));
            QApplication::clipboard()->setText(kCode.mid(5));
            st.w.Edit1->paste();
        });
        QTest::newRow("set whole")
            << Change<Station>([](Station& st) { st.w.Edit1->setText(kCode); });
    }
    void lookupWhenComplete() {
        QFETCH(Change<Station>, arrive);
        Account a = freshAccount();
        const QString other = "4600000000024";
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        addReference(*server, a.database, other, "Кефир", "Кеф", "S-2");
        Station st(a);
        st.w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&st.w));
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);
        server->truncateGeneralLog();
        arrive(st);
        QCOMPARE(st.w.Edit1->text(), kCode);
        QVERIFY(st.settle());
        QCOMPARE(st.panel(), QStringList({kCode, "1", "S-1", "Молоко", "Мол"}));
        QCOMPARE(actionStatements(a.user), Strings{lookupLogged(kCode)});
        QCOMPARE(QApplication::focusWidget(), st.w.Edit1);
        // The next scan, after the field was emptied with its "X".
        st.w.SpeedButton19->click();
        QTest::keyClicks(QApplication::focusWidget(), other);
        QCOMPARE(st.w.Edit1->text(), other);
        QVERIFY(st.settle());
        QCOMPARE(st.panel(), QStringList({other, "1", "S-2", "Кефир", "Кеф"}));
        QCOMPARE(actionStatements(a.user), Strings({lookupLogged(kCode), lookupLogged(other)}));
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // While a lookup hangs (a frozen connection), whatever the field becomes: the answer for a
    // code no longer there is never shown, and a complete code that came meanwhile is looked
    // up as soon as the hanging lookup returns, without a tick.
    void lookupWhileOneRuns_data() {
        const QString other = "4600000000024";
        QTest::addColumn<Change<Station>>("meanwhile");
        QTest::addColumn<QStringList>("shown");  // every text the name field took
        QTest::addColumn<QStringList>("looked"); // the codes looked up, in order
        QTest::newRow("another complete code")
            << Change<Station>([other](Station& st) { st.w.Edit1->setText(other); })
            << QStringList{"Кефир"} << QStringList{kCode, other};
        QTest::newRow("emptied") << Change<Station>([](Station& st) { st.w.Edit1->clear(); })
                                 << QStringList{} << QStringList{kCode};
        QTest::newRow("another, then emptied") << Change<Station>([other](Station& st) {
            st.w.Edit1->setText(other);
            st.w.Edit1->clear();
        }) << QStringList{} << QStringList{kCode};
        QTest::newRow("another, then the first again") << Change<Station>([other](Station& st) {
            st.w.Edit1->setText(other);
            st.w.Edit1->setText(kCode);
        }) << QStringList{"Молоко"} << QStringList{kCode, kCode};
        QTest::newRow("one key more: 14 characters")
            << Change<Station>([](Station& st) { QTest::keyClicks(st.w.Edit1, "1"); })
            << QStringList{} << QStringList{kCode};
        QTest::newRow("one key less: 12 characters")
            << Change<Station>([](Station& st) { QTest::keyClick(st.w.Edit1, Qt::Key_Backspace); })
            << QStringList{} << QStringList{kCode};
    }
    void lookupWhileOneRuns() {
        QFETCH(Change<Station>, meanwhile);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, looked);
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        addReference(*server, a.database, "4600000000024", "Кефир", "Кеф", "S-2");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        // The lookup's connection is open already: the statement itself hangs.
        st.w.Edit1->setText("4600000000031");
        QVERIFY(st.settle());
        st.w.Edit1->clear();
        QStringList names;
        connect(st.w.Edit4, &QLineEdit::textChanged, [&](const QString& t) { names << t; });
        server->truncateGeneralLog();
        proxy->freeze();
        st.w.Edit1->setText(kCode);
        QVERIFY(st.w.lookupInFlight());
        meanwhile(st);
        QVERIFY(st.w.lookupInFlight());
        proxy->resume();
        QVERIFY(st.settle());
        QCOMPARE(names, shown);
        Strings statements;
        for (const QString& code : looked)
            statements.push_back(lookupLogged(code));
        QCOMPARE(actionStatements(a.user), statements);
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // The lookup's connection stays open from one lookup to the next. When the server ends it
    // (a KILL here; an idle timeout or a restart close it the same way), the next lookup
    // connects anew and sends its statement once.
    void lookupConnectionKept() {
        Account a = freshAccount();
        const QString codes[] = {kCode, "4600000000024", "4600000000031"};
        const QString names[] = {"Молоко", "Кефир", "Сметана"};
        for (int i = 0; i < 3; ++i)
            addReference(*server, a.database, codes[i], names[i], "s", "ser");
        Station st(a);
        server->truncateGeneralLog();
        auto lookUp = [&](int i) {
            st.w.Edit1->setText(codes[i]);
            QVERIFY(st.settle());
            QCOMPARE(st.w.Edit4->text(), names[i]);
        };
        lookUp(0);
        const std::string session = sessionOf(a.user, lookupLogged(codes[0]));
        QVERIFY(!session.empty());
        lookUp(1);
        QCOMPARE(sessionOf(a.user, lookupLogged(codes[1])), session);
        const std::string listed =
            "select count(*) from information_schema.PROCESSLIST where ID = " + session;
        QCOMPARE(server->value({}, listed), std::optional<std::string>("1"));
        server->exec({}, "KILL " + session);
        QTRY_COMPARE_WITH_TIMEOUT(server->value({}, listed), std::optional<std::string>("0"),
                                  20000);
        lookUp(2);
        const std::string fresh = sessionOf(a.user, lookupLogged(codes[2]));
        QVERIFY(!fresh.empty() && fresh != session);
        QCOMPARE(actionStatements(a.user),
                 Strings({lookupLogged(codes[0]), lookupLogged(codes[1]), lookupLogged(codes[2])}));
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // A lookup whose answer is lost fails silently and is never sent again on a new
    // connection; the next lookup (the next tick) connects anew and sends its own.
    void lookupAnswerLostNotSentAgain() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        const int connections = proxy->connectionCount();
        st.w.Edit4->clear();
        server->truncateGeneralLog();
        FaultServer::Fault cut;
        cut.prefix = "select * from shtr_base";
        cut.cutOnAnswer = true;
        proxy->arm(cut);
        st.tick();
        QVERIFY(proxy->fired());
        QCOMPARE(st.w.Edit4->text(), QString());
        QCOMPARE(actionStatements(a.user), Strings{lookupLogged(kCode)});
        QCOMPARE(proxy->connectionCount(), connections);
        st.tick();
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        QCOMPARE(actionStatements(a.user), Strings({lookupLogged(kCode), lookupLogged(kCode)}));
        QCOMPARE(proxy->connectionCount(), connections + 1);
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // The lookup's open connection holds nothing between lookups (no transaction, no lock),
    // nor does the work connection kept open after "Enter": the import's swap, a RENAME of the
    // reference table, goes through at once, and the next lookup on the same connection reads
    // the new table.
    void lookupConnectionHoldsNoLock() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a);
        server->truncateGeneralLog();
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        const std::string session = sessionOf(a.user, lookupLogged(kCode));
        // "Enter" leaves the work connection open too.
        st.click(st.w.SpeedButton15);
        QCOMPARE(st.boxes.texts(), Strings{});
        const std::string work =
            sessionOf(a.user, "INSERT INTO base VALUES (null,'1','Молоко','Мол','S-1'," +
                                  literal(kCode) + ")");
        QVERIFY(!work.empty() && work != session);
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        // A lock either connection held would make the rename wait, and fail after 10 s.
        server->exec(a.database,
                     "set session lock_wait_timeout = 10; create table shtr_fresh like shtr_base; "
                     "insert into shtr_fresh (nomename,nomename_s,sernum,shtr) values "
                     "('Кефир','Кеф','S-2'," +
                         literal(kCode) +
                         "); rename table shtr_base to shtr_old, shtr_fresh to shtr_base; drop "
                         "table shtr_old");
        QCOMPARE(server->value({}, "select count(*) from information_schema.PROCESSLIST where "
                                   "ID in (" +
                                       session + "," + work + ")"),
                 std::optional<std::string>("2"));
        st.tick();
        QCOMPARE(st.panel(), QStringList({kCode, "1", "S-2", "Кефир", "Кеф"}));
        QCOMPARE(sessionOf(a.user, lookupLogged(kCode)), session);
    }

    // "Enter" goes out on the work connection kept open since the last cycle, the server's
    // identity read once per connection, before its first write. A connection the server ended
    // meanwhile (a KILL; an idle timeout or a restart close it the same way) is replaced before
    // anything is sent, and the row is stored once.
    void enterKeepsWorkConnection() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a);
        server->truncateGeneralLog();
        const auto insert = [&](const QString& cnt) {
            return "INSERT INTO base VALUES (null," + literal(cnt) + ",'Молоко','Мол','S-1'," +
                   literal(kCode) + ")";
        };
        const auto enter = [&](const QString& cnt) {
            st.w.Edit1->setText(kCode);
            QVERIFY(st.settle());
            st.w.Edit2->setText(cnt);
            st.click(st.w.SpeedButton15);
            QCOMPARE(st.boxes.texts(), Strings{});
            QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        };
        enter("1");
        enter("2");
        const std::string session = sessionOf(a.user, insert("1"));
        QVERIFY(!session.empty());
        QCOMPARE(sessionOf(a.user, insert("2")), session);
        server->exec({}, "KILL " + session);
        QTRY_COMPARE_WITH_TIMEOUT(
            server->value({}, "select count(*) from information_schema.PROCESSLIST where ID = " +
                                  session),
            std::optional<std::string>("0"), 20000);
        enter("3");
        const std::string fresh = sessionOf(a.user, insert("3"));
        QVERIFY(!fresh.empty() && fresh != session);
        const std::string lookup = lookupLogged(kCode);
        QCOMPARE(server->loggedStatements(a.user),
                 Strings({lookup, kIdentityLogged, kColumnsLogged, insert("1"), kListLogged, lookup,
                          insert("2"), kListLogged, lookup, kIdentityLogged, kColumnsLogged,
                          insert("3"), kListLogged}));
        QCOMPARE(ids(a.database), Strings({"3", "2", "1"}));
        QCOMPARE(st.rows(), 3);
    }

    // The server ends every idle session after a second (wait_timeout): the lookup, "Enter" and
    // the list's read after it connect anew, each sending its statement once, and no box comes.
    void idleSessionsEndedByTheServer() {
        auto own = TestServer::startPrivate({"--wait-timeout=1"});
        // The client library has read MYSQL_TCP_PORT already: reach this server by its socket.
        const QByteArray sharedSocket = qgetenv("MYSQL_UNIX_PORT");
        qputenv("MYSQL_UNIX_PORT", QByteArray::fromStdString(own->socket()));
        auto restore = qScopeGuard([&] { qputenv("MYSQL_UNIX_PORT", sharedSocket); });
        own->enableGeneralLog();
        const std::string db = own->freshDatabase();
        addReference(*own, db, kCode, "Молоко", "Мол", "S-1");
        Station st({"localhost", db, own->user(), own->password()});
        const auto round = [&] {
            st.w.Edit1->setText(kCode);
            QVERIFY(st.settle());
            QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
            st.click(st.w.SpeedButton15);
            QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        };
        round();
        // Every session of the station idle past the timeout, and ended.
        QTRY_COMPARE_WITH_TIMEOUT(
            own->value({}, "select count(*) from information_schema.PROCESSLIST where USER = " +
                               TestServer::quoted(own->user())),
            std::optional<std::string>("0"), 20000);
        own->truncateGeneralLog();
        round();
        QCOMPARE(own->loggedStatements(own->user()),
                 Strings({lookupLogged(kCode), kIdentityLogged, kColumnsLogged,
                          "INSERT INTO base VALUES (null,'1','Молоко','Мол','S-1'," +
                              literal(kCode) + ")",
                          kListLogged}));
        QCOMPARE(own->value(db, "select group_concat(id order by id desc) from base"),
                 std::optional<std::string>("2,1"));
        QCOMPARE(st.rows(), 2);
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // The export sets its own options as it connects (a character set among them): the work
    // connection kept open is closed before it, and "Enter" after it connects anew, never on
    // the export's session.
    void exportBetweenEntersOnItsOwnSession() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a);
        OutFile = str(st.dir.filePath("results.xml"));
        server->truncateGeneralLog();
        const auto enter = [&] {
            st.w.Edit1->setText(kCode);
            QVERIFY(st.settle());
            st.click(st.w.SpeedButton15);
            QCOMPARE(st.panel(), QStringList({"", "1", "", "", ""}));
        };
        enter();
        st.w.SpeedButton2Click();
        QVERIFY(st.settle());
        enter();
        QCOMPARE(st.boxes.texts(), Strings{"Данные успешно выгружены!"});
        const std::string insert =
            "INSERT INTO base VALUES (null,'1','Молоко','Мол','S-1'," + literal(kCode) + ")";
        const auto rows = server->query(
            {}, "select thread_id from mysql.general_log where command_type = 'Query' and "
                "user_host like " +
                    TestServer::quoted(a.user + "[%") + " and argument in (" +
                    TestServer::quoted(insert) + ", 'select * from base') order by event_time");
        QCOMPARE(rows.size(), std::size_t(3));
        QVERIFY(rows[0] != rows[1] && rows[1] != rows[2] && rows[0] != rows[2]);
        // The second "Enter" reads the identity of its new connection (the export its own, for
        // the question whether its statement still runs), and the columns again.
        const Strings logged = server->loggedStatements(a.user);
        QCOMPARE(std::count(logged.begin(), logged.end(), kIdentityLogged), 3);
        QCOMPARE(std::count(logged.begin(), logged.end(), kColumnsLogged), 2);
        QCOMPARE(ids(a.database), Strings({"2", "1"}));
    }

    // The round trips the operator waits for, as the proxy counts them: on the connections
    // already open, a lookup costs one (its statement) and "Enter" two (its INSERT, then the
    // list's read on the list connection), and no connection is opened for them. Under the
    // proxy's latency a round trip takes at least twice the time each chunk is held.
    void roundTripsOnOpenConnections() {
        Account a = freshAccount();
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        // The first lookup and "Enter" open their connections.
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        st.click(st.w.SpeedButton15);
        QCOMPARE(ids(a.database), Strings{"1"});
        const int connections = proxy->connectionCount();
        QCOMPARE(connections, 3); // the list's, the lookup's, the work connection
        long long turns = proxy->clientTurns();
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        QCOMPARE(proxy->clientTurns() - turns, 1);
        turns = proxy->clientTurns();
        st.click(st.w.SpeedButton15);
        QCOMPARE(ids(a.database), Strings({"2", "1"}));
        QCOMPARE(st.rows(), 2);
        QCOMPARE(proxy->clientTurns() - turns, 2);
        QCOMPARE(proxy->connectionCount(), connections);

        proxy->setLatency(100);
        QElapsedTimer clock;
        clock.start();
        st.w.Edit1->setText(kCode);
        QVERIFY(st.settle());
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        QVERIFY2(clock.elapsed() >= 200, "a round trip under 100 ms each way");
        QCOMPARE(st.boxes.texts(), Strings{});
    }

    // "Выгрузить рез." on a large table: the bar counts the rows written against the rows of
    // the list, the success box comes at the end and the bar is empty again. The rows are
    // held part-way until the bar has shown them, however fast the export runs.
    void exportProgress() {
        Account a = freshAccount();
        server->exec(a.database, "insert into base (cnt,nomename,nomename_s,sernum,shtr) select "
                                 "seq, concat('Товар ', seq), 'Т', seq, seq from seq_1_to_300000");
        auto proxy = FaultServer::proxy(server->host(), server->port());
        Proxied<Station> st(*proxy, a);
        const QString path = st.dir.filePath("results.xml");
        OutFile = str(path);
        // About 1 MB of the answer's 12 MB: some thousands of rows, far from all of them.
        FaultServer::Fault hold;
        hold.prefix = db::sql::kExport;
        hold.afterAnswerBytes = 1 << 20;
        hold.freezeMs = 0;
        proxy->arm(hold);
        QList<int> values;
        int whileHeld = -1;
        QElapsedTimer held;
        QTimer sampler;
        sampler.setInterval(20);
        connect(&sampler, &QTimer::timeout, [&] {
            const int v = st.w.ProgressBar1->value();
            values.append(v);
            if (whileHeld >= 0 || !proxy->fired())
                return;
            if (!held.isValid())
                held.start();
            // Only a failure waits this long: the bar moves at its next tick (100 ms).
            if (v > 0 || held.elapsed() > 20000) {
                whileHeld = v;
                proxy->resume();
            }
        });
        sampler.start();
        st.w.SpeedButton2Click();
        sampler.stop();
        QCOMPARE(st.boxes.texts(), Strings{"Данные успешно выгружены!"});
        QVERIFY(proxy->fired());
        QVERIFY2(whileHeld > 0 && whileHeld < 100, "the bar never moved");
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QCOMPARE(st.w.ProgressBar1->value(), 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count("<base_shtr "), 300000);
    }

    // Closing the window (the window manager's close, Alt+F4) in the middle of an import or
    // an export ends the station at once, as "Выйти" does: the server rolls back what was
    // open, the reference table keeps its rows and the old results file stands. Another
    // session's lock holds the operation meanwhile. Ending the process is for good, so the
    // station runs in a child of this program.
    void closeDuringLongWorkEndsAtOnce_data() {
        QTest::addColumn<bool>("import");
        QTest::newRow("import") << true;
        QTest::newRow("export") << false;
    }
    void closeDuringLongWorkEndsAtOnce() {
        QFETCH(bool, import);
        if (qEnvironmentVariableIsSet("TOVRIN_CLOSE_CHILD")) {
            const Account a{qEnvironmentVariable("TOVRIN_CLOSE_HOST").toStdString(),
                            qEnvironmentVariable("TOVRIN_CLOSE_DB").toStdString(),
                            qEnvironmentVariable("TOVRIN_CLOSE_USER").toStdString(),
                            qEnvironmentVariable("TOVRIN_CLOSE_PASSWORD").toStdString()};
            Station st(a);
            BaseShFile = qEnvironmentVariable("TOVRIN_CLOSE_IN").toStdString();
            OutFile = qEnvironmentVariable("TOVRIN_CLOSE_OUT").toStdString();
            // The list is open; the work starts once the other session holds its lock.
            const QString ready = qEnvironmentVariable("TOVRIN_CLOSE_READY");
            QFile(ready).open(QIODevice::WriteOnly);
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready + ".locked"), 20000);
            QTimer::singleShot(800, &st.w, [&] { st.w.close(); });
            if (import)
                st.w.SpeedButton1Click();
            else
                st.w.SpeedButton2Click();
            std::_Exit(5); // the work ended before the close ended the station
        }
        Account a = freshAccount();
        addEntries(a.database, 3);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        QTemporaryDir folder;
        const QString in = folder.filePath("reference.xml");
        const QString out = folder.filePath("results.xml");
        {
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(R"(<r><i shtr="1" sernum="2" nomename="Новое" nomename_s="4"/></r>)");
            QFile o(out);
            QVERIFY(o.open(QIODevice::WriteOnly));
            o.write("old results\r\n");
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOVRIN_CLOSE_CHILD", "1");
        env.insert("TOVRIN_CLOSE_HOST", QString::fromStdString(a.host));
        env.insert("TOVRIN_CLOSE_DB", QString::fromStdString(a.database));
        env.insert("TOVRIN_CLOSE_USER", QString::fromStdString(a.user));
        env.insert("TOVRIN_CLOSE_PASSWORD", QString::fromStdString(a.password));
        env.insert("TOVRIN_CLOSE_IN", in);
        env.insert("TOVRIN_CLOSE_OUT", out);
        const QString ready = folder.filePath("ready");
        env.insert("TOVRIN_CLOSE_READY", ready);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString("closeDuringLongWorkEndsAtOnce:") + QTest::currentDataTag()});
        auto endChild = qScopeGuard([&] {
            child.kill();
            child.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 20000);
        QProcess locker;
        auto endLocker = qScopeGuard([&] {
            locker.kill();
            locker.waitForFinished();
        });
        QVERIFY(server->holdInBackground(
            locker, a.database, import ? "LOCK TABLES shtr_base READ" : "LOCK TABLES base WRITE",
            60000));
        QElapsedTimer t;
        t.start();
        QFile(ready + ".locked").open(QIODevice::WriteOnly);
        const bool ended = child.waitForFinished(15000);
        const qint64 took = t.elapsed();
        QVERIFY2(ended, "the station was still running 15 s after the close");
        endChild.dismiss();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());
        // "At once" against the lock's 60 s: the exit itself takes milliseconds, and 10 s is
        // the margin a busy two-core machine keeps.
        QVERIFY2(took < 10000, qPrintable(QString::number(took)));
        // The lock went on to the end: the close, not the work's end, ended the station.
        QCOMPARE(locker.state(), QProcess::Running);
        endLocker.dismiss();
        locker.kill();
        locker.waitForFinished();
        QTRY_COMPARE_WITH_TIMEOUT(
            server->value(a.database, "select group_concat(nomename) from shtr_base"),
            std::optional<std::string>("Молоко"), 10000);
        QFile o(out);
        QVERIFY(o.open(QIODevice::ReadOnly));
        QCOMPARE(o.readAll(), QByteArray("old results\r\n"));
    }

    // A long operation: the window's loop runs, the bar moves and is emptied at the end, and
    // only the barcode field and "Выйти" take input meanwhile.
    void longOperationProgress_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("succeeds") << false;
        QTest::newRow("fails") << true;
    }
    void longOperationProgress() {
        QFETCH(bool, fails);
        Account a = freshAccount();
        addEntries(a.database, 1);
        addReference(*server, a.database, kCode, "Молоко", "Мол", "S-1");
        Station st(a, true);
        // The work takes its next step only once the bar has shown the one before, so the
        // window's loop runs meanwhile however fast or slow the machine is.
        st.w.progressIntervalMs = 10;
        std::mutex mutex;
        std::condition_variable stepped;
        int allowed = 1; // the steps the work may take
        QList<int> values;
        QTimer sampler;
        sampler.setInterval(5);
        bool checked = false;
        connect(&sampler, &QTimer::timeout, [&] {
            const int value = st.w.ProgressBar1->value();
            {
                std::lock_guard lock(mutex);
                if (value != allowed * 10)
                    return; // this step is not shown yet
                ++allowed;
            }
            stepped.notify_all();
            values.append(value);
            if (checked)
                return;
            checked = true;
            for (QPushButton* b : st.buttons())
                QCOMPARE(b->isEnabled(), b == st.w.SpeedButton3);
            QVERIFY(st.w.Edit1->isEnabled());
            QVERIFY(st.w.Timer1->isActive());
            // Nothing starts or changes a table meanwhile, even called directly.
            server->truncateGeneralLog();
            st.w.Edit4->setText("Молоко");
            st.w.SpeedButton15Click();
            st.w.SpeedButton18Click();
            st.w.SpeedButton17Click();
            bool nested = false;
            st.w.runLongOperation([&](Progress&) { nested = true; });
            QVERIFY(!nested);
            QCOMPARE(st.boxes.texts(), Strings{});
            // The scanner types on, and the lookups go on: they only read.
            st.w.Edit1->setText(kCode);
            st.w.Edit4->clear();
            st.w.Timer1Timer();
        });
        sampler.start();
        bool threw = false;
        try {
            st.w.runLongOperation([&](Progress& progress) {
                db::runInBackground([&] {
                    progress.setTotal(1000);
                    for (int i = 1; i <= 11; ++i) {
                        std::unique_lock lock(mutex);
                        // Only a failed test waits this long: the work then ends anyway.
                        stepped.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return allowed >= i; });
                        if (i <= 10) // the last wait: until the full bar is seen
                            progress.setDone(std::uint64_t(i) * 100);
                    }
                    if (fails)
                        throw std::runtime_error("failed");
                });
            });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        sampler.stop();
        QCOMPARE(threw, fails);
        QVERIFY(checked);
        QVERIFY2(values.size() >= 4, "the window's loop ran during the operation");
        QCOMPARE(values, QList<int>({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
        QVERIFY(values.front() > 0 && values.front() < 100);
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QVERIFY(values.back() > values.front());
        QCOMPARE(st.w.ProgressBar1->value(), 0);
        for (QPushButton* b : st.buttons())
            QVERIFY(b->isEnabled());
        st.w.Timer1->stop();
        QTRY_VERIFY(!st.w.lookupInFlight());
        const Strings logged = actionStatements(a.user);
        QVERIFY(!logged.empty());
        QCOMPARE(logged, Strings(logged.size(), lookupLogged(kCode)));
        QCOMPARE(st.w.Edit4->text(), QString("Молоко"));
        QCOMPARE(ids(a.database), Strings{"1"});
    }
};

QTEST_MAIN(TestStation)
#include "test_station.moc"
