#include "globals_u/form1.h"

#include "db/create_database.h"
#include "globals/globals.h"
#include "globals_u/kiosk_window.h"
#include "ui/boxes.h"
#include "ui/guard.h"

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <limits>

namespace tovrin {

TForm1* Form1 = nullptr;
std::function<int(QFileDialog&)> TForm1::execPickerForTesting;

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}
QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}
std::string str(const QLineEdit* edit) {
    return edit->text().toStdString();
}

// A button that never takes the keyboard focus and is never the dialog's default.
QPushButton* makeButton(QWidget* parent, const char* name, const char* caption, QRect geometry) {
    auto* b = new QPushButton(u8(caption), parent);
    b->setObjectName(u8(name));
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setGeometry(geometry);
    return b;
}

QLineEdit* makeEdit(QWidget* parent, const char* name, QRect geometry) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(u8(name));
    e->setGeometry(geometry);
    // A setting has no length limit (a field would otherwise cut a long path at 32767).
    e->setMaxLength(std::numeric_limits<int>::max());
    return e;
}

QLabel* makeLabel(QWidget* parent, const char* name, const char* caption) {
    auto* l = new QLabel(u8(caption), parent);
    l->setObjectName(u8(name));
    return l;
}

// The caption of a labelled field: as large as its text, left-aligned with the field and
// ending 3 pixels above it.
QLabel* makeCaption(QWidget* parent, const char* name, const char* caption, QLineEdit* field) {
    QLabel* l = makeLabel(parent, name, caption);
    l->adjustSize();
    l->move(field->x(), field->y() - 3 - l->height());
    l->setBuddy(field);
    return l;
}

QFileDialog* makePicker(QWidget* parent, const char* name, QFileDialog::AcceptMode mode,
                        const char* filter) {
    auto* d = new QFileDialog(parent);
    d->setObjectName(u8(name));
    d->setAcceptMode(mode);
    // Neither picker asks for the file to exist, nor before an existing file is chosen.
    d->setFileMode(QFileDialog::AnyFile);
    d->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    d->setNameFilter(u8(filter));
    d->setDefaultSuffix(u8("xml"));
    d->setSizeGripEnabled(true);
    return d;
}

} // namespace

