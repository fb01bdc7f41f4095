#include "station/main_window.h"

#include "common/error.h"
#include "db/connection_settings.h"
#include "globals/globals.h"
#include "globals_u/form1.h"
#include "station/entry_grid.h"
#include "station/list_model.h"
#include "station/operations.h"
#include "ui/boxes.h"
#include "ui/exchange_actions.h"
#include "ui/guard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTableView>
#include <QTimer>

#include <algorithm>

namespace tovrin {

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}
std::string text(const QLineEdit* e) {
    return e->text().toStdString();
}

QFont pixelFont(int px, const char* family = nullptr) {
    QFont f = QApplication::font();
    if (family)
        f.setFamily(u8(family));
    f.setPixelSize(px);
    return f;
}

} // namespace

Tmain::Tmain(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    MySQL50Connection1 = std::make_unique<db::Connection>("MySQL50Connection1");
    SQLTransaction1 = std::make_unique<db::Transaction>("SQLTransaction1", *MySQL50Connection1);
    SQLQuery1 = std::make_unique<db::Query>("SQLQuery1", *MySQL50Connection1, *SQLTransaction1);
    MySQL50Connection2 = std::make_unique<db::Connection>("MySQL50Connection2");
    SQLTransaction2 = std::make_unique<db::Transaction>("SQLTransaction2", *MySQL50Connection2);
    SQLQuery2 = std::make_unique<db::Query>("SQLQuery2", *MySQL50Connection2, *SQLTransaction2);
    // "Enter", "X" and "Очистить базу" go out on a connection already open: across a WAN a
    // connect costs several round trips of the operator's wait.
    MySQL50Connection2->KeepOpen = true;
    Datasource1 = new ListModel(*SQLQuery1, listQueue_, this);
    GridRows = new ListWindow(*Datasource1, this);
    // The lookup's messages are never shown; the names are those of the work cycle it stands
    // for.
    lookupConnection_ = std::make_unique<db::Connection>("MySQL50Connection2");
    lookupTransaction_ = std::make_unique<db::Transaction>("SQLTransaction2", *lookupConnection_);
    lookupQuery_ =
        std::make_unique<db::Query>("SQLQuery2", *lookupConnection_, *lookupTransaction_);

    buildLayout();

    connectGuarded(SpeedButton1, &QPushButton::clicked, this, &Tmain::SpeedButton1Click);
    connectGuarded(SpeedButton2, &QPushButton::clicked, this, &Tmain::SpeedButton2Click);
    connectGuarded(SpeedButton3, &QPushButton::clicked, this, &Tmain::SpeedButton3Click);
    connectGuarded(SpeedButton4, &QPushButton::clicked, this, &Tmain::SpeedButton4Click);
    connectGuarded(SpeedButton15, &QPushButton::clicked, this, &Tmain::SpeedButton15Click);
    connectGuarded(SpeedButton16, &QPushButton::clicked, this, &Tmain::SpeedButton16Click);
    connectGuarded(SpeedButton17, &QPushButton::clicked, this, &Tmain::SpeedButton17Click);
    connectGuarded(SpeedButton18, &QPushButton::clicked, this, &Tmain::SpeedButton18Click);
    connectGuarded(SpeedButton19, &QPushButton::clicked, this, &Tmain::SpeedButton19Click);
    const std::pair<QPushButton*, char> digits[] = {
        {SpeedButton5, '7'},  {SpeedButton6, '8'},  {SpeedButton7, '9'},  {SpeedButton8, '4'},
        {SpeedButton9, '5'},  {SpeedButton10, '6'}, {SpeedButton11, '1'}, {SpeedButton12, '2'},
        {SpeedButton13, '3'}, {SpeedButton14, '0'}};
    for (auto [button, digit] : digits)
        connect(button, &QPushButton::clicked, this,
                [this, d = digit] { runGuarded([&] { appendDigit(d); }); });

    Timer1 = new QTimer(this);
    Timer1->setObjectName(u8("Timer1"));
    Timer1->setInterval(1000);
    connectGuarded(Timer1, &QTimer::timeout, this, &Tmain::Timer1Timer);
    Timer1->start();
    connect(Edit1, &QLineEdit::textChanged, this,
            [this] { runGuarded([this] { barcodeEdited(); }); });

    // The settings dialog comes after the window and all its components; as the window's
    // child it lives as long as the window.
    Form1 = new TForm1(this);
}

