// A randomized fault campaign: every operation of the station ("Enter", "X", "Очистить базу",
// the reference import on every path, the export, the lookup and the list) runs many times
// through the fault proxy, each with one fault drawn at random at a random statement or byte,
// or with the server itself killed, stopped, restarted or down. After each operation, once the
// fault's effects have settled, what the station said must agree with what the server holds:
//
//   - the contents must be the ones asked for (the import's rows value for value and in the
//     file's order, the export's file row for row, the lookup's item, the list's rows);
//   - "may be stored", "may have been deleted" and "unknown" count as wrong where the station
//     could have told: the server answered throughout and the lost session could be ended
//     (only a freeze or a lock past the bounds, a server killed, stopped or restarted, and a
//     fault of the look-up itself leave it unknowable);
//   - every operation ends within its bound: a fault holds the work at most that long;
//   - an armed fault that never fired proves nothing: the operation is drawn again and not
//     counted.
//
// The tables differ from the station's own now and then: MyISAM tables, a latin1 or narrower
// results table and a server without strict mode (values that fit them: fitting to a table's
// own columns is another matter).
//
//   TOVRIN_CAMPAIGN_SEED=<n>        replays a run (the seed is printed at the start)
//   TOVRIN_CAMPAIGN_OPERATIONS=<n>  how many operations (default 200; QTEST_FUNCTION_TIMEOUT
//                                   in milliseconds must cover about 1 s each)
//   TOVRIN_CAMPAIGN_VERBOSE=1       prints every operation, not only the failed ones
//   TOVRIN_CAMPAIGN_ONLY=<name>     runs only that operation (Enter, X, clear, import, export,
//                                   lookup, list)
//
// The campaign runs on a server of its own (it switches local_infile and sql_mode for the
// whole server, and kills and restarts it) with bounds of 1 s instead of the station's 30 s.
#include "db/connection.h"
#include "db/statements.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "station/operations.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/test_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace tovrin;
using tovrin::test::FaultServer;
using tovrin::test::PortOverride;
using tovrin::test::TestServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kBoundSeconds = 1;
constexpr int kBoundMs = 1000;
// What a work cycle of the station may take under any fault, beyond the time the fault itself
// holds the work: a connect, a few statements and a look-up (its connect, its end of the lost
// session, its count), each within the 1 s bound, and 3 s of margin for a busy two-core
// machine.
constexpr int kCycleBoundMs = 8 * kBoundMs + 3000;
// The import and the export wait up to 600 s on their bulk statements' answers: until those
// waits are bounded too, only a wait without end (a fault that holds them for good) counts.
constexpr int kExchangeBoundMs = 90'000;

enum class Op { Enter, Delete, Clear, Import, Export, Lookup, List };

const char* nameOf(Op o) {
    switch (o) {
    case Op::Enter:
        return "Enter";
    case Op::Delete:
        return "X";
    case Op::Clear:
        return "clear";
    case Op::Import:
        return "import";
    case Op::Export:
        return "export";
    case Op::Lookup:
        return "lookup";
    case Op::List:
        return "list";
    }
    return "?";
}

enum class Kind {
    None,
    Delay,       // the statement (or the bytes from one on) held in transit
    Lock,        // another session holds the table for a while
    ShortFreeze, // nothing moves, shorter than the bounds
    LongFreeze,  // nothing moves, longer than the bounds
    Frozen,      // nothing moves until the operation's bound has passed
    CutClient,   // the client's side cut, the server's session lives on
    CutBoth,     // both sides cut as the answer starts
    CutServer,   // the server's side cut after the statement
    Error,       // the answer replaced by a forged error packet
    LookUp,      // an answer lost, then a fault of the look-up after it
    KillServer,  // the server killed (SIGKILL) during the operation, started again after
    StopServer,  // the server stopped (SIGSTOP) for a while
    Restart,     // an answer lost, the server restarted before the look-up
    ServerDown,  // the server down before the operation starts
};
constexpr int kKinds = 15;

