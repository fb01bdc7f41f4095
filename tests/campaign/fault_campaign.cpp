// A randomized fault campaign: "Enter" and the reference import (every path: the table swap
// and the delete in one transaction, LOAD DATA and the INSERT fallback) run many times through
// the fault proxy, each with one fault drawn at random at a random statement or byte. After each
// operation, once the fault's effects have settled, what the station said must agree with what
// the server holds; and "may have been stored" / "unknown" counts as a failure where the fault
// left the server reachable throughout (a delay, a lock or a freeze shorter than the bounds).
//
//   TOVRIN_CAMPAIGN_SEED=<n>        replays a run (the seed is printed at the start)
//   TOVRIN_CAMPAIGN_OPERATIONS=<n>  how many operations (default 200; QTEST_FUNCTION_TIMEOUT
//                                   in milliseconds must cover about 0.6 s each)
//
// The campaign runs on a server of its own (it switches local_infile for the whole server) with
// bounds of 1 s instead of the station's 30 s, so that a fault "longer than the bounds" costs
// about a second.
#include "db/connection.h"
#include "exchange/import.h"
#include "station/operations.h"
#include "tests/helpers/fault_server.h"
#include "tests/helpers/test_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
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

enum class Kind {
    None,
    Delay,       // the statement (or the bytes from one on) held in transit
    Lock,        // another session holds the table for a while
    ShortFreeze, // nothing moves, shorter than the bounds
    LongFreeze,  // nothing moves, longer than the bounds
    CutClient,   // the client's side cut, the server's session lives on
    CutBoth,     // both sides cut as the answer starts
    CutServer,   // the server's side cut after the statement
    Error,       // the answer replaced by a forged error packet
};

const char* nameOf(Kind k) {
    switch (k) {
    case Kind::None:
        return "none";
    case Kind::Delay:
        return "delay";
    case Kind::Lock:
        return "lock";
    case Kind::ShortFreeze:
        return "short freeze";
    case Kind::LongFreeze:
        return "long freeze";
    case Kind::CutClient:
        return "client cut";
    case Kind::CutBoth:
        return "cut at the answer";
    case Kind::CutServer:
        return "server cut";
    case Kind::Error:
        return "forged error";
    }
    return "?";
}

// Where the station could have known: the server reachable throughout and no bound of the
// station's passed. A lock held longer than the read bound makes the station's own wait give
// up, like a freeze longer than the bounds: the row it then finds may be another station's.
bool couldHaveKnown(Kind k, int lockMs) {
    return k == Kind::None || k == Kind::Delay || k == Kind::ShortFreeze ||
           (k == Kind::Lock && lockMs < kBoundMs);
}

class Random {
public:
    explicit Random(std::uint64_t seed) : g_(seed) {}
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
    long long between64(long long lo, long long hi) {
        return std::uniform_int_distribution<long long>(lo, hi)(g_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(g_); }

private:
    std::mt19937_64 g_;
};

struct Drawn {
    Kind kind = Kind::None;
    FaultServer::Fault fault;
    int lockMs = 0;
    int settleMs = 0; // how long the fault may still act after the operation returned
    std::string text;
};

Drawn draw(Random& r, int statements, long long bytes) {
    Drawn d;
    d.kind = static_cast<Kind>(r.between(0, 8));
    FaultServer::Fault& f = d.fault;
    // Where it fires: a statement, or a byte of what the client sends.
    const bool atByte = d.kind != Kind::Error && d.kind != Kind::CutBoth && r.chance(0.3);
    if (atByte)
        f.afterBytes = r.between64(0, bytes);
    else
        f.skip = r.between(0, statements - 1);
    std::string where =
        atByte ? "byte " + std::to_string(f.afterBytes) : "statement " + std::to_string(f.skip);
    switch (d.kind) {
    case Kind::None:
    case Kind::Lock:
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
        // for a statement that never reached the server (a server never refuses what it did).
        static const unsigned unknown[] = {1180, 1927, 1053, 2013};
        static const unsigned refusals[] = {1205, 1213, 1062};
        if (r.chance(0.7)) {
            f.errorCode = unknown[r.between(0, 3)];
            f.forward = r.chance(0.6);
        } else {
            f.errorCode = refusals[r.between(0, 2)];
            f.forward = false;
        }
        f.closeAfterError = r.chance(0.5);
        where += ", code " + std::to_string(f.errorCode) + (f.forward ? ", carried out" : "") +
                 (f.closeAfterError ? ", closed" : "");
        break;
    }
    }
    if (d.kind == Kind::Lock) {
        d.lockMs = r.between(200, 1500);
        d.settleMs = d.lockMs;
        where = std::to_string(d.lockMs) + " ms";
    }
    d.text = std::string(nameOf(d.kind)) + (where.empty() ? "" : " (" + where + ")");
    return d;
}

} // namespace

