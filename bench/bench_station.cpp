// The station benchmark's worker: a real main window on the offscreen platform, driven as the
// operator drives it. Driven by bench/run-station, which times the mariadb client against it on
// the same server, in alternating pairs.
//
//   bench_station create DATABASE   the station's database and tables
//   bench_station serve DATABASE    one window, shown with the list open; then one command a
//                                   line on standard input, one answer a line on output:
//     lookup CODE    one tick with CODE in the barcode field, up to the item shown in the panel
//     enter          "Enter" with a prepared item, up to the grid repainted with the new row
//     refresh        the list refresh alone, up to the repainted grid
//     keypad CODE N  N keypad presses at scattered moments while CODE stands in the field and
//                    the barcode timer runs: "<median> <p95> <max>" ms from the press being
//                    queued to the quantity field repainted with the digit
//     keypad-enter N N rounds of "Enter" with a keypad press queued 50 ms after it:
//                    "<median> <p95> <max>" ms from the press being queued to the quantity
//                    field repainted with the digit; each round waits for the grid to show
//                    the new row
//     oldest         the scroll bar dragged from the newest to the oldest row: ms up to the
//                    oldest row read and the grid painted with it; then back to the newest
//     middle         the same, dragged to the middle of the list
//     export FILE    "Выгрузить рез." with FILE as the results file: ms from the click to
//                    the success box (the file complete and in place)
//     rss            "<VmRSS> <VmHWM>" of the process, in kB
//     scan CODE NAME PAUSE  with the barcode timer running: empties the field, waits PAUSE ms
//                    (so scans land at every phase of the tick), types CODE as a scanner
//                    does (a key every 3 ms), and times from the last key to the name field
//                    showing NAME (the field's own change signal): "<ms> <turns>"
//     enter-times    "Enter" with a prepared item (looked up already): "<reset ms> <painted
//                    ms> <turns>", up to the panel reset and up to the grid painted with the
//                    new row
//   <turns>: the round trips the station waited for meanwhile, as the latency proxy counts
//   them (0 without one).
//
// TOVRIN_BENCH_LATENCY_MS: the station reaches the server through the tests' fault proxy,
// which holds each chunk that long each way (a round trip of twice that). TOVRIN_BENCH_TICK_ONLY=1:
// the peer, the station as it was (a lookup only at a tick, a connection per lookup and per
// work cycle).
//   bench_station startup DATABASE  prints ms from TOVRIN_BENCH_T0 (ns, CLOCK_REALTIME, taken
//                                   by the caller right before starting the process) to the
//                                   shown window with the list open and the grid painted
//
// The server comes from MYSQL_TCP_PORT (host 127.0.0.1); the account from TOVRIN_BENCH_USER and
// TOVRIN_BENCH_PASSWORD; TLS keys of tovrin.ini from TOVRIN_BENCH_TLS_KEYS (bench/run-tls).
#include "db/create_database.h"
#include "exchange/export.h"
#include "globals/globals.h"
#include "station/entry_grid.h"
#include "station/list_model.h"
#include "station/main_window.h"
#include "tests/helpers/fault_server.h"
#include "ui/boxes.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A box in a benchmark means the measured path failed: say so and stop.
// Only the box a command waits for is counted.
class FailOnBox : public tovrin::BoxAnswerer {
public:
    bool answer(tovrin::BoxKind, const std::string& text) override {
        if (!expected.empty() && text == expected) {
            ++seen;
            return true;
        }
        std::fprintf(stderr, "bench_station: the station showed \"%s\"\n", text.c_str());
        std::exit(1);
    }
    std::string expected;
    int seen = 0;
};
FailOnBox* boxes = nullptr;

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

double msSince(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// Runs the event loop until `done`, at most 60 s.
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void quietWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

int usage() {
    std::fprintf(stderr, "usage: bench_station create|serve|startup DATABASE\n");
    return 2;
}

long long newestId(tovrin::Tmain& w) {
    return w.DBGrid1->model()->index(0, 0).data().toString().toLongLong();
}

// Waits for the grid to show `newest` first and to have painted after that.
bool gridPaintedWith(tovrin::Tmain& w, PaintCounter& grid, long long newerThan) {
    const int before = grid.paints;
    return spinUntil([&] { return newestId(w) > newerThan && grid.paints > before; });
}

std::string statusLine(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) {
            std::istringstream fields(line.substr(std::strlen(key)));
            std::string kb;
            fields >> kb;
            return kb;
        }
    return "0";
}