const char* nameOf(Kind k) {
    static const char* const names[kKinds] = {"none",
                                              "delay",
                                              "lock",
                                              "short freeze",
                                              "long freeze",
                                              "frozen",
                                              "client cut",
                                              "cut at the answer",
                                              "server cut",
                                              "forged error",
                                              "fault of the look-up",
                                              "server killed",
                                              "server stopped",
                                              "restart before the look-up",
                                              "server down"};
    return names[int(k)];
}

// Where the station could have told the outcome: the server answered throughout (or was down
// before anything was sent) and a lost session could be ended within the bound. A forged
// error in place of the first statement, the station's read of which session it holds, leaves
// that session unknown: its end cannot be proven.
bool couldHaveKnown(Kind k, int lockMs, bool identityRead) {
    if (k == Kind::Error && identityRead)
        return false;
    switch (k) {
    case Kind::None:
    case Kind::Delay:
    case Kind::ShortFreeze:
    case Kind::CutClient:
    case Kind::CutBoth:
    case Kind::CutServer:
    case Kind::Error:
    case Kind::ServerDown:
        return true;
    case Kind::Lock:
        return lockMs < kBoundMs;
    default:
        return false;
    }
}

class Random {
public:
    explicit Random(std::uint64_t seed) : g_(seed) {}
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
    long long between64(long long lo, long long hi) {
        return std::uniform_int_distribution<long long>(lo, hi)(g_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(g_); }
    template <typename T, std::size_t N> const T& pick(const T (&items)[N]) {
        return items[std::size_t(between(0, int(N) - 1))];
    }

private:
    std::mt19937_64 g_;
};

struct Drawn {
    Kind kind = Kind::None;
    FaultServer::Fault fault;
    FaultServer::Fault second; // LookUp: what the look-up meets
    int lockMs = 0;
    int serverAtMs = 0;        // KillServer, StopServer: when, after the start
    int stopMs = 0;            // StopServer: for how long
    int settleMs = 0;          // how long the fault may still act after the operation returned
    bool identityRead = false; // it fires at an operation's first statement
    std::string text;
};

// The statement whose answer a look-up follows, by operation (the import's: the rename of the
// swap, the commit of the delete path).
const char* writeOf(Op o, bool swap) {
    switch (o) {
    case Op::Enter:
        return "INSERT";
    case Op::Delete:
    case Op::Clear:
        return "delete";
    case Op::Import:
        return swap ? "RENAME" : "COMMIT";
    default:
        return "select";
    }
}

Drawn draw(Random& r, Op op, bool swap, int statements, long long bytes) {
    Drawn d;
    // The server's own faults are rarer: each costs a restart.
    const int roll = r.between(0, 99);
    if (roll < 3)
        d.kind = Kind::KillServer;
    else if (roll < 6)
        d.kind = Kind::StopServer;
    else if (roll < 8)
        d.kind = Kind::Restart;
    else if (roll < 11)
        d.kind = Kind::ServerDown;
    else
        d.kind = static_cast<Kind>(r.between(0, int(Kind::LookUp)));
    const bool exchange = op == Op::Import || op == Op::Export;
    if (d.kind == Kind::Frozen && exchange)
        d.kind = Kind::LongFreeze;
    const bool lookedUp =
        op == Op::Enter || op == Op::Delete || op == Op::Clear || op == Op::Import;
    if ((d.kind == Kind::LookUp || d.kind == Kind::Restart) && !lookedUp)
        d.kind = Kind::CutBoth;
    FaultServer::Fault& f = d.fault;
    // Where it fires: a statement, or a byte of what the client sends.
    const bool atByte = d.kind != Kind::Error && d.kind != Kind::CutBoth &&
                        d.kind != Kind::LookUp && d.kind != Kind::Restart && r.chance(0.3);
    // Half the faults at a statement go to the one whose lost answer the look-up follows.
    const bool atWrite = !atByte && lookedUp && r.chance(0.5);
    if (atByte)
        f.afterBytes = r.between64(0, bytes);
    else if (atWrite)
        f.prefix = writeOf(op, swap);
    else
        f.skip = r.between(0, statements - 1);
    std::string where = atByte    ? "byte " + std::to_string(f.afterBytes)
                        : atWrite ? "at " + f.prefix
                                  : "statement " + std::to_string(f.skip);
    d.identityRead = !atByte && !atWrite && f.skip == 0;
    switch (d.kind) {
    case Kind::None:
    case Kind::Lock:
    case Kind::ServerDown:
        where.clear();
        break;
    case Kind::Delay:
        f.holdMs = r.between(20, 600);
        d.settleMs = f.holdMs;
        where += ", " + std::to_string(f.holdMs) + " ms";
        break;
    case Kind::ShortFreeze:
        f.freezeMs = r.between(50, kBoundMs * 6 / 10);
        d.settleMs = f.freezeMs;
        where += ", " + std::to_string(f.freezeMs) + " ms";
        break;
    case Kind::LongFreeze:
        f.freezeMs = r.between(kBoundMs * 13 / 10, kBoundMs * 18 / 10);
        d.settleMs = f.freezeMs;
        where += ", " + std::to_string(f.freezeMs) + " ms";
        break;
    case Kind::Frozen:
        f.freezeMs = 0;
        break;
    case Kind::CutClient:
        f.cutClientMs = r.between(0, 300);
        if (r.chance(0.5))
            f.holdMs = r.between(20, 500);
        d.settleMs = std::max(f.cutClientMs, f.holdMs);
        where += ", after " + std::to_string(f.cutClientMs) + " ms, held " +
                 std::to_string(f.holdMs) + " ms";
        break;
    case Kind::CutBoth:
        f.cutOnAnswer = true;
        break;
    case Kind::CutServer:
        f.cutServer = true;
        // A proxy that notices at last: else the client waits for its long bound.
        f.cutClientMs = r.between(50, 500);
        d.settleMs = f.cutClientMs;
        where += ", client cut after " + std::to_string(f.cutClientMs) + " ms";
        break;
    case Kind::Error: {
        // Codes whose outcome is unknown, with the statement carried out or not; refusals only
        // for a statement that never reached the server (a server never refuses what it did),
        // among them the server's word to a session it ends for being idle (4031).
        static const unsigned unknown[] = {1180, 1927, 1053, 2013};
        static const unsigned refusals[] = {1205, 1213, 1062, 4031};
        if (r.chance(0.7)) {
            f.errorCode = r.pick(unknown);
            f.forward = r.chance(0.6);
        } else {
            f.errorCode = r.pick(refusals);
            f.forward = false;
        }
        f.closeAfterError = f.errorCode == 4031 || r.chance(0.5);
        where += ", code " + std::to_string(f.errorCode) + (f.forward ? ", carried out" : "") +
                 (f.closeAfterError ? ", closed" : "");
        break;
    }
    case Kind::LookUp:
    case Kind::Restart: {
        // The write's answer lost, and everything held until the look-up's fault is armed.
        f.skip = 0;
        f.prefix = writeOf(op, swap);
        if (r.chance(0.5)) {
            f.cutOnAnswer = true;
            f.freezeAfterCut = true;
        } else {
            // Never reached: a forged answer to a statement the server got would wait for
            // the server's answer, which the freeze holds back.
            f.errorCode = 2013;
            f.forward = false;
            f.closeAfterError = true;
            f.freezeMs = 0;
        }
        where = f.prefix + (f.cutOnAnswer ? " cut at the answer" : " answer forged") +
                (f.forward ? "" : ", never reached");
        if (d.kind == Kind::Restart)
            break;
        static const char* const lookUps[] = {"select concat_ws", "KILL", "select count(*)",
                                              "select"};
        FaultServer::Fault& s = d.second;
        s.prefix = r.pick(lookUps);
        switch (r.between(0, 3)) {
        case 0:
            s.cutOnAnswer = true;
            where += "; the look-up's " + s.prefix + " cut at the answer";
            break;
        case 1:
            s.errorCode = r.chance(0.5) ? 2013 : 1227;
            s.forward = r.chance(0.5);
            s.closeAfterError = r.chance(0.5);
            where += "; the look-up's " + s.prefix + " answered " + std::to_string(s.errorCode);
            break;
        case 2:
            s.freezeMs = r.between(kBoundMs * 13 / 10, kBoundMs * 18 / 10);
            d.settleMs = s.freezeMs;
            where += "; the look-up frozen at its " + s.prefix;
            break;
        default:
            s.cutClientMs = r.between(0, 200);
            d.settleMs = s.cutClientMs;
            where += "; the look-up's " + s.prefix + " client cut";
            break;
        }
        break;
    }
    case Kind::KillServer:
    case Kind::StopServer:
        d.serverAtMs = r.between(0, 400);
        where = "after " + std::to_string(d.serverAtMs) + " ms";
        if (d.kind == Kind::StopServer) {
            d.stopMs = r.between(300, 2500);
            d.settleMs = d.serverAtMs + d.stopMs;
            where += ", for " + std::to_string(d.stopMs) + " ms";
        }
        break;
    }
    if (d.kind == Kind::Lock) {
        d.lockMs = r.between(200, 1500);
        d.settleMs = d.lockMs;
        where = std::to_string(d.lockMs) + " ms";
    }
    d.text = std::string(nameOf(d.kind)) + (where.empty() ? "" : " (" + where + ")");
    return d;
}

// The tables an operation meets.
struct Tables {
    std::string text;
    bool results_utf8 = true; // the results table holds Cyrillic
    bool resultsMyIsam = false;
};

} // namespace

