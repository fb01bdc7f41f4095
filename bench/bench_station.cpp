// The station benchmark's worker: a real main window on the offscreen platform, its handlers
// called as the timer and the "Enter" button call them. Driven by bench/run-station, which
// times the mariadb client against it on the same server.
//
//   bench_station create DATABASE            the station's database and tables
//   bench_station lookup DATABASE CODE RUNS  RUNS ticks with CODE in the barcode field, each
//                                            the whole cycle: connect, select, disconnect
//   bench_station enter DATABASE RUNS        RUNS presses of "Enter" up to the repainted grid,
//                                            then RUNS list refreshes alone
//   bench_station startup DATABASE RUNS      RUNS times: a new main window shown, up to the
//                                            painted grid with the list open
//
// Prints one line per measurement: "<what> <mean ms> <min ms> <max ms>". The server comes from
// MYSQL_TCP_PORT (host 127.0.0.1); the account from TOVRIN_BENCH_USER and
// TOVRIN_BENCH_PASSWORD.
#include "common/boxes.h"
#include "db/create_database.h"
#include "globals/globals.h"
#include "station/main_window.h"

#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// A box in a benchmark means the measured path failed: say so and stop.
class FailOnBox : public tovrin::BoxAnswerer {
public:
    bool answer(tovrin::BoxKind, const std::string& text) override {
        std::fprintf(stderr, "bench_station: the station showed \"%s\"\n", text.c_str());
        std::exit(1);
    }
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs `step` `runs` times, timing each call, and prints mean, min and max in ms.
void measure(const char* what, int runs, const std::function<void()>& prepare,
             const std::function<void()>& step) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        step();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    double sum = 0;
    for (double v : ms)
        sum += v;
    std::printf("%s %.3f %.3f %.3f\n", what, sum / double(ms.size()),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
    std::fflush(stdout);
}

// The offscreen platform's notes (size hints, runtime folder) are no part of the figures.
void quietWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

int usage() {
    std::fprintf(stderr, "usage: bench_station create DATABASE | lookup DATABASE CODE RUNS | "
                         "enter DATABASE RUNS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    const std::string database = argv[2];
    qInstallMessageHandler(quietWarnings);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    FailOnBox boxes;
    tovrin::setBoxAnswerer(&boxes);

    if (mode == "create") {
        tovrin::db::Connection c("MySQL50Connection3");
        tovrin::db::Transaction t("SQLTransaction3", c);
        tovrin::db::Query q("SQLQuery3", c, t);
        tovrin::db::createDatabaseAndTables(c, t, q, "127.0.0.1", env("TOVRIN_BENCH_USER"),
                                            env("TOVRIN_BENCH_PASSWORD"), database);
        return 0;
    }
    const bool lookup = mode == "lookup" && argc == 5;
    const bool startup = mode == "startup" && argc == 4;
    if (!lookup && !startup && !(mode == "enter" && argc == 4))
        return usage();
    const int runs = std::max(1, std::atoi(argv[argc - 1]));

    // No tovrin.ini in an empty folder: the window keeps the settings given here.
    QTemporaryDir dir;
    tovrin::setConfigFilePathForTesting(dir.filePath(QStringLiteral("tovrin.ini")).toStdString());
    tovrin::MySQLServer = "127.0.0.1";
    tovrin::MySQLBase = database;
    tovrin::MySQLLogin = env("TOVRIN_BENCH_USER");
    tovrin::MySQLPass = env("TOVRIN_BENCH_PASSWORD");
    if (startup) {
        measure(
            "startup", runs, [] {},
            [] {
                tovrin::Tmain s;
                s.show();
                while (!s.SQLQuery1->Active())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                s.DBGrid1->viewport()->repaint();
            });
        return 0;
    }
    tovrin::Tmain w;
    w.show();
    w.Timer1->stop();
    QCoreApplication::processEvents(); // the show handler, which opens the list

    if (lookup) {
        const QString code = QString::fromUtf8(argv[3]);
        w.Edit1->setText(code);
        w.Timer1Timer();
        if (w.Edit4->text().isEmpty()) {
            std::fprintf(stderr, "bench_station: %s was not found\n", argv[3]);
            return 1;
        }
        measure(
            "lookup", runs, [&] { w.Edit4->clear(); }, [&] { w.Timer1Timer(); });
        if (w.Edit4->text().isEmpty()) {
            std::fprintf(stderr, "bench_station: the lookup stopped finding %s\n", argv[3]);
            return 1;
        }
        return 0;
    }

    const QString newest = w.DBGrid1->model()->index(0, 0).data().toString();
    measure(
        "enter", runs,
        [&] {
            w.Edit1->setText(QStringLiteral("4600000000017"));
            w.Edit4->setText(QString::fromUtf8("Кефир обезжиренный, бутылка 0,5 л"));
            w.Edit3->setText(QStringLiteral("S-1"));
            w.Edit5->setText(QString::fromUtf8("Кеф"));
        },
        [&] {
            w.SpeedButton15Click();
            w.DBGrid1->viewport()->repaint();
        });
    if (!w.Edit4->text().isEmpty() ||
        w.DBGrid1->model()->index(0, 0).data().toString().toLongLong() <= newest.toLongLong()) {
        std::fprintf(stderr, "bench_station: \"Enter\" did not record\n");
        return 1;
    }
    measure(
        "refresh", runs, [] {},
        [&] {
            w.refreshList();
            w.DBGrid1->viewport()->repaint();
        });
    return 0;
}
