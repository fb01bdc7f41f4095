#include "station/main_window.h"

#include "common/error.h"
#include "globals/globals.h"
#include "globals_u/form1.h"
#include "station/entry_grid.h"
#include "station/list_model.h"
#include "station/operations.h"
#include "ui/boxes.h"
#include "ui/exchange_actions.h"
#include "ui/guard.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHeaderView>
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
    prepareList(*SQLQuery1);
    MySQL50Connection2 = std::make_unique<db::Connection>("MySQL50Connection2");
    SQLTransaction2 = std::make_unique<db::Transaction>("SQLTransaction2", *MySQL50Connection2);
    SQLQuery2 = std::make_unique<db::Query>("SQLQuery2", *MySQL50Connection2, *SQLTransaction2);
    Datasource1 = new ListModel(*SQLQuery1, this);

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
    connect(Edit1, &QLineEdit::textChanged, this, [this] { ++barcodeEdits_; });
}

Tmain::~Tmain() {
    // A lookup still running posts its answer to this window: let it end first.
    if (lookupThread_.joinable())
        lookupThread_.join();
    // The model reads the query's rows: detach the view before the query goes.
    DBGrid1->setModel(nullptr);
}

void Tmain::buildLayout() {
    // Places, sizes, captions and the fixed colours are the form's; what it cannot hold is set
    // below.
    Ui::Tmain ui;
    ui.setupUi(this);
    Panel1 = ui.Panel1;
    SpeedButton1 = ui.SpeedButton1;
    SpeedButton2 = ui.SpeedButton2;
    SpeedButton4 = ui.SpeedButton4;
    SpeedButton18 = ui.SpeedButton18;
    ProgressBar1 = ui.ProgressBar1;
    SpeedButton3 = ui.SpeedButton3;
    Panel3 = ui.Panel3;
    Panel4 = ui.Panel4;
    DBGrid1 = ui.DBGrid1;
    Edit1 = ui.Edit1;
    Edit2 = ui.Edit2;
    Edit3 = ui.Edit3;
    Edit4 = ui.Edit4;
    Edit5 = ui.Edit5;
    Label1 = ui.Label1;
    Label2 = ui.Label2;
    SpeedButton5 = ui.SpeedButton5;
    SpeedButton6 = ui.SpeedButton6;
    SpeedButton7 = ui.SpeedButton7;
    SpeedButton8 = ui.SpeedButton8;
    SpeedButton9 = ui.SpeedButton9;
    SpeedButton10 = ui.SpeedButton10;
    SpeedButton11 = ui.SpeedButton11;
    SpeedButton12 = ui.SpeedButton12;
    SpeedButton13 = ui.SpeedButton13;
    SpeedButton14 = ui.SpeedButton14;
    SpeedButton15 = ui.SpeedButton15;
    SpeedButton16 = ui.SpeedButton16;
    SpeedButton17 = ui.SpeedButton17;
    SpeedButton19 = ui.SpeedButton19;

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
    DBGrid1->setModel(Datasource1);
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
                SQLQuery1->setCurrentRow(current.row());
                Datasource1->setIndicatorRow(current.row());
            });

    // The barcode field holds the focus from the moment the window is shown, so a code scanned
    // before the first timer tick lands there too; a scan right after a touch of the grid too.
    Edit1->setFocus(Qt::OtherFocusReason);
    if (auto* grid = qobject_cast<EntryGrid*>(DBGrid1))
        grid->setKeyTarget(Edit1);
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
    ReadConfig();
    const std::string tlsError = useConfiguredTls();
    const ConnectionSettings settings = currentConnectionSettings();
    applyConnectionSettings(*MySQL50Connection1, settings);
    applyConnectionSettings(*MySQL50Connection2, settings);
    // Keys that cannot be used are the administrator's to mend: named in the application's
    // error box (every connection fails with the same text meanwhile, none goes plain).
    if (!tlsError.empty())
        throw Error(tlsError);
    Datasource1->beginQueryChange();
    bool opened = true;
    try {
        openList(*MySQL50Connection1, *SQLTransaction1, *SQLQuery1);
    } catch (...) {
        opened = false;
    }
    Datasource1->endQueryChange();
    if (opened)
        makeCurrentRow(0);
    else
        showMessage("Не удалось соедениться с базой! Проверьте настройки.");
}

void Tmain::makeCurrentRow(int row) {
    if (Datasource1->rowCount() > row) {
        DBGrid1->setCurrentIndex(Datasource1->index(row, 0));
        DBGrid1->scrollTo(Datasource1->index(row, 0));
    } else {
        Datasource1->setIndicatorRow(-1);
    }
}

void Tmain::refreshList() {
    Datasource1->beginQueryChange();
    try {
        tovrin::refreshList(*MySQL50Connection1, *SQLTransaction1, *SQLQuery1);
    } catch (...) {
        Datasource1->endQueryChange();
        throw;
    }
    Datasource1->endQueryChange();
    makeCurrentRow(0);
    DBGrid1->viewport()->update();
}

void Tmain::runLongOperation(const std::function<void(Progress&)>& operation) {
    if (busy_)
        return;
    Progress progress;
    QTimer shower;
    shower.setInterval(kProgressIntervalMs);
    connect(&shower, &QTimer::timeout, this, [&] {
        const std::uint64_t total = progress.total();
        const std::uint64_t done = std::min(progress.done(), total);
        ProgressBar1->setValue(total ? int(done * 100 / total) : 0);
    });
    setBusy(true);
    shower.start();
    const auto end = qScopeGuard([&] {
        shower.stop();
        ProgressBar1->setValue(0);
        setBusy(false);
    });
    operation(progress);
}