Tmain::~Tmain() {
    // The calls still running end before the connections they use (the queues are declared
    // last); the view lets go of the model first.
    DBGrid1->setModel(nullptr);
}

bool Tmain::idle() const {
    return !working() && !lookupInFlight() && !Datasource1->reading();
}

void Tmain::setTickOnly(bool on) {
    tickOnly_ = on;
    MySQL50Connection2->KeepOpen = !on;
}

void Tmain::buildLayout() {
    // Places, sizes, captions and the fixed colours are the form's; what it cannot hold is set
    // below.
    setupUi(this);

    // The command panel takes the colour of disabled text in the style's palette of the
    // moment, which a fixed colour in the form would not follow.
    {
        QPalette pal = Panel1->palette();
        pal.setColor(QPalette::Window, palette().color(QPalette::Disabled, QPalette::WindowText));
        Panel1->setPalette(pal);
    }

    // Fonts in pixels: a form's font has a size in points only.
    for (QPushButton* b : {SpeedButton1, SpeedButton2, SpeedButton4, SpeedButton18, SpeedButton3})
        b->setFont(pixelFont(24));
    Edit1->setFont(pixelFont(24, "Arial"));
    Edit3->setFont(pixelFont(24));
    Edit2->setFont(pixelFont(24));

    // The grid's model, its fonts, the header settings a form does not offer, and its palette,
    // derived from the style's.
    DBGrid1->setModel(GridRows);
    DBGrid1->setFont(pixelFont(24, "Arial"));
    DBGrid1->horizontalHeader()->setFont(pixelFont(24, "Arial"));
    DBGrid1->horizontalHeader()->setSectionsMovable(true);
    DBGrid1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    DBGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    DBGrid1->verticalHeader()->setFixedWidth(14);
    DBGrid1->verticalHeader()->setFont(pixelFont(10));
    DBGrid1->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    const int widths[] = {70, 350, 150, 200, 100};
    for (int i = 0; i < 5; ++i)
        DBGrid1->setColumnWidth(i, widths[i]);
    {
        // The current row stays highlighted while the grid has no focus (it rarely has it).
        QPalette pal = DBGrid1->palette();
        pal.setColor(QPalette::Base, pal.color(QPalette::Active, QPalette::Base));
        for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
            pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
        DBGrid1->setPalette(pal);
    }
    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                Datasource1->setIndicatorRow(GridRows->toList(current.row()));
            });

    // The barcode field holds the focus from the moment the window is shown, so a code scanned
    // before the first timer tick lands there too; a scan right after a touch of the grid too.
    Edit1->setFocus(Qt::OtherFocusReason);
    Edit1->installEventFilter(this);
    DBGrid1->setKeyTarget(Edit1);
}

void Tmain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    // Run once the window is really on screen, so that a box shown by FormShow stands in
    // front of the maximised window rather than before it is mapped.
    QMetaObject::invokeMethod(
        this, [this] { runGuarded([this] { FormShow(); }); }, Qt::QueuedConnection);
}

bool Tmain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Tmain::closeEvent(QCloseEvent* event) {
    // Waiting for work beside the window to end could take up to its bound; the server rolls
    // back whatever an ended session left open, and a half-written results file never
    // replaces the old one.
    event->accept();
    endProcess();
}

