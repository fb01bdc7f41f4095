#include "globals_u/form1.h"

#include "globals/globals.h"
#include "globals_u/settings_operations.h"
#include "ui/boxes.h"
#include "ui/guard.h"
#include "ui/kiosk_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

namespace tovrin {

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

// A caption is as large as its text, which depends on the font of the machine; it stands
// left-aligned with its field and ends 3 pixels above it.
void placeCaption(QLabel* caption) {
    const QWidget* field = caption->buddy();
    caption->adjustSize();
    caption->move(field->x(), field->y() - 3 - caption->height());
}

QFileDialog* makePicker(QWidget* parent, const char* name, QFileDialog::AcceptMode mode,
                        const char* filter) {
    auto* d = new QFileDialog(parent);
    d->setObjectName(u8(name));
    d->setAcceptMode(mode);
    // Neither picker asks for the file to exist, nor before an existing file is chosen.
    d->setFileMode(QFileDialog::AnyFile);
    // The filter list shows the description alone; the pattern still selects the files.
    // In the kiosk session (its script sets TOVRIN_KIOSK) the operator may write the settings
    // folder and the account's home: the picker there only picks, it offers no delete, rename
    // or new folder.
    QFileDialog::Options options = QFileDialog::DontUseNativeDialog |
                                   QFileDialog::DontConfirmOverwrite |
                                   QFileDialog::HideNameFilterDetails;
    if (!qEnvironmentVariableIsEmpty("TOVRIN_KIOSK"))
        options |= QFileDialog::ReadOnly;
    d->setOptions(options);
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
    // The layout is the form's; what it cannot hold is set below.
    setupUi(this);

    MySQL50Connection1 = std::make_unique<db::Connection>("MySQL50Connection1");
    SQLTransaction1 = std::make_unique<db::Transaction>("SQLTransaction1", *MySQL50Connection1);
    SQLQuery1 = std::make_unique<db::Query>("SQLQuery1", *MySQL50Connection1, *SQLTransaction1);

    // The panel takes the colour of disabled text in the style's palette of the moment, which
    // a fixed colour in the form would not follow.
    {
        QPalette pal = Panel1->palette();
        pal.setColor(QPalette::Window, palette().color(QPalette::Disabled, QPalette::WindowText));
        Panel1->setPalette(pal);
    }
    // The application's font at 24 pixels: a form's font has a size in points only.
    QFont big = QApplication::font();
    big.setPixelSize(24);
    SpeedButton3->setFont(big);
    SpeedButton4->setFont(big);

    for (QLabel* caption : {LabeledEdit1Label, LabeledEdit2Label, LabeledEdit3Label,
                            LabeledEdit4Label, LabeledEdit5Label})
        placeCaption(caption);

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

SettingsFields TForm1::readFields() const {
    auto field = [](const QLineEdit* edit, const QLabel* caption) {
        return SettingsField{str(edit), caption->text().toStdString()};
    };
    return {field(LabeledEdit1, LabeledEdit1Label), field(LabeledEdit6, Label1),
            field(LabeledEdit2, LabeledEdit2Label), field(LabeledEdit3, LabeledEdit3Label),
            field(LabeledEdit4, LabeledEdit4Label), field(LabeledEdit5, LabeledEdit5Label)};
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

bool TForm1::refuseLineBreaks(const SettingsFields& fields) {
    const SettingsField* found = firstFieldWithLineBreak(fields);
    if (!found)
        return false;
    const std::pair<const SettingsField*, QLineEdit*> edits[] = {
        {&fields.baseShFile, LabeledEdit1}, {&fields.outFile, LabeledEdit6},
        {&fields.server, LabeledEdit2},     {&fields.base, LabeledEdit3},
        {&fields.login, LabeledEdit4},      {&fields.password, LabeledEdit5}};
    showMessage(lineBreakMessage(found->caption));
    for (const auto& [field, edit] : edits)
        if (field == found)
            edit->setFocus();
    return true;
}

void TForm1::SpeedButton3Click() {
    const SettingsFields fields = readFields();
    if (refuseLineBreaks(fields))
        return;
    saveSettings(fields);
}

void TForm1::SpeedButton2Click() {
    const SettingsFields fields = readFields();
    if (refuseLineBreaks(fields))
        return;
    // A failed save is not caught: it reaches the application error display and no database
    // work starts.
    saveSettings(fields);
    if (createDatabase(*SQLQuery1, fields) == DatabaseCreation::Created)
        showMessage("База данных создана. Выйдите из программы и зайдите вновь!");
    else
        showMessage("Не удалось!");
}

void TForm1::SpeedButton4Click() {
    showMessage("Для вступления изменений в силу программа будет завершена (запустите вновь)");
    endProcess();
}

} // namespace tovrin