void prepareEntry(tovrin::Tmain& w) {
    w.Edit1->setText(QStringLiteral("4600000000017"));
    w.Edit2->setText(QStringLiteral("1"));
    w.Edit4->setText(QString::fromUtf8("Кефир обезжиренный, бутылка 0,5 л"));
    w.Edit3->setText(QStringLiteral("S-1"));
    w.Edit5->setText(QString::fromUtf8("Кеф"));
}

std::string quantiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::size_t(q * double(ms.size() - 1))];
    };
    char out[96];
    std::snprintf(out, sizeof out, "%.3f %.3f %.3f", at(0.5), at(0.95), ms.back());
    return out;
}

// The latency proxy, when there is one.
tovrin::test::FaultServer* proxy = nullptr;

long long turns() {
    return proxy ? proxy->clientTurns() : 0;
}

void spinFor(int ms) {
    QElapsedTimer t;
    t.start();
    spinUntil([&] { return t.elapsed() >= ms; });
}

// Types `code` into the field key by key, as a scanner that types like a keyboard does.
void typeCode(QLineEdit* field, const std::string& code) {
    for (char c : code) {
        const QString text(QChar::fromLatin1(c));
        const int key = c >= '0' && c <= '9' ? Qt::Key_0 + (c - '0') : Qt::Key_unknown;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(field, &release);
        spinFor(3);
    }
}