class FaultCampaign : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server_;
    std::string database_;
    std::pair<std::string, std::string> full_, rowsOnly_;
    QTemporaryDir dir_;

    // Starts another session that holds shtr_base (for an import) or base's rows (for the
    // rest) for `ms`; false if it did not take the lock within 3 s.
    bool startLock(QProcess& p, bool reference, int ms) {
        return reference
                   ? server_->holdInBackground(p, database_, "LOCK TABLES shtr_base READ", ms, {},
                                               3000)
                   : server_->holdInBackground(p, database_, "BEGIN; SELECT * FROM base FOR UPDATE",
                                               ms, "COMMIT", 3000);
    }

    // Waits until no session of the station's accounts is left on the server.
    bool settled() {
        const std::string sql =
            "select count(*) from information_schema.processlist where user in (" +
            TestServer::quoted(full_.first) + "," + TestServer::quoted(rowsOnly_.first) + ")";
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (server_->value("", sql) == std::optional<std::string>("0"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void station(db::Connection& c, const std::pair<std::string, std::string>& account) {
        applyConnectionSettings(c, {server_->host(), database_, account.first, account.second});
        c.ConnectTimeout = kBoundSeconds;
        c.ReadTimeout = kBoundSeconds;
        c.WriteTimeout = kBoundSeconds;
    }

    // The server process, for the faults of the server itself.
    pid_t serverPid() {
        QFile f(QString::fromStdString(server_->directory() + "/mysqld.pid"));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        return pid_t(f.readAll().trimmed().toLong());
    }
    void ensureServerUp() {
        if (!server_->running())
            server_->start();
    }

    // Sets the tables up as this operation finds them.
    Tables prepareTables(Random& r) {
        Tables t;
        std::string sql = "SET GLOBAL local_infile = 1; SET GLOBAL sql_mode = DEFAULT; drop "
                          "table if exists base; drop table if exists shtr_base; ";
        sql += db::sql::kCreateResultsTable;
        sql += db::sql::kCreateReferenceTable;
        const int base = r.between(0, 9);
        if (base == 0) {
            sql += "alter table base engine=MyISAM;";
            t.text += "MyISAM base, ";
            t.resultsMyIsam = true;
        } else if (base == 1) {
            sql += "alter table base convert to character set latin1;";
            t.text += "latin1 base, ";
            t.results_utf8 = false;
        } else if (base == 2) {
            sql += "alter table base modify nomename varchar(40) not null, modify sernum "
                   "varchar(8) not null;";
            t.text += "narrower base, ";
            t.results_utf8 = false;
        }
        if (r.chance(0.1)) {
            sql += "alter table shtr_base engine=MyISAM;";
            t.text += "MyISAM shtr_base, ";
        }
        if (r.chance(0.15)) {
            sql += "SET GLOBAL sql_mode = '';";
            t.text += "no strict mode, ";
        }
        server_->exec(database_, sql);
        return t;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        server_ = TestServer::startPrivate();
        database_ = server_->freshDatabase();
        full_ = server_->freshUser(database_);
        rowsOnly_ = server_->rowsOnlyUser(database_);
    }

    void campaign() {
        std::uint64_t seed = 0;
        if (const char* v = std::getenv("TOVRIN_CAMPAIGN_SEED"))
            seed = std::strtoull(v, nullptr, 10);
        else
            seed = std::uint64_t(std::random_device{}()) << 32 | std::random_device{}();
        int operations = 200;
        if (const char* v = std::getenv("TOVRIN_CAMPAIGN_OPERATIONS"))
            operations = std::atoi(v);
        qInfo("fault campaign: seed %llu, %d operations (replay: TOVRIN_CAMPAIGN_SEED=%llu)",
              static_cast<unsigned long long>(seed), operations,
              static_cast<unsigned long long>(seed));
        Random r(seed);
        const bool verbose = qEnvironmentVariableIsSet("TOVRIN_CAMPAIGN_VERBOSE");
        std::optional<Op> only;
        const QByteArray onlyName = qgetenv("TOVRIN_CAMPAIGN_ONLY");
        for (Op o :
             {Op::Enter, Op::Delete, Op::Clear, Op::Import, Op::Export, Op::Lookup, Op::List})
            if (onlyName == nameOf(o))
                only = o;

        auto proxy = FaultServer::proxy(server_->host(), server_->port());
        PortOverride port(proxy->port());
        std::map<std::string, int> tally;
        int failures = 0, counted = 0, redrawn = 0;
        const auto started = Clock::now();

        for (int attempt = 0; counted < operations && attempt < operations * 3; ++attempt) {
            if (counted > 0 && counted % 500 == 0)
                qInfo("  %d operations, %d failures so far", counted, failures);
            const int which = r.between(0, 99);
            const Op drawnOp = which < 25   ? Op::Enter
                               : which < 50 ? Op::Import
                               : which < 60 ? Op::Delete
                               : which < 70 ? Op::Clear
                               : which < 80 ? Op::Export
                               : which < 90 ? Op::Lookup
                                            : Op::List;
            const Op op = only ? *only : drawnOp;
            const bool mayCreate = r.chance(0.5);
            const bool localInfile = r.chance(0.5);
            const int items = r.chance(0.7) ? r.between(1, 20) : r.between(2000, 20000);
            const int statements = op == Op::Import ? 14 : op == Op::Export ? 4 : 3;
            const long long bytes = op == Op::Import ? 160LL * items + 3000 : 900;
            const Drawn d = draw(r, op, mayCreate, statements, bytes);
            const std::string tag = std::to_string(seed % 100000) + "-" + std::to_string(attempt);
            const Tables tables = prepareTables(r);
            if (op == Op::Import && !localInfile)
                server_->exec({}, "SET GLOBAL local_infile = 0");
            // Rows an operation meets: three of the results, one reference item.
            const std::string rowName = tables.results_utf8 ? "Молоко " : "Milk ";
            std::string rowsSql = "insert into base values ";
            for (int i = 1; i <= 3; ++i) {
                rowsSql += i > 1 ? ",(null," : "(null,";
                rowsSql +=
                    std::to_string(i) + "," + TestServer::quoted(rowName + std::to_string(i));
                rowsSql += ",'s','ser','" + std::to_string(i) + "')";
            }
            rowsSql += "; insert into shtr_base values (null,";
            rowsSql += TestServer::quoted("Кефир " + tag);
            rowsSql += ",'k','ks',";
            rowsSql += TestServer::quoted("L" + tag);
            rowsSql += ")";
            server_->exec(database_, rowsSql);
            const QString exportPath = dir_.filePath(QStringLiteral("results.xml"));
            const QByteArray oldExport = "old results " + QByteArray::fromStdString(tag);
            if (op == Op::Export) {
                QFile f(exportPath);
                QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(oldExport);
            }
            const QString importPath = dir_.filePath(QStringLiteral("ref.xml"));
            // The file's values differ from item to item, so that a row changed on the way
            // shows; tabs, quotes and a backslash go through every layer's escaping.
            const std::string namePrefix = "Молоко & \"кефир\"\t'x' \\ ";
            if (op == Op::Import) {
                QByteArray doc = "<base>";
                for (int i = 0; i < items; ++i) {
                    const QByteArray n = QByteArray::number(i);
                    doc += "<i shtr=\"new-" + QByteArray::fromStdString(tag) + "-" + n +
                           "\" sernum=\"s" + n +
                           "\" nomename=\"Молоко &amp; &quot;кефир&quot;&#9;'x' \\ " + n +
                           "\" nomename_s=\"ns" + QByteArray::number(i % 97) + "\"/>\n";
                }
                doc += "</base>";
                QFile f(importPath);
                QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                f.write(doc);
            }
            const std::string newestShown = "3";

            QProcess locker;
            if (d.kind == Kind::Lock)
                QVERIFY2(startLock(locker, op == Op::Import || op == Op::Lookup, d.lockMs),
                         tag.c_str());
            if (d.kind == Kind::ServerDown)
                server_->stop();
            const bool armed = d.kind != Kind::None && d.kind != Kind::Lock &&
                               d.kind != Kind::ServerDown && d.kind != Kind::KillServer &&
                               d.kind != Kind::StopServer;
            if (armed)
                proxy->arm(d.fault);

            // The operation runs beside, so that its time is measured and a wait without end
            // is seen; what it said is read once it has ended.
            std::string said, what = nameOf(op);
            RecordOutcome recorded = RecordOutcome::NotStored;
            Deletion deletion;
            ImportOutcome imported = ImportOutcome::Failed;
            std::optional<ReferenceMatch> found;
            ListHead head;
            bool threw = false;
            std::string error;
            std::string entryName = rowName;
            entryName += "c" + tag;
            std::atomic<bool> done{false};
            const auto opStart = Clock::now();
            std::thread work([&] {
                db::Connection c("MySQL50Connection2");
                station(c, op == Op::Import && !mayCreate ? rowsOnly_ : full_);
                db::Transaction t("SQLTransaction2", c);
                db::Query q("SQLQuery2", c, t);
                try {
                    switch (op) {
                    case Op::Enter:
                        recorded = recordEntry(q, {"1", entryName, "s", "ser", "4600000000017"},
                                               newestShown);
                        break;
                    case Op::Delete:
                        deletion = deleteEntry(q, "2");
                        break;
                    case Op::Clear:
                        deletion = clearEntries(q, newestShown);
                        break;
                    case Op::Import:
                        imported =
                            importReferenceFile(q, importPath.toStdString(), "UTF-8", nullptr);
                        break;
                    case Op::Export:
                        exportResultsFile(q, exportPath.toStdString(), "UTF-8");
                        break;
                    case Op::Lookup:
                        found = lookupCode(q, "L" + tag);
                        break;
                    case Op::List:
                        q.setSQL(db::sql::kList);
                        head = readListHead(q, 64);
                        break;
                    }
                } catch (const std::exception& e) {
                    threw = true;
                    error = e.what();
                }
                done = true;
            });
            const bool exchange = op == Op::Import || op == Op::Export;
            const auto deadline =
                opStart + std::chrono::milliseconds((exchange ? kExchangeBoundMs : kCycleBoundMs) +
                                                    d.settleMs + d.lockMs);
            bool secondArmed = false, serverHit = false, stopped = false, overBound = false;
            const pid_t pid = serverPid();
            while (!done) {
                const auto now = Clock::now();
                if (now >= deadline) {
                    overBound = true;
                    break;
                }
                const auto since = now - opStart;
                if ((d.kind == Kind::LookUp || d.kind == Kind::Restart) && !secondArmed &&
                    proxy->fired()) {
                    secondArmed = true;
                    if (d.kind == Kind::Restart) {
                        server_->stop();
                        server_->start();
                    } else {
                        proxy->arm(d.second);
                    }
                    proxy->thaw();
                }
                if ((d.kind == Kind::KillServer || d.kind == Kind::StopServer) && !serverHit &&
                    since >= std::chrono::milliseconds(d.serverAtMs) && pid > 0) {
                    serverHit = true;
                    stopped = d.kind == Kind::StopServer;
                    ::kill(pid, d.kind == Kind::KillServer ? SIGKILL : SIGSTOP);
                }
                if (stopped && since >= std::chrono::milliseconds(d.serverAtMs + d.stopMs)) {
                    stopped = false;
                    ::kill(pid, SIGCONT);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opStart)
                    .count();
            // Whatever held the work lets go now; an operation past its bound then ends.
            const bool fired = !armed || proxy->fired() || secondArmed;
            proxy->disarm();
            proxy->resume();
            if (stopped)
                ::kill(pid, SIGCONT);
            work.join();
            if (d.kind == Kind::Lock)
                locker.waitForFinished(10000);
            std::this_thread::sleep_until(opStart + std::chrono::milliseconds(d.settleMs + 100));
            proxy->resume();
            proxy->closeOrphans();
            if (d.kind == Kind::KillServer || d.kind == Kind::ServerDown || d.kind == Kind::Restart)
                ensureServerUp();
            std::string holds;
            if (!settled())
                holds = "sessions linger; ";
            if (!fired && !overBound) {
                // The fault never came into play: this draw proves nothing.
                ++redrawn;
                if (verbose)
                    qInfo("operation %d: %s, %sfault %s never fired: drawn again", attempt,
                          nameOf(op), tables.text.c_str(), d.text.c_str());
                continue;
            }
            ++counted;

            bool ok = true, unsure = false;
            switch (op) {
            case Op::Enter: {
                const std::string n = server_
                                          ->value(database_, "select count(*) from base where "
                                                             "nomename=" +
                                                                 TestServer::quoted(entryName) +
                                                                 " and cnt=1 and nomename_s='s' "
                                                                 "and sernum='ser' and "
                                                                 "shtr='4600000000017'")
                                          .value_or("?");
                holds += n + " rows";
                switch (recorded) {
                case RecordOutcome::Stored:
                    said = "stored";
                    ok = n == "1";
                    break;
                case RecordOutcome::NotStored:
                    said = "not stored";
                    ok = n == "0";
                    break;
                case RecordOutcome::MaybeStored:
                    said = "may be stored";
                    ok = n == "0" || n == "1";
                    // A row there may be another station's; none there, the look-up could
                    // have told.
                    unsure = n == "0";
                    break;
                case RecordOutcome::QuantityOutOfRange:
                    said = "quantity out of range";
                    ok = false;
                    break;
                }
                break;
            }
            case Op::Delete:
            case Op::Clear: {
                const std::string left =
                    server_
                        ->value(database_, op == Op::Delete
                                               ? "select count(*) from base where id=2"
                                               : "select count(*) from base where id<=3")
                        .value_or("?");
                const std::string all = op == Op::Delete ? "1" : "3";
                holds += left + " of the rows it was about";
                if (threw) {
                    said = "failed";
                    // A table that cannot roll back may have lost some of its rows.
                    ok = left == all || (tables.resultsMyIsam && left != "0");
                } else if (deletion.outcome == DeleteOutcome::Deleted) {
                    said = "deleted";
                    ok = left == "0";
                } else {
                    said = "may have been deleted";
                    unsure = true;
                }
                break;
            }
            case Op::Import: {
                what += std::string(", ") + (mayCreate ? "swap" : "delete") + ", " +
                        (localInfile ? "LOAD DATA" : "INSERTs") + ", " + std::to_string(items) +
                        " items";
                const std::string like = TestServer::quoted("new-" + tag + "-%");
                const std::string index = "cast(substring_index(shtr, '-', -1) as signed)";
                // Old rows left, rows of the file value for value, all rows, and one step
                // between each row's id and its place in the file.
                std::string stateSql = "select coalesce(sum(shtr = ";
                stateSql += TestServer::quoted("L" + tag);
                stateSql += "), 0), coalesce(sum(shtr like " + like;
                stateSql += " and nomename = concat(" + TestServer::quoted(namePrefix);
                stateSql += ", " + index;
                stateSql += ") and sernum = concat('s', " + index;
                stateSql += ") and nomename_s = concat('ns', " + index;
                stateSql += " % 97)), 0), count(*), count(distinct id - " + index;
                stateSql += ") from shtr_base";
                const auto v = server_->query(database_, stateSql);
                std::string state = "?";
                if (v.size() == 1 && v[0].size() == 4)
                    state = v[0][0].value_or("?") + " " + v[0][1].value_or("?") + " " +
                            v[0][2].value_or("?") + " " + v[0][3].value_or("?");
                const bool old = state == "1 0 1 1";
                // Every row the file's, value for value, numbered in the file's order.
                const bool fresh =
                    state == "0 " + std::to_string(items) + " " + std::to_string(items) + " 1";
                holds += old ? "the old rows" : fresh ? "the file's rows" : "rows " + state;
                switch (imported) {
                case ImportOutcome::Loaded:
                    said = "loaded";
                    ok = !threw && fresh;
                    break;
                case ImportOutcome::Failed:
                    said = "failed";
                    ok = old;
                    break;
                case ImportOutcome::Unknown:
                    said = "unknown";
                    unsure = true;
                    ok = old || fresh;
                    break;
                }
                break;
            }
            case Op::Export: {
                QFile f(exportPath);
                const QByteArray file = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                const std::string rows =
                    server_->value(database_, "select count(*) from base").value_or("?");
                const bool complete = file.startsWith("<?xml") && file.trimmed().endsWith(">") &&
                                      std::to_string(file.count("<base_shtr ")) == rows &&
                                      file.contains(QByteArray::fromStdString(rowName + "3"));
                said = threw ? "failed" : "exported";
                holds += file == oldExport ? "the old file"
                         : complete        ? "a complete file"
                                           : "a file of " + std::to_string(file.size()) + " bytes";
                ok = threw ? file == oldExport : complete;
                break;
            }
            case Op::Lookup:
                said = threw   ? "failed"
                       : found ? "item " + found->nomename.value_or("(none)")
                               : "no item";
                holds += "item Кефир " + tag;
                ok = threw || (found && found->nomename == "Кефир " + tag &&
                               found->sernum == "ks" && found->nomename_s == "k");
                break;
            case Op::List: {
                std::string ids;
                for (const ListRow& row : head.rows)
                    ids += std::to_string(row.id) + " ";
                said = threw ? "failed" : "rows " + ids + "of " + std::to_string(head.count);
                holds += "rows 3 2 1 of 3";
                ok = threw || (ids == "3 2 1 " && head.count == 3 && head.top == 3);
                break;
            }
            }
            if (threw && op != Op::Delete && op != Op::Clear && op != Op::Export &&
                op != Op::Lookup && op != Op::List)
                said += " (threw: " + error + ")";
            if (ok && unsure && couldHaveKnown(d.kind, d.lockMs, d.identityRead)) {
                ok = false;
                holds += "; the station could have told";
            }
            if (overBound) {
                ok = false;
                holds += "; the operation passed its bound (" + std::to_string(tookMs) + " ms)";
            }
            ++tally[std::string(nameOf(op)) + " " + (overBound ? "over its bound" : said)];
            ++tally[std::string("fault: ") + nameOf(d.kind)];
            if (!tables.text.empty())
                ++tally["tables: " + tables.text.substr(0, tables.text.size() - 2)];
            if (verbose)
                qInfo("operation %d: %s, %sfault %s: said \"%s\", the server holds %s (%lld ms)",
                      attempt, what.c_str(), tables.text.c_str(), d.text.c_str(), said.c_str(),
                      holds.c_str(), static_cast<long long>(tookMs));
            if (!ok) {
                ++failures;
                qWarning("FAILED operation %d: %s, %sfault %s: said \"%s\", the server holds %s",
                         attempt, what.c_str(), tables.text.c_str(), d.text.c_str(), said.c_str(),
                         holds.c_str());
            }
        }
        ensureServerUp();
        server_->exec({}, "SET GLOBAL local_infile = 1; SET GLOBAL sql_mode = DEFAULT");
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        qInfo("fault campaign: %d operations in %.1f s, %d failures, %d drawn again for a fault "
              "that never fired (seed %llu)",
              counted, seconds, failures, redrawn, static_cast<unsigned long long>(seed));
        for (const auto& [key, count] : tally)
            qInfo("  %-40s %d", key.c_str(), count);
        QCOMPARE(counted, operations);
        QCOMPARE(failures, 0);
    }
};

QTEST_GUILESS_MAIN(FaultCampaign)

#include "fault_campaign.moc"