TForm1::TForm1(QWidget* parent)
    // CustomizeWindowHint: the title bar gets only what is named here, a close box.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(u8("Form1"));
    setWindowTitle(u8("Настройка"));
    setFixedSize(513, 240);
    setSizeGripEnabled(false);

    MySQL50Connection1 = std::make_unique<db::Connection>("MySQL50Connection1");
    SQLTransaction1 = std::make_unique<db::Transaction>("SQLTransaction1", *MySQL50Connection1);
    SQLQuery1 = std::make_unique<db::Query>("SQLQuery1", *MySQL50Connection1, *SQLTransaction1);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(u8("Panel1"));
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(343, 0, 170, 240);
    {
        QPalette pal = Panel1->palette();
        pal.setColor(QPalette::Window, palette().color(QPalette::Disabled, QPalette::WindowText));
        Panel1->setPalette(pal);
        Panel1->setAutoFillBackground(true);
    }
    QFont big = QApplication::font();
    big.setPixelSize(24);
    SpeedButton3 = makeButton(Panel1, "SpeedButton3", "Сохранить", QRect(1, 159, 168, 40));
    SpeedButton3->setFont(big);
    SpeedButton4 = makeButton(Panel1, "SpeedButton4", "Выйти", QRect(1, 199, 168, 40));
    SpeedButton4->setFont(big);

    LabeledEdit1 = makeEdit(this, "LabeledEdit1", QRect(8, 24, 264, 21));
    SpeedButton1 = makeButton(this, "SpeedButton1", "Выбрать", QRect(272, 23, 64, 22));
    Label1 = makeLabel(this, "Label1", "Файл для выгрузки данных");
    Label1->setGeometry(8, 48, 142, 14);
    LabeledEdit6 = makeEdit(this, "LabeledEdit6", QRect(8, 63, 264, 21));
    Label1->setBuddy(LabeledEdit6);
    SpeedButton5 = makeButton(this, "SpeedButton5", "Выбать", QRect(272, 63, 63, 22));
    LabeledEdit2 = makeEdit(this, "LabeledEdit2", QRect(8, 116, 128, 21));
    LabeledEdit3 = makeEdit(this, "LabeledEdit3", QRect(144, 116, 128, 21));
    LabeledEdit4 = makeEdit(this, "LabeledEdit4", QRect(8, 168, 128, 21));
    LabeledEdit5 = makeEdit(this, "LabeledEdit5", QRect(144, 168, 128, 21));
    LabeledEdit5->setEchoMode(QLineEdit::Password);
    SpeedButton2 =
        makeButton(this, "SpeedButton2", "Создать базу и таблицы", QRect(104, 200, 168, 22));

    LabeledEdit1Label =
        makeCaption(this, "LabeledEdit1Label", "Файл для импорта штрихкодов", LabeledEdit1);
    LabeledEdit2Label = makeCaption(this, "LabeledEdit2Label", "MySQL сервер", LabeledEdit2);
    LabeledEdit3Label = makeCaption(this, "LabeledEdit3Label", "Имя базы", LabeledEdit3);
    LabeledEdit4Label = makeCaption(this, "LabeledEdit4Label", "Логин", LabeledEdit4);
    LabeledEdit5Label = makeCaption(this, "LabeledEdit5Label", "Пароль", LabeledEdit5);

    // The export field comes last although it stands second on the screen.
    setTabOrder(LabeledEdit1, LabeledEdit2);
    setTabOrder(LabeledEdit2, LabeledEdit3);
    setTabOrder(LabeledEdit3, LabeledEdit4);
    setTabOrder(LabeledEdit4, LabeledEdit5);
    setTabOrder(LabeledEdit5, LabeledEdit6);

    OpenDialog1 =
        makePicker(this, "OpenDialog1", QFileDialog::AcceptOpen, "Файл штрихкодов (*.xml)");
    SaveDialog1 = makePicker(this, "SaveDialog1", QFileDialog::AcceptSave, "XML файл (*.xml)");

    connectGuarded(SpeedButton1, &QPushButton::clicked, this, &TForm1::SpeedButton1Click);
    connectGuarded(SpeedButton2, &QPushButton::clicked, this, &TForm1::SpeedButton2Click);
    connectGuarded(SpeedButton3, &QPushButton::clicked, this, &TForm1::SpeedButton3Click);
    connectGuarded(SpeedButton4, &QPushButton::clicked, this, &TForm1::SpeedButton4Click);
    connectGuarded(SpeedButton5, &QPushButton::clicked, this, &TForm1::SpeedButton5Click);

    setGeometry(412, 367, 513, 240);
    runGuarded([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {}

void TForm1::FormShow() {
    LabeledEdit1->setText(qs(BaseShFile));
    LabeledEdit2->setText(qs(MySQLServer));
    LabeledEdit3->setText(qs(MySQLBase));
    LabeledEdit4->setText(qs(MySQLLogin));
    LabeledEdit5->setText(qs(MySQLPass));
    LabeledEdit6->setText(qs(OutFile));
}

void TForm1::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (event->spontaneous())
        return; // the window system showing it again (e.g. after minimising)
    // Shown at its designed place every time, not centred over the main window. The place is
    // that of the client area, which the window manager keeps when the frame is added.
    setGeometry(412, 367, 513, 240);
    offerNoMinimize(*this);
    runGuarded([this] { FormShow(); });
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm1::copyFieldsToSettings() {
    BaseShFile = str(LabeledEdit1);
    OutFile = str(LabeledEdit6);
    MySQLServer = str(LabeledEdit2);
    MySQLBase = str(LabeledEdit3);
    MySQLLogin = str(LabeledEdit4);
    MySQLPass = str(LabeledEdit5);
}

void TForm1::pickInto(QFileDialog& picker, QLineEdit& field) {
    const int result = execPickerForTesting ? execPickerForTesting(picker) : picker.exec();
    if (result != QDialog::Accepted)
        return;
    const QStringList files = picker.selectedFiles();
    if (!files.isEmpty())
        field.setText(files.first());
}

void TForm1::SpeedButton1Click() {
    pickInto(*OpenDialog1, *LabeledEdit1);
}

void TForm1::SpeedButton5Click() {
    pickInto(*SaveDialog1, *LabeledEdit6);
}

bool TForm1::refuseLineBreaks() {
    const std::pair<QLineEdit*, QLabel*> fields[] = {
        {LabeledEdit1, LabeledEdit1Label}, {LabeledEdit6, Label1},
        {LabeledEdit2, LabeledEdit2Label}, {LabeledEdit3, LabeledEdit3Label},
        {LabeledEdit4, LabeledEdit4Label}, {LabeledEdit5, LabeledEdit5Label}};
    for (const auto& [field, caption] : fields) {
        if (!holdsLineBreak(str(field)))
            continue;
        showMessage(lineBreakMessage(caption->text().toStdString()));
        field->setFocus();
        return true;
    }
    return false;
}

std::string TForm1::lineBreakMessage(const std::string& caption) {
    return "Поле \"" + caption +
           "\" содержит перевод строки. Такое значение сохранить нельзя: уберите перевод "
           "строки и сохраните снова. Настройки не сохранены.";
}

void TForm1::SpeedButton3Click() {
    if (refuseLineBreaks())
        return;
    copyFieldsToSettings();
    SaveConfig();
}

void TForm1::SpeedButton2Click() {
    if (refuseLineBreaks())
        return;
    copyFieldsToSettings();
    // A failed save is not caught: it reaches the application error display and no database
    // work starts.
    SaveConfig();
    try {
        db::createDatabaseAndTables(*MySQL50Connection1, *SQLTransaction1, *SQLQuery1, MySQLServer,
                                    MySQLLogin, MySQLPass, MySQLBase);
    } catch (...) {
        showMessage("Не удалось!");
        return;
    }
    showMessage("База данных создана. Выйдите из программы и зайдите вновь!");
}

void TForm1::SpeedButton4Click() {
    showMessage("Для вступления изменений в силу программа будет завершена (запустите вновь)");
    endProcess();
}

} // namespace tovrin