int serve(tovrin::Tmain& w) {
    PaintCounter grid(w.DBGrid1->viewport());
    PaintCounter quantity(w.Edit2);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit")
            return 0;
        if (command == "lookup") {
            std::string code;
            in >> code;
            w.Edit1->clear();
            w.Edit4->clear();
            QCoreApplication::processEvents();
            QElapsedTimer t;
            t.start();
            // The code's arrival starts the lookup; the peer's waits for a tick, run here at once.
            w.Edit1->setText(QString::fromStdString(code));
            w.Timer1Timer();
            if (!spinUntil([&] { return !w.lookupInFlight() && !w.Edit4->text().isEmpty(); })) {
                std::fprintf(stderr, "bench_station: %s was not found\n", code.c_str());
                return 1;
            }
            std::printf("%.3f\n", msSince(t));
        } else if (command == "enter" || command == "refresh") {
            const long long before = newestId(w);
            // The code's arrival looks it up: its answer lands before the press, as after a
            // scan, and the item is set again over it.
            prepareEntry(w);
            spinUntil([&] { return w.idle(); });
            prepareEntry(w);
            QCoreApplication::processEvents();
            QElapsedTimer t;
            t.start();
            if (command == "enter") {
                w.SpeedButton15->click();
                if (!gridPaintedWith(w, grid, before) || !w.Edit4->text().isEmpty()) {
                    std::fprintf(stderr, "bench_station: \"Enter\" did not record\n");
                    return 1;
                }
            } else {
                const int paints = grid.paints;
                w.refreshList();
                spinUntil([&] { return grid.paints > paints; });
            }
            std::printf("%.3f\n", msSince(t));
        } else if (command == "keypad-enter") {
            int rounds = 0;
            in >> rounds;
            std::vector<double> ms;
            for (int i = 0; i < rounds; ++i) {
                const long long before = newestId(w);
                prepareEntry(w);
                QCoreApplication::processEvents();
                const int gridPaints = grid.paints;
                QMetaObject::invokeMethod(w.SpeedButton15, &QPushButton::click,
                                          Qt::QueuedConnection);
                QElapsedTimer pause;
                pause.start();
                spinUntil([&] { return pause.elapsed() >= 50; });
                const int paints = quantity.paints;
                const QString expected = w.Edit2->text() + QLatin1Char('0');
                QElapsedTimer t;
                t.start();
                QMetaObject::invokeMethod(w.SpeedButton14, &QPushButton::click,
                                          Qt::QueuedConnection);
                spinUntil([&] { return w.Edit2->text() == expected && quantity.paints > paints; });
                ms.push_back(msSince(t));
                // The grid may have shown the row before the press already.
                if (!spinUntil([&] {
                        return w.idle() && newestId(w) > before && grid.paints > gridPaints;
                    })) {
                    std::fprintf(stderr, "bench_station: \"Enter\" did not record\n");
                    return 1;
                }
            }
            std::printf("%s\n", quantiles(ms).c_str());
        } else if (command == "oldest" || command == "middle") {
            // The bar the operator sees: it spans the whole list.
            QScrollBar* bar = qobject_cast<tovrin::EntryGrid*>(w.DBGrid1)->listScrollBar();
            const bool oldest = command == "oldest";
            const int target = oldest ? bar->maximum() : bar->maximum() / 2;
            const int row = oldest ? w.Datasource1->rowCount() - 1 : target;
            QElapsedTimer t;
            t.start();
            // A drag: the bar passes its way in steps, as a finger moves it.
            for (int step = 1; step <= 10; ++step) {
                bar->setValue(target * step / 10);
                QCoreApplication::processEvents();
            }
            int paints = grid.paints;
            spinUntil([&] {
                if (!w.Datasource1->idAt(row)) {
                    paints = grid.paints;
                    return false;
                }
                return grid.paints > paints;
            });
            std::printf("%.3f\n", msSince(t));
            bar->setValue(0);
            spinUntil([&] { return w.idle(); });
        } else if (command == "scan") {
            std::string code, name;
            int pause = 0;
            in >> code >> name >> pause;
            const QString expected = QString::fromStdString(name);
            if (!w.Timer1->isActive())
                w.Timer1->start();
            w.Edit1->clear();
            w.Edit4->clear();
            spinFor(pause);
            spinUntil([&] { return w.idle(); });
            QElapsedTimer t;
            qint64 shownAt = -1;
            const auto watch =
                QObject::connect(w.Edit4, &QLineEdit::textChanged, [&](const QString& now) {
                    if (shownAt < 0 && now == expected)
                        shownAt = t.nsecsElapsed();
                });
            typeCode(w.Edit1, code.substr(0, code.size() - 1));
            const long long before = turns();
            t.start();
            typeCode(w.Edit1, code.substr(code.size() - 1));
            const bool shown = spinUntil([&] { return shownAt >= 0; });
            QObject::disconnect(watch);
            if (!shown) {
                std::fprintf(stderr, "bench_station: %s was not shown\n", code.c_str());
                return 1;
            }
            std::printf("%.3f %lld\n", double(shownAt) / 1e6, turns() - before);
        } else if (command == "enter-times") {
            const long long newest = newestId(w);
            prepareEntry(w);
            spinUntil([&] { return w.idle(); });
            prepareEntry(w);
            const int paints = grid.paints;
            const long long before = turns();
            QElapsedTimer t;
            t.start();
            w.SpeedButton15->click();
            qint64 resetAt = -1;
            if (!spinUntil([&] {
                    if (resetAt < 0 && w.Edit1->text().isEmpty() && w.Edit4->text().isEmpty())
                        resetAt = t.nsecsElapsed();
                    return resetAt >= 0 && newestId(w) > newest && grid.paints > paints;
                })) {
                std::fprintf(stderr, "bench_station: \"Enter\" did not record\n");
                return 1;
            }
            const qint64 paintedAt = t.nsecsElapsed();
            std::printf("%.3f %.3f %lld\n", double(resetAt) / 1e6, double(paintedAt) / 1e6,
                        turns() - before);
        } else if (command == "export") {
            std::string path;
            in >> path;
            tovrin::OutFile = path;
            boxes->expected = tovrin::kExportedMessage;
            const int seen = boxes->seen;
            QElapsedTimer t;
            t.start();
            QMetaObject::invokeMethod(w.SpeedButton2, &QPushButton::click, Qt::QueuedConnection);
            spinUntil([&] { return boxes->seen > seen; });
            std::printf("%.3f\n", msSince(t));
            boxes->expected.clear();
        } else if (command == "rss") {
            std::printf("%s %s\n", statusLine("VmRSS:").c_str(), statusLine("VmHWM:").c_str());
        } else if (command == "keypad") {
            std::string code;
            int presses = 0;
            in >> code >> presses;
            w.Edit1->setText(QString::fromStdString(code));
            w.Timer1->start();
            std::vector<double> ms;
            std::srand(12345);
            for (int i = 0; i < presses; ++i) {
                // Scattered over the timer's second, so presses meet lookups at every phase.
                QElapsedTimer pause;
                pause.start();
                const int wait = 50 + std::rand() % 400;
                spinUntil([&] { return pause.elapsed() >= wait; });
                QPushButton* key = (i % 2 == 0) ? w.SpeedButton14 : w.SpeedButton16;
                const QString expected =
                    (i % 2 == 0) ? w.Edit2->text() + QLatin1Char('0') : w.Edit2->text().chopped(1);
                const int paints = quantity.paints;
                QElapsedTimer t;
                t.start();
                QMetaObject::invokeMethod(key, &QPushButton::click, Qt::QueuedConnection);
                spinUntil([&] { return w.Edit2->text() == expected && quantity.paints > paints; });
                ms.push_back(msSince(t));
            }
            w.Timer1->stop();
            spinUntil([&] { return !w.lookupInFlight(); });
            std::sort(ms.begin(), ms.end());
            const auto at = [&](double q) {
                return ms[std::size_t(q * double(ms.size() - 1))];
            };
            std::printf("%.3f %.3f %.3f\n", at(0.5), at(0.95), ms.back());
        } else {
            std::fprintf(stderr, "bench_station: unknown command \"%s\"\n", line.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return usage();
    const std::string mode = argv[1];
    const std::string database = argv[2];
    qInstallMessageHandler(quietWarnings);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the station's own start-up sets it.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    FailOnBox failOnBox;
    boxes = &failOnBox;
    tovrin::setBoxAnswerer(&failOnBox);

    if (mode == "create") {
        tovrin::db::Connection c("MySQL50Connection3");
        tovrin::db::Transaction t("SQLTransaction3", c);
        tovrin::db::Query q("SQLQuery3", c, t);
        tovrin::db::createDatabaseAndTables(
            q, {"127.0.0.1", database, env("TOVRIN_BENCH_USER"), env("TOVRIN_BENCH_PASSWORD")});
        return 0;
    }
    if (mode != "serve" && mode != "startup")
        return usage();

    // No tovrin.ini in an empty folder: the window keeps the settings given here. Only TLS
    // keys, when TOVRIN_BENCH_TLS_KEYS gives them ("ssl_mode=...\n..."), stand in a file.
    QTemporaryDir dir;
    tovrin::setConfigFilePathForTesting(dir.filePath(QStringLiteral("tovrin.ini")).toStdString());
    if (const QByteArray keys = qgetenv("TOVRIN_BENCH_TLS_KEYS"); !keys.isEmpty()) {
        QFile ini(dir.filePath(QStringLiteral("tovrin.ini")));
        if (!ini.open(QIODevice::WriteOnly) || ini.write("[MYSQL]\n" + keys + "\n") < 0)
            return 1;
    }
    // Across a WAN: the station alone goes through the latency proxy, started before its first
    // connection loads the client library (which reads the port then).
    std::unique_ptr<tovrin::test::FaultServer> latency;
    std::unique_ptr<tovrin::test::PortOverride> port;
    if (const int ms = std::atoi(env("TOVRIN_BENCH_LATENCY_MS").c_str()); ms > 0) {
        latency =
            tovrin::test::FaultServer::proxy("127.0.0.1", std::atoi(env("MYSQL_TCP_PORT").c_str()));
        latency->setLatency(ms);
        port = std::make_unique<tovrin::test::PortOverride>(latency->port());
        proxy = latency.get();
    }
    tovrin::MySQLServer = "127.0.0.1";
    tovrin::MySQLBase = database;
    tovrin::MySQLLogin = env("TOVRIN_BENCH_USER");
    tovrin::MySQLPass = env("TOVRIN_BENCH_PASSWORD");
    tovrin::Tmain w;
    w.setTickOnly(env("TOVRIN_BENCH_TICK_ONLY") == "1");
    PaintCounter grid(w.DBGrid1->viewport());
    w.show();
    w.Timer1->stop();
    // The show handler opens the list from the event loop; then the grid paints its rows.
    spinUntil([&] { return w.Datasource1->isOpen() && grid.paints > 0; });
    if (mode == "startup") {
        const int paints = grid.paints;
        w.DBGrid1->viewport()->update();
        spinUntil([&] { return grid.paints > paints; });
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const double t0 = std::atof(env("TOVRIN_BENCH_T0").c_str());
        const double ns = double(now.tv_sec) * 1e9 + double(now.tv_nsec);
        std::printf("%.3f\n", (ns - t0) / 1e6);
        return 0;
    }
    return serve(w);
}