void Tmain::FormShow() {
    // Without a window manager (a kiosk session) nobody honours the maximised state, so the
    // window takes the screen's geometry itself too.
    setWindowState(windowState() | Qt::WindowMaximized);
    if (QScreen* s = screen())
        setGeometry(s->geometry());
    try {
        ReadConfig();
    } catch (const std::exception& e) {
        record::write({"start", {}, {}, {}, 0, e.what(), record::Outcome::Refused, {}});
        throw;
    }
    lookupSettings_ = connectionSettings();
    const std::string tlsError = db::useTlsKeys(lookupSettings_.tls);
    db::applyConnectionSettings(*MySQL50Connection1, lookupSettings_);
    db::applyConnectionSettings(*MySQL50Connection2, lookupSettings_);
    // Keys that cannot be used are the administrator's to mend: named in the application's
    // error box (every connection fails with the same text meanwhile, none goes plain).
    if (!tlsError.empty()) {
        record::write({"start", {}, {}, {}, 0, tlsError, record::Outcome::Refused, {}});
        throw Error(tlsError);
    }
    // The list opens beside the window; its box comes when the answer does.
    Datasource1->refresh([this](const std::exception_ptr& failure) {
        if (!failure)
            makeCurrentRow(0);
        else
            runGuarded([] { showMessage("Не удалось соедениться с базой! Проверьте настройки."); });
    });
}

void Tmain::makeCurrentRow(int row) {
    if (Datasource1->rowCount() > row) {
        if (GridRows->fromList(row) < 0)
            GridRows->moveTo(row);
        const QModelIndex index = GridRows->index(GridRows->fromList(row), 0);
        DBGrid1->setCurrentIndex(index);
        DBGrid1->scrollTo(index);
    } else {
        Datasource1->setIndicatorRow(-1);
    }
}

void Tmain::refreshList(bool quiet, std::optional<std::int64_t> removed) {
    Datasource1->refresh(
        [this, quiet](const std::exception_ptr& failure) {
            makeCurrentRow(0);
            DBGrid1->viewport()->update();
            if (failure && !quiet)
                runGuarded([&] { std::rethrow_exception(failure); });
        },
        removed);
}

void Tmain::runLongOperation(const std::function<void(Progress&)>& operation) {
    if (!workFree())
        return;
    Progress progress;
    QTimer shower;
    shower.setInterval(progressIntervalMs);
    connect(&shower, &QTimer::timeout, this, [&] {
        const std::uint64_t total = progress.total();
        const std::uint64_t done = std::min(progress.done(), total);
        ProgressBar1->setValue(total ? int(done * 100 / total) : 0);
    });
    setWork(Work::LongOperation);
    shower.start();
    // The import and the export set their own options on the work connection (bounds, local
    // data, the export's character set), which take effect only as it connects; what they
    // leave is never kept for the short work after them.
    MySQL50Connection2->KeepOpen = false;
    MySQL50Connection2->setConnected(false);
    const auto end = qScopeGuard([&] {
        shower.stop();
        ProgressBar1->setValue(0);
        MySQL50Connection2->setConnected(false);
        MySQL50Connection2->KeepOpen = !tickOnly_;
        setWork(Work::None);
    });
    operation(progress);
}

void Tmain::setActivity(Activity next) {
    const bool workChanged = next.work != activity_.work;
    activity_ = next;
    if (workChanged)
        updateButtons();
}

void Tmain::updateButtons() {
    // During a long operation "Выйти" stays: it ends the process at once, and the server rolls
    // back what was open. Edit1 stays too, so the scanner keeps typing; its lookups only read.
    for (QPushButton* b : {SpeedButton4, SpeedButton5, SpeedButton6, SpeedButton7, SpeedButton8,
                           SpeedButton9, SpeedButton10, SpeedButton11, SpeedButton12, SpeedButton13,
                           SpeedButton14, SpeedButton16, SpeedButton19})
        b->setEnabled(!busy());
    // While a call runs on the work connection, what would start another one waits; the
    // keypad and the barcode field go on.
    for (QPushButton* b : {SpeedButton1, SpeedButton2, SpeedButton15, SpeedButton17, SpeedButton18})
        b->setEnabled(workFree());
}

void Tmain::SpeedButton1Click() {
    runLongOperation([this](Progress& progress) { ReadShtrFromXML(*SQLQuery2, &progress); });
}