class FaultCampaign : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server_;
    std::string database_;
    std::pair<std::string, std::string> full_, rowsOnly_;
    QTemporaryDir dir_;

    // Starts another session that holds shtr_base (for an import) or base's rows (for "Enter")
    // for `ms`; false if it did not take the lock within 3 s.
    bool startLock(QProcess& p, bool import, int ms) {
        return import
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

        auto proxy = FaultServer::proxy(server_->host(), server_->port());
        PortOverride port(proxy->port());
        std::map<std::string, int> tally;
        int failures = 0;
        const auto started = Clock::now();

        for (int op = 0; op < operations; ++op) {
            if (op > 0 && op % 500 == 0)
                qInfo("  %d operations, %d failures so far", op, failures);
            const bool import = r.chance(0.5);
            const bool mayCreate = r.chance(0.5);
            const bool localInfile = r.chance(0.5);
            const int items = r.chance(0.7) ? r.between(1, 20) : r.between(2000, 20000);
            const Drawn d = import ? draw(r, 14, 120LL * items + 3000) : draw(r, 3, 700);
            const std::string tag = std::to_string(seed % 100000) + "-" + std::to_string(op);

            std::string what, said, holds;
            bool ok = true;
            bool unsure = false;
            QProcess locker;
            const auto opStart = Clock::now();
            // Once the operation has answered: lets the fault's effects end before the server's
            // state is read.
            const auto settle = [&] {
                proxy->disarm();
                if (d.kind == Kind::Lock)
                    locker.waitForFinished(10000);
                std::this_thread::sleep_until(opStart +
                                              std::chrono::milliseconds(d.settleMs + 100));
                proxy->resume();
                proxy->closeOrphans();
                if (!settled())
                    holds = "sessions linger; ";
            };
            if (!import) {
                what = "Enter";
                const std::string newest =
                    server_->value(database_, "select coalesce(max(id), 0) from base").value_or("");
                if (d.kind == Kind::Lock)
                    QVERIFY2(startLock(locker, false, d.lockMs), tag.c_str());
                else if (d.kind != Kind::None)
                    proxy->arm(d.fault);
                db::Connection c("MySQL50Connection2");
                station(c, full_);
                db::Transaction t("SQLTransaction2", c);
                db::Query q("SQLQuery2", c, t);
                const std::string name = "c" + tag;
                const RecordOutcome got =
                    recordEntry(q, {"1", name, "s", "ser", "4600000000017"}, newest);
                settle();
                const std::string n =
                    server_
                        ->value(database_, "select count(*) from base where nomename=" +
                                               TestServer::quoted(name))
                        .value_or("?");
                holds += n + " rows";
                switch (got) {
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
                    unsure = true;
                    ok = n == "0" || n == "1";
                    break;
                case RecordOutcome::QuantityOutOfRange:
                    said = "quantity out of range";
                    ok = false;
                    break;
                }
            } else {
                what = std::string("import, ") + (mayCreate ? "swap" : "delete") + ", " +
                       (localInfile ? "LOAD DATA" : "INSERTs") + ", " + std::to_string(items) +
                       " items";
                std::string seedSql = "SET GLOBAL local_infile = ";
                seedSql += localInfile ? "1" : "0";
                seedSql += "; delete from shtr_base; insert into shtr_base values ";
                for (int i = 1; i <= 3; ++i) {
                    seedSql += i > 1 ? ",(null,'o','o','o','old-" : "(null,'o','o','o','old-";
                    seedSql += tag;
                    seedSql += "-" + std::to_string(i) + "')";
                }
                server_->exec(database_, seedSql);
                QByteArray doc = "<base>";
                for (int i = 0; i < items; ++i)
                    doc += "<i shtr=\"new-" + QByteArray::fromStdString(tag) + "-" +
                           QByteArray::number(i) +
                           "\" sernum=\"s\" nomename=\"Молоко &amp; кефир\" nomename_s=\"ns\"/>\n";
                doc += "</base>";
                const QString path = dir_.filePath(QStringLiteral("ref.xml"));
                {
                    QFile f(path);
                    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                    f.write(doc);
                }
                if (d.kind == Kind::Lock)
                    QVERIFY2(startLock(locker, true, d.lockMs), tag.c_str());
                else if (d.kind != Kind::None)
                    proxy->arm(d.fault);
                db::Connection c("MySQL50Connection2");
                station(c, mayCreate ? full_ : rowsOnly_);
                db::Transaction t("SQLTransaction2", c);
                db::Query q("SQLQuery2", c, t);
                const ImportOutcome got =
                    importReferenceFile(q, path.toStdString(), "UTF-8", nullptr);
                settle();
                std::string stateSql = "select coalesce(sum(shtr like 'old-";
                stateSql += tag;
                stateSql += "-%'), 0), coalesce(sum(shtr like 'new-";
                stateSql += tag;
                stateSql += "-%'), 0), count(*) from shtr_base";
                const auto v = server_->query(database_, stateSql);
                const std::string state = v.size() == 1 ? v[0][0].value_or("?") + " " +
                                                              v[0][1].value_or("?") + " " +
                                                              v[0][2].value_or("?")
                                                        : "?";
                const bool old = state == "3 0 3";
                const bool fresh =
                    state == "0 " + std::to_string(items) + " " + std::to_string(items);
                holds += old ? "the old rows" : fresh ? "the file's rows" : "rows " + state;
                switch (got) {
                case ImportOutcome::Loaded:
                    said = "loaded";
                    ok = fresh;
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
            }
            if (ok && unsure && couldHaveKnown(d.kind, d.lockMs)) {
                ok = false;
                holds += "; the station could have known";
            }
            ++tally[(import ? "import " : "Enter ") + said];
            ++tally[std::string("fault: ") + nameOf(d.kind)];
            if (!ok) {
                ++failures;
                qWarning("FAILED operation %d: %s, fault %s: said \"%s\", the server holds %s", op,
                         what.c_str(), d.text.c_str(), said.c_str(), holds.c_str());
            }
        }
        server_->exec({}, "SET GLOBAL local_infile = 1");
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        qInfo("fault campaign: %d operations in %.1f s, %d failures (seed %llu)", operations,
              seconds, failures, static_cast<unsigned long long>(seed));
        for (const auto& [key, count] : tally)
            qInfo("  %-28s %d", key.c_str(), count);
        QCOMPARE(failures, 0);
    }
};

QTEST_GUILESS_MAIN(FaultCampaign)

#include "fault_campaign.moc"
