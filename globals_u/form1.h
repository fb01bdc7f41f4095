#pragma once
// The settings dialog: edits the six settings, saves them, creates the database.
#include "db/connection.h"
#include "globals_u/settings_operations.h"

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tovrin {

class TForm1 : public QDialog {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QFrame* Panel1 = nullptr;
    QPushButton* SpeedButton1 = nullptr; // "Выбрать": the import file
    QPushButton* SpeedButton2 = nullptr; // "Создать базу и таблицы"
    QPushButton* SpeedButton3 = nullptr; // "Сохранить"
    QPushButton* SpeedButton4 = nullptr; // "Выйти"
    QPushButton* SpeedButton5 = nullptr; // "Выбать": the export file

    QLineEdit* LabeledEdit1 = nullptr; // BaseShFile
    QLineEdit* LabeledEdit2 = nullptr; // MySQLServer
    QLineEdit* LabeledEdit3 = nullptr; // MySQLBase
    QLineEdit* LabeledEdit4 = nullptr; // MySQLLogin
    QLineEdit* LabeledEdit5 = nullptr; // MySQLPass, masked
    QLineEdit* LabeledEdit6 = nullptr; // OutFile, captioned by Label1
    QLabel* LabeledEdit1Label = nullptr;
    QLabel* LabeledEdit2Label = nullptr;
    QLabel* LabeledEdit3Label = nullptr;
    QLabel* LabeledEdit4Label = nullptr;
    QLabel* LabeledEdit5Label = nullptr;
    QLabel* Label1 = nullptr;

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

// Created hidden at start-up, shown modally by the main window.
extern TForm1* Form1;

} // namespace tovrin