void Tmain::SpeedButton2Click() {
    runLongOperation([this](Progress& progress) {
        // The server tells the number of rows only at their end: the bar counts them against
        // the rows the list holds since its last refresh.
        if (Datasource1->isOpen())
            progress.setTotal(std::uint64_t(Datasource1->rowCount()));
        exportResults(*SQLQuery2, &progress);
    });
}

void Tmain::SpeedButton3Click() {
    endProcess();
}

void Tmain::SpeedButton4Click() {
    if (!busy())
        Form1->exec();
}

void Tmain::appendDigit(char digit) {
    if (busy())
        return;
    Edit2->setText(Edit2->text() + QChar(QLatin1Char(digit)));
}

void Tmain::SpeedButton16Click() {
    if (busy())
        return;
    QString q = Edit2->text();
    q.chop(1);
    Edit2->setText(q);
}

void Tmain::SpeedButton19Click() {
    if (!busy())
        Edit1->clear();
}

namespace {
// A complete code: 13 bytes of UTF-8, as an EAN-13 of digits is.
bool completeCode(const std::string& code) {
    return code.size() == 13;
}
} // namespace

void Tmain::Timer1Timer() {
    // The focus goes back to the barcode field, unless a modal box or dialog holds it.
    if (!QApplication::activeModalWidget() && isEnabled())
        Edit1->setFocus(Qt::OtherFocusReason);
    const std::string code = text(Edit1);
    // One lookup at a time: a tick that finds one still running leaves it be.
    if (!completeCode(code) || lookupInFlight())
        return;
    startLookup(code);
}

void Tmain::barcodeEdited() {
    ++barcodeEdits_;
    // The code is looked up the moment it is complete, however it came (scanned, typed,
    // pasted), not at the next tick; one that comes while a lookup runs waits for its end.
    const std::string code = text(Edit1);
    if (!completeCode(code) || tickOnly_)
        return;
    if (lookupInFlight())
        setLookup(Lookup::RunningThenAgain);
    else
        startLookup(code);
}

void Tmain::startLookup(const std::string& code) {
    // Off the window's thread, on a connection of its own, so a slow server or a large table
    // never holds the keypad.
    const ConnectionSettings settings = lookupSettings_;
    const std::uint64_t edit = barcodeEdits_;
    auto item = std::make_shared<std::optional<ReferenceMatch>>();
    setLookup(Lookup::Running);
    lookupQueue_.post(
        this,
        [this, settings, code, item, tickOnly = tickOnly_] {
            *item = tickOnly ? lookupCode(settings, code, &lookupFailures_)
                             : lookupCodeKeepingConnection(*lookupQuery_, settings, code,
                                                           &lookupFailures_);
        },
        [this, item, edit](const std::exception_ptr& failure) {
            const bool again = activity_.lookup == Lookup::RunningThenAgain;
            setLookup(Lookup::None);
            // A failed lookup stays silent (its cause is in the record); the next tick tries
            // again.
            lookupDone(failure ? std::nullopt : *item, edit);
            // The code that became complete meanwhile, as the field holds it now, unless a
            // lookup started since.
            if (again && !lookupInFlight())
                if (const std::string now = text(Edit1); completeCode(now))
                    startLookup(now);
        });
}

void Tmain::lookupDone(const std::optional<ReferenceMatch>& item, std::uint64_t edit) {
    // A code changed meanwhile: the answer is for an item no longer in the field.
    if (!item || edit != barcodeEdits_)
        return;
    if (item->nomename)
        Edit4->setText(QString::fromStdString(*item->nomename));
    if (item->sernum)
        Edit3->setText(QString::fromStdString(*item->sernum));
    if (item->nomename_s)
        Edit5->setText(QString::fromStdString(*item->nomename_s));
}

