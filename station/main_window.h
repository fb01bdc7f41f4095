#pragma once
// The station's full-screen main window: command panel, entry list and entry panel.
#include "db/connection.h"
#include <QWidget>
#include <memory>

class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;

namespace tovrin {

class ListModel;

class Tmain : public QWidget {
    Q_OBJECT
public:
    explicit Tmain(QWidget* parent = nullptr);
    ~Tmain() override;

    // Command panel
    QFrame* Panel1;
    QPushButton* SpeedButton1;  // "Загрузить штр"
    QPushButton* SpeedButton2;  // "Выгрузить рез."
    QPushButton* SpeedButton4;  // "Настройки"
    QPushButton* SpeedButton18; // "Очистить базу"
    QProgressBar* ProgressBar1;
    QPushButton* SpeedButton3; // "Выйти"
    // Grid and entry panel
    QFrame* Panel3;
    QFrame* Panel4;
    QTableView* DBGrid1;
    QLineEdit* Edit1; // barcode
    QLineEdit* Edit2; // quantity
    QLineEdit* Edit3; // series
    QLineEdit* Edit4; // name
    QLineEdit* Edit5; // short name
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* SpeedButton5;  // 7
    QPushButton* SpeedButton6;  // 8
    QPushButton* SpeedButton7;  // 9
    QPushButton* SpeedButton8;  // 4
    QPushButton* SpeedButton9;  // 5
    QPushButton* SpeedButton10; // 6
    QPushButton* SpeedButton11; // 1
    QPushButton* SpeedButton12; // 2
    QPushButton* SpeedButton13; // 3
    QPushButton* SpeedButton14; // 0
    QPushButton* SpeedButton15; // "Enter"
    QPushButton* SpeedButton16; // "Del"
    QPushButton* SpeedButton17; // "X" beside "Enter": delete the current row
    QPushButton* SpeedButton19; // "X" beside the barcode: clear it
    QTimer* Timer1;

    // List connection and work connection
    std::unique_ptr<db::Connection> MySQL50Connection1;
    std::unique_ptr<db::Transaction> SQLTransaction1;
    std::unique_ptr<db::Query> SQLQuery1;
    std::unique_ptr<db::Connection> MySQL50Connection2;
    std::unique_ptr<db::Transaction> SQLTransaction2;
    std::unique_ptr<db::Query> SQLQuery2;
    ListModel* Datasource1;

    // Handlers
    void FormShow();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void SpeedButton4Click();
    void SpeedButton15Click();
    void SpeedButton16Click();
    void SpeedButton17Click();
    void SpeedButton18Click();
    void SpeedButton19Click();
    void Timer1Timer();
    void appendDigit(char digit);

    // Re-runs the list query; the newest entry becomes current. Errors reach the caller.
    void refreshList();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLayout();
    void makeCurrentRow(int row);
    bool shown_ = false;
};

} // namespace tovrin
