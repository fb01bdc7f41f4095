#pragma once
// The station's full-screen main window: command panel, entry list and entry panel.
#include "common/progress.h"
#include "db/connection.h"
#include "station/operations.h"
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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

    // Runs a long operation (the import, the export) that reports into `Progress`, shown in
    // ProgressBar1 while it runs and emptied at the end. Meanwhile nothing the operator
    // touches starts another operation or changes the tables; Edit1, "Выйти" and the barcode
    // timer go on.
    void runLongOperation(const std::function<void(Progress&)>& operation);
    static constexpr int kProgressIntervalMs = 100;
    bool busy() const { return busy_; }
    // A barcode lookup started by a tick has not handed its answer to the window yet.
    bool lookupInFlight() const { return lookupThread_.joinable(); }

protected:
    void showEvent(QShowEvent* event) override;
    // Any close of the window (the window manager's, Alt+F4) ends the station at once, as
    // "Выйти" does, also in the middle of an import or export.
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void makeCurrentRow(int row);
    void setBusy(bool busy);
    void lookupDone(const std::optional<ReferenceItem>& item, std::uint64_t edit);
    std::string newestListedId() const;
    bool shown_ = false;
    bool busy_ = false;
    std::thread lookupThread_;
    std::uint64_t barcodeEdits_ = 0; // changes of Edit1, to know an answer that came too late
};

} // namespace tovrin