void Tmain::setBusy(bool busy) {
    busy_ = busy;
    // "Выйти" stays: it ends the process at once, and the server rolls back what was open.
    // Edit1 stays too, so the scanner keeps typing; its lookups only read.
    for (QPushButton* b :
         {SpeedButton1, SpeedButton2, SpeedButton4, SpeedButton18, SpeedButton5, SpeedButton6,
          SpeedButton7, SpeedButton8, SpeedButton9, SpeedButton10, SpeedButton11, SpeedButton12,
          SpeedButton13, SpeedButton14, SpeedButton15, SpeedButton16, SpeedButton17, SpeedButton19})
        b->setEnabled(!busy);
}

void Tmain::SpeedButton1Click() {
    runLongOperation([this](Progress& progress) {
        ReadShtrFromXML(*MySQL50Connection2, *SQLTransaction2, *SQLQuery2, &progress);
    });
}

void Tmain::SpeedButton2Click() {
    runLongOperation([this](Progress& progress) {
        // The server tells the number of rows only at their end: the bar counts them against
        // the rows the list holds since its last refresh.
        if (SQLQuery1->Active())
            progress.setTotal(SQLQuery1->resultRowCount());
        exportResults(*MySQL50Connection2, *SQLTransaction2, *SQLQuery2, &progress);
    });
}

void Tmain::SpeedButton3Click() {
    endProcess();
}

void Tmain::SpeedButton4Click() {
    if (!busy_ && Form1)
        Form1->exec();
}

void Tmain::appendDigit(char digit) {
    if (busy_)
        return;
    Edit2->setText(Edit2->text() + QChar(QLatin1Char(digit)));
}

void Tmain::SpeedButton16Click() {
    if (busy_)
        return;
    QString q = Edit2->text();
    q.chop(1);
    Edit2->setText(q);
}

void Tmain::SpeedButton19Click() {
    if (!busy_)
        Edit1->clear();
}

void Tmain::Timer1Timer() {
    // The focus goes back to the barcode field, unless a modal box or dialog holds it.
    if (!QApplication::activeModalWidget() && isEnabled())
        Edit1->setFocus(Qt::OtherFocusReason);
    const std::string code = text(Edit1);
    // One lookup at a time: a tick that finds one still running leaves it be.
    if (code.size() != 13 || lookupThread_.joinable())
        return;
    // Off the window's thread, on a connection of its own, so a slow server or a large table
    // never holds the keypad.
    const ConnectionSettings settings{MySQL50Connection2->HostName,
                                      MySQL50Connection2->DatabaseName,
                                      MySQL50Connection2->UserName, MySQL50Connection2->Password};
    const std::uint64_t edit = barcodeEdits_;
    lookupThread_ = std::thread([this, settings, code, edit] {
        std::optional<ReferenceItem> item;
        try {
            item = lookupCode(settings, code);
        } catch (...) {
            // The lookup stays silent; the next tick tries again.
        }
        QMetaObject::invokeMethod(
            this, [this, item, edit] { lookupDone(item, edit); }, Qt::QueuedConnection);
    });
}

void Tmain::lookupDone(const std::optional<ReferenceItem>& item, std::uint64_t edit) {
    lookupThread_.join();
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
    if (busy_)
        return;
    if (Edit2->text().isEmpty() || Edit4->text().isEmpty()) {
        showMessage("Заполните количество!");
        return;
    }
    const EntryFields fields{text(Edit2), text(Edit4), text(Edit5), text(Edit3), text(Edit1)};
    const RecordOutcome outcome =
        recordEntry(*MySQL50Connection2, *SQLTransaction2, *SQLQuery2, fields, newestListedId());
    switch (outcome) {
    case RecordOutcome::QuantityOutOfRange:
        showMessage("Количество слишком большое!");
        return;
    case RecordOutcome::Stored:
        Edit1->clear();
        Edit2->setText(u8("1"));
        Edit3->clear();
        Edit4->clear();
        Edit5->clear();
        // The row is stored: a list that cannot be shown now is no failure of the recording.
        try {
            refreshList();
        } catch (...) {
        }
        return;
    case RecordOutcome::NotStored:
        showMessage("Not connected!");
        break;
    case RecordOutcome::MaybeStored:
        showMessage("Связь прервалась: запись могла сохраниться. Проверьте список!");
        break;
    }
    refreshList();
}

std::string Tmain::newestListedId() const {
    const int column = SQLQuery1->fieldIndex("id");
    if (!SQLQuery1->Active() || SQLQuery1->RecordCount() == 0 || column < 0)
        return {};
    const char* id = SQLQuery1->value(0, column);
    return id ? id : "";
}

void Tmain::SpeedButton17Click() {
    if (busy_ || !SQLQuery1->Active() || SQLQuery1->RecordCount() == 0)
        return;
    if (!askQuestion("Вы действительно хотите удалить текущую запись?"))
        return;
    deleteEntry(*MySQL50Connection2, *SQLTransaction2, *SQLQuery2, SQLQuery1->FieldByName("id"));
    refreshList();
}

void Tmain::SpeedButton18Click() {
    if (busy_ || !askQuestion("Вы действительно хотите очистить базу?"))
        return;
    clearEntries(*MySQL50Connection2, *SQLTransaction2, *SQLQuery2);
    refreshList();
}

} // namespace tovrin
