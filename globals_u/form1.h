#pragma once
// The settings dialog: edits the six settings, saves them, creates the database.
#include "db/connection.h"
#include "globals_u/settings_operations.h"
#include "ui_form1.h"

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QFileDialog;

namespace tovrin {

// The form's widgets (Panel1, SpeedButton1 to 5, LabeledEdit1 to 6 with their captions,
// Label1) are members under the form's own names, from the class the form generates; the
// main window is built the same way. SpeedButton1 and SpeedButton5 pick the import and the
// export file, SpeedButton2 creates the database, SpeedButton3 saves, SpeedButton4 ends the
// program; LabeledEdit1 to 6 hold BaseShFile, MySQLServer, MySQLBase, MySQLLogin, MySQLPass
// (masked) and OutFile (captioned by Label1).
class TForm1 : public QDialog, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QFileDialog* OpenDialog1 = nullptr;
    QFileDialog* SaveDialog1 = nullptr;

    // Used only by the database creation; distinct from the main window's objects.
    std::unique_ptr<db::Connection> MySQL50Connection1;
    std::unique_ptr<db::Transaction> SQLTransaction1;
    std::unique_ptr<db::Query> SQLQuery1;

    void FormCreate();
    void FormShow();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void SpeedButton4Click();
    void SpeedButton5Click();

    // Tests only: runs a picker instead of its modal exec() and returns the dialog result
    // (QDialog::Accepted or Rejected). Empty: the real modal picker.
    static std::function<int(QFileDialog&)> execPickerForTesting;

protected:
    void showEvent(QShowEvent* event) override;
    // No key is bound to a button: Escape does not close the dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The six fields' texts and captions.
    SettingsFields readFields() const;
    // A line of the configuration file cannot carry a CR or LF: when a field holds one, says
    // so, puts the focus into that field and returns true; nothing is copied or saved then.
    bool refuseLineBreaks(const SettingsFields& fields);
    // Runs the picker; a confirmed file's full path replaces the field's text.
    void pickInto(QFileDialog& picker, QLineEdit& field);
};

} // namespace tovrin