void Tmain::SpeedButton15Click() {
    if (!workFree())
        return;
    if (Edit2->text().isEmpty() || Edit4->text().isEmpty()) {
        showMessage("Заполните количество!");
        return;
    }
    // The entry as it stands at the press; the fields may change while the call runs.
    const EntryFields fields{text(Edit2), text(Edit4), text(Edit5), text(Edit3), text(Edit1)};
    if (!quantityInRange(fields.cnt)) {
        showMessage("Количество слишком большое!");
        return;
    }
    const std::string newest = Datasource1->newestId();
    auto outcome = std::make_shared<RecordOutcome>(RecordOutcome::NotStored);
    setWork(Work::Call);
    workQueue_.post(
        this,
        [this, fields, newest, outcome] { *outcome = recordEntry(*SQLQuery2, fields, newest); },
        [this, fields, outcome](const std::exception_ptr&) {
            setWork(Work::None);
            runGuarded([&] { recorded(*outcome, fields); });
        });
}

void Tmain::recorded(RecordOutcome outcome, const EntryFields& pressed) {
    switch (outcome) {
    case RecordOutcome::QuantityOutOfRange:
        showMessage("Количество слишком большое!");
        return;
    case RecordOutcome::Stored: {
        // Only what still shows the recorded entry is reset: a code scanned meanwhile stays
        // (and the timer looks it up), and so does whatever its lookup already filled in.
        const std::pair<QLineEdit*, const std::string*> fields[] = {{Edit1, &pressed.shtr},
                                                                    {Edit2, &pressed.cnt},
                                                                    {Edit3, &pressed.sernum},
                                                                    {Edit4, &pressed.nomename},
                                                                    {Edit5, &pressed.nomename_s}};
        for (auto [field, value] : fields)
            if (text(field) == *value)
                field->setText(field == Edit2 ? u8("1") : QString());
        // The row is stored: a list that cannot be shown now is no failure of the recording.
        refreshList(true);
        return;
    }
    case RecordOutcome::NotStored:
        showMessage("Not connected!");
        break;
    case RecordOutcome::MaybeStored:
        showMessage("Связь прервалась: запись могла сохраниться. Проверьте список!");
        break;
    }
    refreshList();
}

void Tmain::SpeedButton17Click() {
    if (!workFree())
        return;
    // The row marked when "X" was pressed, the one the question is about: a list read that
    // lands while the question is open moves the current row to the newest.
    const std::optional<std::string> id =
        Datasource1->idAt(GridRows->toList(DBGrid1->currentIndex().row()));
    // The box waits in an event loop: asked again once it is answered.
    if (!id || !askQuestion("Вы действительно хотите удалить текущую запись?") || !workFree())
        return;
    auto done = std::make_shared<Deletion>();
    setWork(Work::Call);
    workQueue_.post(
        this, [this, id = *id, done] { *done = deleteEntry(*SQLQuery2, id); },
        [this, done](const std::exception_ptr& failure) {
            setWork(Work::None);
            deleted(failure, *done,
                    "Связь прервалась: запись могла быть удалена. Проверьте список!");
        });
}

void Tmain::SpeedButton18Click() {
    if (!workFree() || !askQuestion("Вы действительно хотите очистить базу?") || !workFree())
        return;
    // The newest row shown when the question was answered: a row left up to it after a lost
    // answer is one the delete should have taken.
    const std::string newest = Datasource1->newestId();
    auto done = std::make_shared<Deletion>();
    setWork(Work::Call);
    workQueue_.post(
        this, [this, newest, done] { *done = clearEntries(*SQLQuery2, newest); },
        [this, done](const std::exception_ptr& failure) {
            setWork(Work::None);
            deleted(failure, *done, "Связь прервалась: база могла быть очищена. Проверьте список!");
        });
}

void Tmain::deleted(const std::exception_ptr& failure, const Deletion& done,
                    const char* maybeText) {
    // The list is read in every outcome: a failed delete may have taken some rows (a table
    // that cannot roll back), and after a lost answer what stands is what the server shows.
    // Without the number the server answered, every row is counted.
    if (failure) {
        runGuarded([&] { std::rethrow_exception(failure); });
        // The failure's box said what matters; a list that cannot be read now adds nothing.
        refreshList(true, std::nullopt);
        return;
    }
    if (done.outcome == DeleteOutcome::MaybeDeleted)
        showMessage(maybeText);
    if (done.deleted)
        refreshList(false, std::int64_t(*done.deleted));
    else
        refreshList(false, std::nullopt);
}

} // namespace tovrin
