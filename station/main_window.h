#pragma once
// The station's full-screen main window: command panel, entry list and entry panel.
#include "common/progress.h"
#include "db/background.h"
#include "db/connection.h"
#include "station/operations.h"
#include "ui_main_window.h"
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tovrin {

class ListModel;
class ListWindow;
class TForm1;

// The form's widgets are members under the form's own names, from the class the form
// generates; the settings dialog is built the same way. The command panel Panel1 holds
// SpeedButton1 "Загрузить штр", SpeedButton2 "Выгрузить рез.", SpeedButton4 "Настройки",
// SpeedButton18 "Очистить базу", ProgressBar1 and SpeedButton3 "Выйти". Panel3 holds the grid
// DBGrid1 and the entry panel Panel4: Edit1 barcode, Edit2 quantity, Edit3 series, Edit4 name,
// Edit5 short name, the captions Label1 and Label2, the keypad SpeedButton5 to SpeedButton14
// (7 8 9 4 5 6 1 2 3 0), SpeedButton15 "Enter", SpeedButton16 "Del", SpeedButton17 "X" beside
// "Enter" (delete the current row) and SpeedButton19 "X" beside the barcode (clear it).
class Tmain : public QWidget, public Ui::Tmain {
    Q_OBJECT
public:
    explicit Tmain(QWidget* parent = nullptr);
    ~Tmain() override;

    QTimer* Timer1;

    // List connection and work connection
    std::unique_ptr<db::Connection> MySQL50Connection1;
    std::unique_ptr<db::Transaction> SQLTransaction1;
    std::unique_ptr<db::Query> SQLQuery1;
    std::unique_ptr<db::Connection> MySQL50Connection2;
    std::unique_ptr<db::Transaction> SQLTransaction2;
    std::unique_ptr<db::Query> SQLQuery2;
    ListModel* Datasource1;
    // The rows of the list the grid holds.
    ListWindow* GridRows;
    // The settings dialog: created hidden after the rest of the window, shown modally by
    // "Настройки"; it lives as long as the window.
    TForm1* Form1;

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

    // Reads the list anew beside the window; once read, the newest entry is current. A
    // failure reaches the application error display, unless `quiet` (after a stored row).
    // `removed`: the rows this station deleted since the last refresh, so that only newer
    // rows need counting; none: every row is counted (see ListModel::refresh).
    void refreshList(bool quiet = false, std::optional<std::int64_t> removed = 0);
    // The end of "X" or "Очистить базу": the failure's box, or `maybeText` when the look-up
    // after a lost answer could not tell, and the list read anew.
    void deleted(const std::exception_ptr& failure, const Deletion& done, const char* maybeText);

    // Runs a long operation (the import, the export) that reports into `Progress`, shown in
    // ProgressBar1 while it runs and emptied at the end. Meanwhile nothing the operator
    // touches starts another operation or changes the tables; Edit1, "Выйти" and the barcode
    // timer go on.
    void runLongOperation(const std::function<void(Progress&)>& operation);
    // How often the bar is redrawn while the operation runs; a test sets it shorter.
    int progressIntervalMs = 100;
    // A long operation runs.
    bool busy() const { return activity_.work == Work::LongOperation; }
    // A barcode lookup (a tick's, or one the field started as it became a complete code) has
    // not handed its answer to the window yet.
    bool lookupInFlight() const { return activity_.lookup != Lookup::None; }
    // A call on the work connection ("Enter", "X", "Очистить базу") has not answered yet.
    bool working() const { return activity_.work == Work::Call; }
    // Nothing of the window's database work is under way: no work call, no list read, no
    // lookup, none waiting to start.
    bool idle() const;
    // The benchmarks' peer: the station as it was, looking a code up only at a tick and
    // connecting for every lookup and every work cycle. Set before the window is shown.
    void setTickOnly(bool on);

protected:
    void showEvent(QShowEvent* event) override;
    // A scanner's Tab after a code would move the focus off the barcode field, and the next
    // scan's digits into the quantity: the field keeps the focus.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Any close of the window (the window manager's, Alt+F4) ends the station at once, as
    // "Выйти" does, also in the middle of an import or export.
    void closeEvent(QCloseEvent* event) override;

private:
    // What the window's database work is doing. A long operation and a call on the work
    // connection exclude each other; the lookup runs on its own connection, beside either.
    enum class Work { None, LongOperation, Call };
    enum class Lookup {
        None,
        Running,
        // The field became a complete code while one ran: looked up once that one returns.
        RunningThenAgain,
    };
    struct Activity {
        Work work = Work::None;
        Lookup lookup = Lookup::None;
    };
    // The one place the activity changes; the buttons follow it.
    void setActivity(Activity next);
    void setWork(Work work) { setActivity({work, activity_.lookup}); }
    void setLookup(Lookup lookup) { setActivity({activity_.work, lookup}); }
    // Nothing runs on the work connection: "Enter", "X", "Очистить базу", the import and the
    // export may start one.
    bool workFree() const { return activity_.work == Work::None; }

    void buildLayout();
    void makeCurrentRow(int row);
    void updateButtons();
    void barcodeEdited();
    void startLookup(const std::string& code);
    void lookupDone(const std::optional<ReferenceMatch>& item, std::uint64_t edit);
    void recorded(RecordOutcome outcome, const EntryFields& pressed);
    bool shown_ = false;
    Activity activity_;
    bool tickOnly_ = false;
    std::uint64_t barcodeEdits_ = 0; // changes of Edit1, to know an answer that came too late
    // The connection settings as the window was shown, for the lookups: a copy of its own, so
    // the timer reads nothing a call on the work connection writes meanwhile.
    ConnectionSettings lookupSettings_;
    // A lookup that fails at every tick writes its cause once, and once that it works again.
    record::Repeats lookupFailures_{"lookup"};
    // The lookup's own connection, kept open between lookups; used on lookupQueue_'s thread
    // only.
    std::unique_ptr<db::Connection> lookupConnection_;
    std::unique_ptr<db::Transaction> lookupTransaction_;
    std::unique_ptr<db::Query> lookupQuery_;
    // Each connection's calls run on a queue of their own, beside the window; declared last,
    // they end first, before the connections they use.
    db::BackgroundQueue listQueue_;
    db::BackgroundQueue workQueue_;
    db::BackgroundQueue lookupQueue_;
};

} // namespace tovrin
