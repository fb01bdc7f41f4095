// The station on a three-node Galera cluster behind HAProxy (scripts/cluster, started by the
// CTest fixture "cluster"): stations recording through the proxy while the node it sends them
// to is killed, frozen (also just past the suspect timeout) or cut off, and where they go when
// it returns; stations on two nodes at once; reference imports through the proxy with and
// without a node killed on the way (also at the table swap), two imports at once on two nodes,
// tovrin-exchange runs beside a station's import, and every node killed at once. The stations
// reach the nodes over TLS, checking the node's certificate against the cluster's authority.
//
// Every station is a process of its own (this program started again in a station mode), as
// on a site: the client library reads the port it connects to (MYSQL_TCP_PORT) once, and a
// station names no port. The nodes are looked at as root through their sockets, never through
// the station's data layer.
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/statements.h"
#include "db/tls.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "station/operations.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/test_text.h"
#include "ui/exchange_actions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tovrin::test::fail;
using tovrin::test::qs;
using Clock = std::chrono::steady_clock;
constexpr int kNodes = 3;
const char* const kLoaded = "База штрихкодов загружена!";
const char* const kFailed = "Базу штрихкодов загрузить не удалось!";
const std::string kCodePage = "CP1251";

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs a program to its end and returns its standard output; throws on a failure.
QByteArray run(const QString& program, const QStringList& args, int timeoutMs,
               const std::string& what) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(30'000))
        fail(what + ": cannot start " + program.toStdString());
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5'000);
        fail(what + ": no end within " + std::to_string(timeoutMs / 1000) + " s");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        fail(what + " failed (exit " + std::to_string(p.exitCode()) +
             "): " + p.readAllStandardError().toStdString());
    return p.readAllStandardOutput();
}

// CRC-32 (IEEE), the one the server's CRC32() computes.
std::uint32_t crc32(const std::string& s) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : s)
        c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// A reference set: `count` items whose names carry `tag`. Written as a reference file; what
// the table must hold afterwards is summed up as count, distinct codes and a checksum.
struct ReferenceSet {
    std::string tag;
    int count = 0;

    std::string shtr(int i) const { return tag + "-" + std::to_string(1000000000 + i); }
    std::string nomename(int i) const { return tag + " item " + std::to_string(i); }
    std::string nomename_s(int i) const { return tag + std::to_string(i % 97); }
    std::string sernum(int i) const { return std::to_string(i % 10007); }

    void write(const QString& path) const {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            fail("cannot write " + path.toStdString());
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<base>\n";
        for (int i = 0; i < count; ++i) {
            out += "<item shtr=\"" + shtr(i) + "\" sernum=\"" + sernum(i) + "\" nomename=\"" +
                   nomename(i) + "\" nomename_s=\"" + nomename_s(i) + "\"/>\n";
            if (out.size() > (1 << 20)) {
                f.write(out.data(), qint64(out.size()));
                out.clear();
            }
        }
        out += "</base>\n";
        if (f.write(out.data(), qint64(out.size())) != qint64(out.size()))
            fail("cannot write " + path.toStdString());
    }

    // COUNT(*), COUNT(DISTINCT shtr), rows of this set, SUM(CRC32(...)) as the table
    // summary below gives them.
    std::string summary() const {
        std::uint64_t sum = 0;
        for (int i = 0; i < count; ++i)
            sum += crc32(nomename(i) + "|" + nomename_s(i) + "|" + sernum(i) + "|" + shtr(i));
        const std::string n = std::to_string(count);
        return n + "\t" + n + "\t" + n + "\t" + std::to_string(sum);
    }
    std::string summaryQuery() const {
        return "SELECT COUNT(*), COUNT(DISTINCT shtr), COALESCE(SUM(shtr LIKE '" + tag +
               "-%'),0), COALESCE(SUM(CRC32(CONCAT_WS('|',nomename,nomename_s,sernum,shtr))),0) "
               "FROM shtr_base";
    }
};

// --- station modes: this program started again as one station ------------------------------

struct Station : tovrin::db::OwnConnection {
    Station(const std::string& user, const std::string& password, const std::string& database)
        : OwnConnection(2, {"127.0.0.1", database, user, password}) {
        // As the window keeps its work connection open from one "Enter" to the next.
        connection.KeepOpen = true;
    }
};

// --writer ID USER PASSWORD DATABASE STOPFILE: records entries with the station's own "Enter"
// operation, one after another, until STOPFILE exists; prints one line per entry: "<outcome>
// <shtr> <ms>", the outcome S (stored), N (not stored) or M (may be stored).
int writerMain(const QStringList& a) {
    const int id = a[0].toInt();
    Station s(a[1].toStdString(), a[2].toStdString(), a[3].toStdString());
    const QString stop = a[4];
    const auto end = Clock::now() + std::chrono::seconds(240);
    for (int seq = 0; !QFile::exists(stop) && Clock::now() < end; ++seq) {
        char shtr[21];
        std::snprintf(shtr, sizeof shtr, "%d%012d", id, seq);
        const tovrin::EntryFields fields{"1", "writer " + std::to_string(id),
                                         "w" + std::to_string(id), std::to_string(seq), shtr};
        const tovrin::RecordOutcome outcome = tovrin::recordEntry(s.query, fields);
        const char* kind = outcome == tovrin::RecordOutcome::Stored      ? "S"
                           : outcome == tovrin::RecordOutcome::NotStored ? "N"
                                                                         : "M";
        std::printf("%s %s %lld %u\n", kind, shtr, static_cast<long long>(nowMs()),
                    s.connection.lastErrorNumber());
        std::fflush(stdout);
        // An operator needs a moment per entry; five stations still keep the node busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(*kind == 'S' ? 10 : 100));
    }
    return 0;
}

// --import USER PASSWORD DATABASE FILE: the station's reference import; prints the boxes.
int importMain(const QStringList& a) {
    Station s(a[0].toStdString(), a[1].toStdString(), a[2].toStdString());
    tovrin::test::BoxRecorder boxes;
    tovrin::BaseShFile = a[3].toStdString();
    const auto began = Clock::now();
    tovrin::ReadShtrFromXML(s.query, kCodePage);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    for (const std::string& t : boxes.texts())
        std::printf("BOX %s\n", t.c_str());
    std::printf("MS %lld\n", static_cast<long long>(ms));
    return 0;
}

// --- the cluster, seen from outside -------------------------------------------------------

class Cluster {
public:
    Cluster() {
        dir_ = env("TOVRIN_CLUSTER_DIR");
        if (dir_.empty())
            fail("TOVRIN_CLUSTER_DIR is not set: run through ctest (fixture cluster)");
        QFile f(qs(dir_ + "/cluster.env"));
        if (!f.open(QIODevice::ReadOnly))
            fail("cannot read " + dir_ + "/cluster.env (is the cluster fixture running?)");
        for (const QByteArray& line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                values_[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
        }
        for (const char* name : {"mariadb", "mysql"}) {
            client_ = QStandardPaths::findExecutable(QString::fromLatin1(name));
            if (!client_.isEmpty())
                break;
        }
        if (client_.isEmpty())
            fail("the mariadb client is not installed");
    }

    std::string value(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end())
            fail(dir_ + "/cluster.env lacks " + key);
        return it->second;
    }
    std::string proxyPort() const { return value("MYSQL_TCP_PORT"); }
    // The second proxy, checking the nodes on its own (as HAProxy on each station would).
    std::string secondProxyPort() const { return value("PROXY2_PORT"); }
    std::string nodePort(int n) const { return value("NODE" + std::to_string(n) + "_PORT"); }
    std::string user() const { return value("TOVRIN_TEST_USER"); }
    // The authority that signed the nodes' certificates.
    std::string tlsCa() const { return value("TLS_CA"); }
    std::string password() const { return value("TOVRIN_TEST_PASSWORD"); }

    // Statements as root on node n, after the node has applied everything the cluster
    // committed before; the rows as tab-separated lines.
    std::vector<std::string> query(int n, const std::string& database, const std::string& sql,
                                   int timeoutMs = 120'000, bool syncWait = true) const {
        QStringList args{
            "--no-defaults",
            "--protocol=socket",
            qs("--socket=" + value("NODE" + std::to_string(n) + "_SOCKET")),
            "-uroot",
            "--connect-timeout=5",
            "--batch",
            "--skip-column-names",
            "-e",
            qs(std::string("SET SESSION wsrep_sync_wait=") + (syncWait ? "1" : "0") + "; " + sql)};
        if (!database.empty())
            args.insert(args.size() - 2, qs("--database=" + database));
        const QByteArray out =
            run(client_, args, timeoutMs, "node " + std::to_string(n) + ": " + sql);
        std::vector<std::string> lines;
        for (const QByteArray& l : out.split('\n'))
            if (!l.isEmpty())
                lines.push_back(l.toStdString());
        return lines;
    }
    std::string one(int n, const std::string& database, const std::string& sql) const {
        auto rows = query(n, database, sql);
        if (rows.size() != 1)
            fail("expected one row from: " + sql);
        return rows[0];
    }

    // The node a proxy sends a new connection to.
    int servingNode() const { return servingNode(proxyPort()); }
    int servingNode(const std::string& port) const {
        const QByteArray out =
            run(client_,
                {"--no-defaults", "--protocol=tcp", "--host=127.0.0.1", qs("--port=" + port),
                 qs("--user=" + user()), qs("--password=" + password()), "--connect-timeout=5",
                 qs("--ssl-ca=" + tlsCa()), "--ssl-verify-server-cert", "--batch",
                 "--skip-column-names", "-e", "SELECT @@wsrep_node_name"},
                30'000, "asking the proxy");
        const std::string name = out.trimmed().toStdString();
        if (name.size() != 5 || name.rfind("node", 0) != 0)
            fail("unexpected node name " + name);
        return name[4] - '0';
    }

    // Whether a login through the proxy without TLS gets in.
    bool plainLoginAccepted() const {
        QProcess p;
        p.start(client_,
                {"--no-defaults", "--protocol=tcp", "--host=127.0.0.1", qs("--port=" + proxyPort()),
                 qs("--user=" + user()), qs("--password=" + password()), "--skip-ssl",
                 "--connect-timeout=5", "-e", "SELECT 1"});
        if (!p.waitForFinished(30'000))
            fail("a plain login through the proxy does not end");
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    QByteArray script(const QStringList& args, int timeoutMs = 240'000) const {
        QByteArray out =
            run(QStringLiteral("bash"),
                QStringList{QStringLiteral(TOVRIN_CLUSTER_SCRIPT)} + args + QStringList{qs(dir_)},
                timeoutMs, "cluster " + args.join(' ').toStdString());
        std::fputs(out.constData(), stdout);
        std::fflush(stdout);
        return out;
    }
    // The script's commands that act on a node print when they took effect ("... at <ms>"):
    // the moment a failover is timed from.
    std::int64_t landed(const QStringList& args) const {
        const QByteArray out = script(args).trimmed();
        const qsizetype at = out.lastIndexOf(" at ");
        bool ok = false;
        const std::int64_t ms = at < 0 ? 0 : out.mid(at + 4).toLongLong(&ok);
        if (!ok)
            fail("cluster " + args.join(' ').toStdString() + " told no time: " + out.toStdString());
        return ms;
    }
    std::int64_t kill(int n) const { return landed({"kill", QString::number(n)}); }
    std::int64_t killAll() const { return landed({"kill", "all"}); }
    static constexpr const char* kProxySockets[] = {"/haproxy.sock", "/haproxy-2.sock"};
    // A command on a proxy's admin socket, and its answer.
    QByteArray proxyCommand(const char* socket, const char* command) const {
        const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
        if (socat.isEmpty())
            fail("socat is not installed");
        QProcess p;
        p.start(socat, {QStringLiteral("stdio"), qs("unix-connect:" + dir_ + socket)});
        if (!p.waitForStarted(30'000))
            fail("cannot start socat");
        p.write(QByteArray(command) + '\n');
        p.closeWriteChannel();
        if (!p.waitForFinished(30'000) || p.exitCode() != 0)
            fail(std::string("cannot ask ") + socket + ": " + command);
        return p.readAllStandardOutput();
    }
    // Empties both proxies' stick tables (their admin sockets): each sends the next
    // connection to its first healthy node again, as after its start. A proxy keeps the
    // stations where they went at the last failure, which need not be where the other went.
    void unstick() const {
        for (const char* name : kProxySockets)
            proxyCommand(name, "clear table tovrin");
    }
    // Whether both proxies count every node in service (not only as a backup): a node Synced
    // again is taken back by each proxy only after its own 40 passed checks, which the two
    // proxies start at different moments.
    bool proxiesServeEveryNode() const {
        for (const char* name : kProxySockets) {
            // Lines "be_id be_name srv_id srv_name srv_addr srv_op_state ...", state 2 running.
            int running = 0;
            for (const QByteArray& line :
                 proxyCommand(name, "show servers state tovrin").split('\n')) {
                const QList<QByteArray> f = line.simplified().split(' ');
                if (f.size() > 5 && f[3].startsWith("node") && !f[3].endsWith("-all-down") &&
                    f[5] == "2")
                    ++running;
            }
            if (running < kNodes)
                return false;
        }
        return true;
    }
    std::int64_t freeze(int n) const { return landed({"freeze", QString::number(n)}); }
    std::int64_t thaw(int n) const { return landed({"thaw", QString::number(n)}); }
    std::int64_t partition(int n) const { return landed({"partition", QString::number(n)}); }
    std::int64_t heal() const { return landed({"heal"}); }
    void restart(int n) const { script({"restart", QString::number(n)}); }
    void start() const { script({"start"}, 600'000); }

    // How long the proxy may take to cut the connections of a node that has begun to fail its
    // checks: `fall` failed checks in a row, `fastinter` apart, each of them allowed the check
    // timeout (the node answers, but slowly, while it leaves the primary component).
    double proxyTakeOutSeconds() const {
        QFile f(qs(dir_ + "/haproxy.cfg"));
        if (!f.open(QIODevice::ReadOnly))
            fail("cannot read " + dir_ + "/haproxy.cfg");
        const std::string cfg = f.readAll().toStdString();
        auto after = [&](const std::string& key) {
            const std::size_t at = cfg.find(key);
            if (at == std::string::npos)
                fail(dir_ + "/haproxy.cfg sets no " + key);
            return std::stod(cfg.substr(at + key.size()));
        };
        return after(" fall ") * (after(" fastinter ") / 1000 + after("timeout check "));
    }

    // A provider option of node n in seconds (evs.suspect_timeout = PT5S and the like).
    double providerSeconds(int n, const std::string& option) const {
        const std::string all = one(n, "", "SELECT @@wsrep_provider_options");
        const std::size_t at = all.find(option + " = PT");
        if (at == std::string::npos)
            fail("node " + std::to_string(n) + " shows no " + option);
        const std::size_t from = at + option.size() + 5;
        const std::size_t to = all.find('S', from);
        return std::stod(all.substr(from, to - from));
    }
    bool running(int n) const {
        return !query(n, "", "SELECT 1", 20'000).empty(); // throws when down
    }
    std::string state(int n) const {
        try {
            auto rows = query(n, "",
                              "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                              "WHERE VARIABLE_NAME='WSREP_LOCAL_STATE_COMMENT'",
                              20'000, false);
            return rows.empty() ? "" : rows[0];
        } catch (const std::exception&) {
            return "down";
        }
    }

    // Whether node n is Synced in the same view as node other. A node resumed after a freeze
    // or a partition reports Synced in its old view until it notices that it was evicted.
    bool inViewOf(int n, int other) const {
        const std::string sql = "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                "WHERE VARIABLE_NAME IN ('WSREP_LOCAL_STATE_COMMENT',"
                                "'WSREP_CLUSTER_CONF_ID') ORDER BY VARIABLE_NAME";
        try {
            const auto mine = query(n, "", sql, 20'000, false);
            const auto theirs = query(other, "", sql, 20'000, false);
            return mine.size() == 2 && mine[1] == "Synced" && mine == theirs;
        } catch (const std::exception&) {
            return false;
        }
    }

    // A database of its own with the station's two tables, created on the serving node.
    std::string freshDatabase(const std::string& prefix) const {
        static int counter = 0;
        std::string name = prefix + std::to_string(getpid()) + "_" + std::to_string(++counter);
        query(servingNode(), "",
              "CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8; USE `" + name + "`; " +
                  tovrin::db::sql::kCreateReferenceTable + " " +
                  tovrin::db::sql::kCreateResultsTable);
        return name;
    }

    // A station process in one of the modes above, connecting to `port`.
    std::unique_ptr<QProcess> station(const QStringList& args, const std::string& port) const {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("MYSQL_TCP_PORT", qs(port));
        e.insert("TOVRIN_CLUSTER_TLS_CA", qs(tlsCa()));
        p->setProcessEnvironment(e);
        p->start(QCoreApplication::applicationFilePath(), args);
        if (!p->waitForStarted(30'000))
            fail("cannot start a station process");
        return p;
    }

private:
    std::string dir_;
    std::map<std::string, std::string> values_;
    QString client_;
};

struct ImportResult {
    std::vector<std::string> boxes;
    long long ms = -1;
};

ImportResult finishImport(QProcess& p, int timeoutMs) {
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5'000);
        fail("an import did not end within " + std::to_string(timeoutMs / 1000) + " s");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        fail("the import process failed: " + p.readAllStandardError().toStdString());
    ImportResult r;
    for (const QByteArray& l : p.readAllStandardOutput().split('\n')) {
        if (l.startsWith("BOX "))
            r.boxes.push_back(l.mid(4).toStdString());
        else if (l.startsWith("MS "))
            r.ms = l.mid(3).toLongLong();
    }
    return r;
}

int importItems() {
    const std::string v = env("TOVRIN_CLUSTER_IMPORT_ITEMS");
    return v.empty() ? 1'000'000 : std::stoi(v);
}

} // namespace

class ClusterTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Cluster> cluster_;
    QTemporaryDir files_;

    // Waits until every node runs and is Synced (a test that failed half-way may have left
    // one down).
    void allNodesUp() {
        for (int n = 1; n <= kNodes; ++n)
            if (cluster_->state(n) == "down")
                cluster_->restart(n);
        const auto end = Clock::now() + std::chrono::seconds(120);
        for (int n = 1; n <= kNodes; ++n)
            while (cluster_->state(n) != "Synced") {
                if (Clock::now() > end)
                    fail("node " + std::to_string(n) + " is not Synced");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
    }

    std::unique_ptr<QProcess> startImport(const std::string& database, const QString& file,
                                          const std::string& port) {
        return cluster_->station(
            {"--import", qs(cluster_->user()), qs(cluster_->password()), qs(database), file}, port);
    }

    // Five stations recording through the proxies (three on the first, two on the second),
    // each with the station's own "Enter", into a database of their own; what each was told,
    // entry by entry.
    class Writers {
    public:
        // By default three stations on the first proxy and two on the second; `ports` puts
        // the odd ones on its first port, the even ones on its second.
        Writers(const Cluster& cluster, QString stop,
                std::pair<std::string, std::string> ports = {})
            : cluster_(cluster), stop_(std::move(stop)) {
            if (ports.first.empty())
                ports = {cluster.proxyPort(), cluster.secondProxyPort()};
            db_ = cluster.freshDatabase("cluster_w_");
            QFile::remove(stop_);
            for (int id = 1; id <= 5; ++id)
                writers_.push_back(
                    cluster.station({"--writer", QString::number(id), qs(cluster.user()),
                                     qs(cluster.password()), qs(db_), stop_},
                                    id % 2 ? ports.first : ports.second));
            out_.resize(writers_.size());
        }
        ~Writers() { stop(); }
        Writers(const Writers&) = delete;
        Writers& operator=(const Writers&) = delete;

        const std::string& database() const { return db_; }

        void stop() {
            if (stopped_)
                return;
            stopped_ = true;
            QFile f(stop_);
            f.open(QIODevice::WriteOnly);
            f.close();
            for (auto& w : writers_) {
                if (!w->waitForFinished(60'000))
                    w->kill();
                w->waitForFinished(5'000);
            }
            drain();
        }

        // Until every station stored `entries` entries after `after` (ms since the epoch).
        bool waitEach(int entries, std::int64_t after, std::chrono::seconds limit) {
            const auto end = Clock::now() + limit;
            while (Clock::now() < end) {
                QTest::qWait(100);
                drain();
                bool all = true;
                for (const auto& lines : entries_) {
                    int n = 0;
                    for (const Entry& e : lines)
                        n += e.kind == 'S' && e.ms > after;
                    all = all && n >= entries;
                }
                if (all)
                    return true;
            }
            return false;
        }
        // Records on for a while, whatever happens.
        // Records on for a while, whatever happens; returns at its end, not a step later.
        void keepOn(std::chrono::milliseconds span) {
            const auto end = Clock::now() + span;
            for (auto now = Clock::now(); now < end; now = Clock::now()) {
                QTest::qWait(int(std::min<std::int64_t>(
                    100,
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1)));
                drain();
            }
        }

        struct Entry {
            char kind; // S stored, N not stored ("Not connected!"), M may be stored
            std::string shtr;
            std::int64_t ms;
            std::string error;
        };
        const std::vector<std::vector<Entry>>& entries() {
            drain();
            return entries_;
        }

        // How many entries were answered with one of these errors (a lost answer, a
        // refusal): two nodes taking writes at once must never collide.
        int entriesWithError(std::initializer_list<const char*> numbers) {
            int n = 0;
            for (const auto& lines : entries())
                for (const Entry& e : lines)
                    for (const char* number : numbers)
                        n += e.kind != 'S' && e.error == number;
            return n;
        }

        // The longest wait of any station for its next stored entry, counted from `from`
        // (the first stored entry after it) and between stored entries up to `to`.
        std::int64_t firstStoredAfter(std::int64_t from) {
            std::int64_t worst = 0;
            std::size_t who = 0;
            const auto& all = entries();
            for (std::size_t i = 0; i < all.size(); ++i) {
                std::int64_t first = 0;
                for (const Entry& e : all[i])
                    if (e.kind == 'S' && e.ms > from) {
                        first = e.ms;
                        break;
                    }
                if (first == 0)
                    fail("a station stored nothing after " + std::to_string(from));
                if (first - from > worst) {
                    worst = first - from;
                    who = i;
                }
            }
            // What the station that waited longest was told meanwhile, for the log.
            for (const Entry& e : all[who])
                if (e.ms > from && e.ms <= from + worst)
                    std::printf("station %zu: %c %s +%lld ms error %s\n", who + 1, e.kind,
                                e.shtr.c_str(), static_cast<long long>(e.ms - from),
                                e.error.c_str());
            return worst;
        }
        std::int64_t longestPause(std::int64_t from, std::int64_t to) {
            std::int64_t worst = 0;
            for (const auto& lines : entries()) {
                std::int64_t last = 0;
                for (const Entry& e : lines) {
                    if (e.kind != 'S')
                        continue;
                    if (last != 0 && e.ms > from && last < to)
                        worst = std::max(worst, e.ms - std::max(last, from));
                    last = e.ms;
                }
            }
            return worst;
        }

        // Every node holds each stored entry exactly once, none of those answered "not
        // stored", and no entry no station sent; prints what was answered. Returns what is
        // wrong, empty when nothing is.
        std::string checkEveryNode() {
            std::set<std::string> stored, maybe;
            std::map<std::string, std::string> notStored; // the entry: the error it got
            std::map<std::string, int> errors;
            std::string wrong;
            auto problem = [&](std::initializer_list<std::string_view> parts) {
                if (std::count(wrong.begin(), wrong.end(), '\n') >= 10)
                    return;
                for (std::string_view part : parts)
                    wrong += part;
                wrong += '\n';
            };
            for (const auto& lines : entries()) {
                for (const Entry& e : lines) {
                    if (e.kind == 'S') {
                        if (!stored.insert(e.shtr).second)
                            problem({"answered twice: ", e.shtr});
                        continue;
                    }
                    if (e.kind == 'N')
                        notStored[e.shtr] = e.error;
                    else
                        maybe.insert(e.shtr);
                    ++errors[e.error];
                }
            }
            std::printf("writers: %zu entries stored, %zu not stored, %zu maybe stored\n",
                        stored.size(), notStored.size(), maybe.size());
            for (const auto& [number, n] : errors)
                std::printf("writers: error %s on %d entries\n", number.c_str(), n);
            std::vector<std::string> reference;
            for (int n = 1; n <= kNodes; ++n) {
                const auto rows = cluster_.query(n, db_, "SELECT shtr FROM base ORDER BY shtr");
                std::set<std::string> held;
                const std::string on = "on node " + std::to_string(n) + ": ";
                for (const std::string& shtr : rows) {
                    if (!held.insert(shtr).second)
                        problem({on, "duplicated: ", shtr});
                    if (auto it = notStored.find(shtr); it != notStored.end())
                        problem({on, "answered \"not stored\" (error ", it->second, "): ", shtr});
                    if (!stored.count(shtr) && !maybe.count(shtr) && !notStored.count(shtr))
                        problem({on, "sent by no station: ", shtr});
                }
                for (const std::string& shtr : stored)
                    if (!held.count(shtr))
                        problem({on, "lost: ", shtr});
                if (n == 1)
                    reference = rows;
                else if (rows != reference)
                    problem({on, "other rows than on node 1"});
            }
            int found = 0;
            for (const std::string& shtr : maybe)
                found += std::binary_search(reference.begin(), reference.end(), shtr);
            std::printf("writers: %d of the %zu entries that may be stored are stored\n", found,
                        maybe.size());
            return wrong;
        }

    private:
        void drain() {
            for (std::size_t i = 0; i < writers_.size(); ++i) {
                out_[i] += writers_[i]->readAllStandardOutput();
                const qsizetype end = out_[i].lastIndexOf('\n');
                if (end < 0)
                    continue;
                entries_.resize(writers_.size());
                for (const QByteArray& l : out_[i].left(end).split('\n')) {
                    const QList<QByteArray> f = l.split(' ');
                    if (f.size() < 3 || f[0].size() != 1)
                        continue;
                    entries_[i].push_back(Entry{f[0][0], f[1].toStdString(), f[2].toLongLong(),
                                                f.size() > 3 ? f[3].toStdString() : "?"});
                }
                out_[i].remove(0, end + 1);
            }
        }

        const Cluster& cluster_;
        QString stop_;
        std::string db_;
        std::vector<std::unique_ptr<QProcess>> writers_;
        std::vector<QByteArray> out_;
        std::vector<std::vector<Entry>> entries_{5};
        bool stopped_ = false;
    };

    // How long stations may wait for their next stored entry once the node serving them is
    // gone: the survivors evict a silent node after the suspect timeout, noticed at the next
    // inactivity check; installing the view without it may take a join round and one
    // retransmission; until then no commit goes through anywhere. (The proxy takes a frozen
    // node out sooner: two checks of at most 3 s.) Then the station's look for its entry in
    // flight and its next "Enter", given three seconds on a machine that runs other work beside
    // the cluster (a frozen node's stations waited 8.9 s once with a build running beside it).
    // Cut off instead, the node itself leaves the primary component after the same time; only
    // then its checks fail, and the proxy takes it out after its checks (partitionBoundMs).
    std::int64_t failoverBoundMs(int survivor) const {
        const double s = cluster_->providerSeconds(survivor, "evs.suspect_timeout") +
                         cluster_->providerSeconds(survivor, "evs.inactive_check_period") +
                         2 * cluster_->providerSeconds(survivor, "evs.join_retrans_period") + 3.0;
        return std::int64_t(s * 1000);
    }
    std::int64_t partitionBoundMs(int victim) const {
        return failoverBoundMs(victim) + std::int64_t(cluster_->proxyTakeOutSeconds() * 1000);
    }
    int anotherNode(int n) const { return n % kNodes + 1; }
    // The node both proxies send the stations to: each checks the nodes on its own, and both
    // saw the same failures.
    int servingNodeOfBoth() const {
        const int n = cluster_->servingNode();
        const int other = cluster_->servingNode(cluster_->secondProxyPort());
        if (other != n)
            fail("the proxies send stations to node " + std::to_string(n) + " and node " +
                 std::to_string(other));
        return n;
    }

    // Where each proxy sends a new connection now ("1 1": both to node 1).
    std::string whereTheProxiesSend() const {
        return std::to_string(cluster_->servingNode()) + " " +
               std::to_string(cluster_->servingNode(cluster_->secondProxyPort()));
    }

    // While the stations record on, until `untilMs` (ms since the epoch): the proxies send
    // every new connection where they sent it at the start, however the node that returned
    // fares meanwhile (its rise, the view changes of its rejoin). Empty when they do, else
    // where they went and when.
    std::string stationsStayPut(Writers& w, std::int64_t untilMs) const {
        const std::string where = whereTheProxiesSend();
        std::string moves;
        while (nowMs() < untilMs) {
            w.keepOn(std::chrono::milliseconds(500));
            const std::string now = whereTheProxiesSend();
            if (now != where && moves.size() < 400)
                moves.append("from ")
                    .append(where)
                    .append(" to ")
                    .append(now)
                    .append(" at ")
                    .append(std::to_string(nowMs()))
                    .append("; ");
        }
        std::printf("the proxies sent the stations to %s until %lld%s%s\n", where.c_str(),
                    static_cast<long long>(untilMs),
                    moves.empty() ? "" : ", moved: ", moves.c_str());
        return moves;
    }

    // A node lost for a while and then back (frozen, cut off), while five stations record:
    // they record again within the bound after the loss, no station waits longer than the
    // connect timeout after the return (the stations are not sent back to the node before it
    // is in the others' view and has passed the proxy's checks again: the proxy's rise time),
    // the stations stay on the node they went to, the node is Synced again, no two entries
    // collided (1062, 1213), and every stored entry stands once on every node.
    struct Outage {
        const char* name;     // of the printed line
        const char* lost;     // the loss, as the line names it
        const char* back;     // the return, as the line names it
        const char* noRecord; // the failure when the stations do not record after the loss
        std::int64_t heldMs;  // how long the node stays lost
        // Whether the stations record again while the node is still lost (the others evict
        // it first); false for a loss about as long as the suspect timeout, which the
        // return may end before the eviction.
        bool recordsWhileLost = true;
        // How long after the return the proxies must keep sending the stations where they
        // are (at least until the node is back in the others' view and 12 s more).
        std::int64_t stayMs = 0;
    };
    void loseAndReturn(const Outage& o, const std::function<std::int64_t(int)>& lose,
                       const std::function<std::int64_t(int)>& restore,
                       const std::function<std::int64_t(int)>& boundAfterLoss) {
        Writers w(*cluster_, files_.filePath("stop-writers"));
        QVERIFY2(w.waitEach(20, 0, std::chrono::seconds(60)), "the stations do not record");
        const int victim = servingNodeOfBoth();
        const std::int64_t lostAt = lose(victim);
        bool recorded = false;
        try {
            if (o.recordsWhileLost)
                recorded = w.waitEach(10, lostAt, std::chrono::seconds(30));
            w.keepOn(
                std::chrono::milliseconds(std::max<std::int64_t>(0, lostAt + o.heldMs - nowMs())));
        } catch (...) {
            restore(victim);
            throw;
        }
        const std::int64_t backAt = restore(victim);
        if (!o.recordsWhileLost)
            recorded = w.waitEach(10, lostAt, std::chrono::seconds(60));
        QVERIFY2(recorded, o.noRecord);
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!cluster_->inViewOf(victim, anotherNode(victim)) && Clock::now() < end)
            w.keepOn(std::chrono::milliseconds(250));
        const std::int64_t syncedAt = nowMs();
        const std::string moves =
            stationsStayPut(w, std::max(syncedAt + 12'000, backAt + o.stayMs));
        QVERIFY(w.waitEach(10, nowMs() - 1, std::chrono::seconds(30)));
        const std::int64_t until = nowMs();
        w.stop();

        const std::int64_t first = w.firstStoredAfter(lostAt);
        const std::int64_t second = w.longestPause(backAt, until);
        std::printf("%s: the longest wait after %s %lld ms; after %s %lld ms (the node Synced "
                    "again %lld ms after %s)\n",
                    o.name, o.lost, static_cast<long long>(first), o.back,
                    static_cast<long long>(second), static_cast<long long>(syncedAt - backAt),
                    o.back);
        const std::int64_t bound = boundAfterLoss(victim);
        QVERIFY2(first <= bound,
                 (std::to_string(first) + " ms > " + std::to_string(bound)).c_str());
        // A loss about as long as the suspect timeout may be ended by the return before the
        // eviction: the view change then comes with the return, under the loss's own bound.
        const std::int64_t connectBound = std::int64_t(tovrin::db::kConnectTimeout) * 1000;
        const std::int64_t secondBound =
            o.recordsWhileLost ? connectBound : std::max(connectBound, bound);
        QVERIFY2(second <= secondBound,
                 (std::to_string(second) + " ms > " + std::to_string(secondBound)).c_str());
        QVERIFY2(moves.empty(), moves.c_str());
        QCOMPARE(cluster_->state(victim), std::string("Synced"));
        QCOMPARE(w.entriesWithError({"1062", "1213"}), 0);
        const std::string wrong = w.checkEveryNode();
        QVERIFY2(wrong.empty(), wrong.c_str());
    }

    // An import of `newSet` over `oldSet` whose node `victim` was killed on the way, the
    // station's box `box`: every surviving node holds one whole set, the same, and what the
    // station said agrees with it; back in the cluster, the killed node holds it too, whole.
    void nodesAgreeWithTheStation(const std::string& db, int victim, const std::string& box,
                                  const ReferenceSet& oldSet, const ReferenceSet& newSet) {
        std::string survivors;
        for (int n = 1; n <= kNodes; ++n) {
            if (n == victim)
                continue;
            if (cluster_->one(n, db, oldSet.summaryQuery()) == oldSet.summary()) {
                survivors += "old ";
                continue;
            }
            QCOMPARE(cluster_->one(n, db, newSet.summaryQuery()), newSet.summary());
            survivors += "new ";
        }
        QVERIFY2(survivors == "old old " || survivors == "new new ", survivors.c_str());
        if (box == kLoaded)
            QCOMPARE(survivors, std::string("new new "));
        else if (box == kFailed)
            QCOMPARE(survivors, std::string("old old "));
        else
            QCOMPARE(box, std::string(tovrin::importMessage(tovrin::ImportOutcome::Unknown)));
        cluster_->restart(victim);
        const ReferenceSet& kept = survivors == "old old " ? oldSet : newSet;
        QCOMPARE(cluster_->one(victim, db, kept.summaryQuery()), kept.summary());
    }

    // Every node ended while `w` recorded: started again, the cluster is founded from the node
    // that holds the most, every node is Synced, and every acknowledged entry is on every node.
    void siteStartsAgainWithEveryEntry(Writers& w) {
        w.stop();
        cluster_->start();
        for (int n = 1; n <= kNodes; ++n)
            QCOMPARE(cluster_->state(n), std::string("Synced"));
        const std::string wrong = w.checkEveryNode();
        QVERIFY2(wrong.empty(), wrong.c_str());
    }

private slots:
    void initTestCase() {
        QVERIFY(files_.isValid());
        cluster_ = std::make_unique<Cluster>();
        allNodesUp();
        for (int n = 1; n <= kNodes; ++n)
            QCOMPARE(cluster_->one(n, "",
                                   "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                   "WHERE VARIABLE_NAME='WSREP_CLUSTER_SIZE'"),
                     std::string("3"));
        // The nodes' traffic is the one of the three-machine recipe: the group communication
        // and IST over TLS with the cluster's authority, the joiners' state transfer through
        // stunnel.
        for (int n = 1; n <= kNodes; ++n) {
            const std::string options = cluster_->one(n, "", "SELECT @@wsrep_provider_options");
            QVERIFY2(options.find("socket.ssl = YES") != std::string::npos, options.c_str());
            QVERIFY2(options.find("socket.ssl_ca = /") != std::string::npos, options.c_str());
        }
        // The stations' connections: TLS with the node's certificate, plain logins refused.
        for (int n = 1; n <= kNodes; ++n)
            QCOMPARE(cluster_->one(n, "", "SELECT @@have_ssl, @@require_secure_transport"),
                     std::string("YES\t1"));
        QVERIFY(!cluster_->plainLoginAccepted());
        for (int n = 2; n <= kNodes; ++n) {
            QFile log(qs(cluster_->value("NODE" + std::to_string(n) + "_DIR") + "/node.log"));
            QVERIFY(log.open(QIODevice::ReadOnly));
            QVERIFY2(log.readAll().contains("Using stunnel for SSL encryption"),
                     ("node " + std::to_string(n) + " took its copy without TLS").c_str());
        }
    }

    void init() {
        allNodesUp();
        // Until both proxies take every node back, they may send stations to different nodes.
        // Their rise is 40 checks a quarter of a second apart (10 s); 60 s is the margin of a
        // busy two-core machine.
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!cluster_->proxiesServeEveryNode()) {
            if (Clock::now() > end)
                fail("the proxies do not take every Synced node back");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        cluster_->unstick();
    }

    // Five stations record through the proxy; the node it sends them to is killed in the
    // middle, and started again while they keep recording.
    void writersSurviveTheLossOfTheirNode() {
        Writers w(*cluster_, files_.filePath("stop-writers"));
        QVERIFY2(w.waitEach(30, 0, std::chrono::seconds(60)), "the stations do not record");
        const int victim = servingNodeOfBoth();
        const std::int64_t killedAt = cluster_->kill(victim);
        QVERIFY2(w.waitEach(30, killedAt, std::chrono::seconds(60)),
                 "the stations do not record again after the node was killed");
        // The killed node comes back while the stations keep recording, and catches up;
        // the stations stay on the node they went to for a minute after its return (it
        // passes the proxies' checks again after their rise, 10 s).
        cluster_->restart(victim);
        const std::int64_t rejoinedAt = nowMs();
        QVERIFY(w.waitEach(20, rejoinedAt, std::chrono::seconds(60)));
        const std::string moves = stationsStayPut(w, rejoinedAt + 60'000);
        w.stop();
        QVERIFY2(moves.empty(), moves.c_str());
        QCOMPARE(w.entriesWithError({"1062", "1213"}), 0);

        std::int64_t firstError = 0, lastError = 0;
        for (const auto& lines : w.entries())
            for (const auto& e : lines) {
                if (e.kind == 'S')
                    continue;
                // Nothing failed before the signal landed.
                QVERIFY2(e.ms >= killedAt, (e.shtr + " at " + std::to_string(e.ms)).c_str());
                firstError = firstError ? std::min(firstError, e.ms) : e.ms;
                lastError = std::max(lastError, e.ms);
            }
        const std::int64_t worstGap = w.firstStoredAfter(killedAt);
        std::printf("writers: the longest wait after the kill %lld ms\n",
                    static_cast<long long>(worstGap));
        if (firstError)
            std::printf("writers: refusals from %lld to %lld ms after the kill; the node was back "
                        "%lld ms after it\n",
                        static_cast<long long>(firstError - killedAt),
                        static_cast<long long>(lastError - killedAt),
                        static_cast<long long>(rejoinedAt - killedAt));
        const std::int64_t bound = failoverBoundMs(anotherNode(victim));
        QVERIFY2(worstGap <= bound,
                 (std::to_string(worstGap) + " ms > " + std::to_string(bound)).c_str());
        const std::string wrong = w.checkEveryNode();
        QVERIFY2(wrong.empty(), wrong.c_str());
    }

    // The serving node hangs (SIGSTOP) long enough to be evicted, then goes on. Resumed, it
    // believes itself Synced in its old view for some seconds: the stations must not be sent
    // back to it, so after the resume no station waits longer than the connect timeout.
    void writersSurviveAFrozenNodeAndItsReturn() {
        loseAndReturn(
            {"freeze", "the freeze", "the resume",
             "the stations do not record again after the node froze", 14'000},
            [&](int n) { return cluster_->freeze(n); }, [&](int n) { return cluster_->thaw(n); },
            [&](int n) { return failoverBoundMs(anotherNode(n)); });
    }

    // The serving node hangs for just longer than the suspect timeout: the others suspect it
    // as it goes on again, so that its return meets their eviction of it. In some such runs
    // one of the others has dropped it at its own check while the other already hears it
    // again; the three then agree on no view until Galera settles that the suspect timeout
    // later (within the install timeout at most) by leaving each node alone, out of the
    // primary component, for a moment before they merge. The proxies' backup servers (the
    // nodes with a short rise) then let the stations back at once instead of after the 10 s
    // rise (which made gaps of 22-32 s). So the bound is a kill's and the install timeout.
    // The stations stay where they are for a minute after the return.
    void writersSurviveAFreezeNearTheSuspectTimeout() {
        const std::int64_t held =
            std::int64_t(cluster_->providerSeconds(1, "evs.suspect_timeout") * 1000) + 100;
        loseAndReturn(
            {"freeze near the suspect timeout", "the freeze", "the resume",
             "the stations do not record again after the node froze", held, false, 60'000},
            [&](int n) { return cluster_->freeze(n); }, [&](int n) { return cluster_->thaw(n); },
            [&](int n) {
                const int other = anotherNode(n);
                return failoverBoundMs(other) +
                       std::int64_t(cluster_->providerSeconds(other, "evs.install_timeout") * 1000);
            });
    }

    // Stations on two nodes at once (two proxies that judged a failure apart): each node
    // hands out ids of its own, so no entry collides with another (1062, 1213), every one
    // is stored, and every node holds each once.
    void stationsOnTwoNodesAtOnce() {
        Writers w(*cluster_, files_.filePath("stop-writers"),
                  {cluster_->nodePort(1), cluster_->nodePort(2)});
        QVERIFY2(w.waitEach(100, 0, std::chrono::seconds(120)), "the stations do not record");
        w.stop();
        int refused = 0;
        for (const auto& lines : w.entries())
            for (const auto& e : lines)
                refused += e.kind != 'S';
        QCOMPARE(w.entriesWithError({"1062", "1213"}), 0);
        QCOMPARE(refused, 0);
        const std::string wrong = w.checkEveryNode();
        QVERIFY2(wrong.empty(), wrong.c_str());
    }

    // The serving node is cut off from the other two (a packet filter on its cluster
    // traffic) while the proxy and the stations still reach it: its side loses the majority
    // and refuses; no entry answered "Not connected!" may be on any node afterwards.
    void writersSurviveAPartitionOfTheirNode() {
        if (geteuid() != 0 ||
            QStandardPaths::findExecutable("nft", {"/usr/sbin", "/sbin"}).isEmpty())
            QSKIP("a partition needs root and nft (nftables)");
        loseAndReturn(
            {"partition", "the cut", "the heal",
             "the stations do not record again after the partition", 12'000},
            [&](int n) { return cluster_->partition(n); }, [&](int) { return cluster_->heal(); },
            [&](int n) { return partitionBoundMs(n); });
    }

    // A reference import through the proxy replaces the table on every node in one
    // transaction; killed half-way, every surviving node keeps one whole set.
    void importThroughTheProxy() {
        const int items = importItems();
        const std::string db = cluster_->freshDatabase("cluster_i_");
        const ReferenceSet oldSet{"old", items}, newSet{"new", items};
        const QString oldFile = files_.filePath("old.xml"), newFile = files_.filePath("new.xml");
        oldSet.write(oldFile);
        newSet.write(newFile);

        auto p = startImport(db, oldFile, cluster_->proxyPort());
        ImportResult r = finishImport(*p, 600'000);
        QCOMPARE(r.boxes, std::vector<std::string>{kLoaded});
        std::printf("import of %d items through the proxy: %lld ms\n", items, r.ms);
        const std::string expectOld = oldSet.summary();
        for (int n = 1; n <= kNodes; ++n)
            QCOMPARE(cluster_->one(n, db, oldSet.summaryQuery()), expectOld);

        // The same import of the new set, its node killed half-way through the time the
        // first one took (the rows go to the server while the file is read).
        const int victim = servingNodeOfBoth();
        p = startImport(db, newFile, cluster_->proxyPort());
        const auto started = Clock::now();
        p->waitForFinished(int(r.ms / 2));
        const bool ended = p->state() == QProcess::NotRunning;
        const auto killedAfter =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        cluster_->kill(victim);
        r = finishImport(*p, 600'000);
        QCOMPARE(r.boxes.size(), std::size_t(1));
        const std::string box = r.boxes[0];
        std::printf("killed %lld ms into the import%s: %s\n", static_cast<long long>(killedAfter),
                    ended ? " (it had ended)" : "", box.c_str());
        nodesAgreeWithTheStation(db, victim, box, oldSet, newSet);
        if (QTest::currentTestFailed())
            return;

        // And the import, tried again, goes through.
        p = startImport(db, newFile, cluster_->proxyPort());
        r = finishImport(*p, 600'000);
        QCOMPARE(r.boxes, std::vector<std::string>{kLoaded});
        for (int n = 1; n <= kNodes; ++n)
            QCOMPARE(cluster_->one(n, db, newSet.summaryQuery()), newSet.summary());
    }

    // A reference table that cannot roll back (MyISAM) replicates its definition, never its
    // rows: a swap on one node would leave the others an empty table. The import refuses it
    // before touching it, so every node keeps the rows it had.
    void importRefusesATableThatCannotRollBack() {
        const std::string db = cluster_->freshDatabase("cluster_m_");
        const ReferenceSet oldSet{"old", 100}, newSet{"new", 100};
        const QString oldFile = files_.filePath("m-old.xml"),
                      newFile = files_.filePath("m-new.xml");
        oldSet.write(oldFile);
        newSet.write(newFile);
        auto p = startImport(db, oldFile, cluster_->proxyPort());
        QCOMPARE(finishImport(*p, 600'000).boxes, std::vector<std::string>{kLoaded});
        // The rows are converted on each node; the statement replicates.
        cluster_->query(cluster_->servingNode(), db, "ALTER TABLE shtr_base ENGINE=MyISAM");
        p = startImport(db, newFile, cluster_->proxyPort());
        QCOMPARE(finishImport(*p, 600'000).boxes, std::vector<std::string>{kFailed});
        for (int n = 1; n <= kNodes; ++n) {
            QCOMPARE(cluster_->one(n, db, oldSet.summaryQuery()), oldSet.summary());
            QCOMPARE(cluster_->one(n, db,
                                   "select engine from information_schema.TABLES where "
                                   "TABLE_SCHEMA = database() and TABLE_NAME = 'shtr_base'"),
                     std::string("MyISAM"));
        }
    }

    void twoImportsAtOnceOnTwoNodes_data() {
        QTest::addColumn<bool>("seeded");
        // A trigger on the table: the import replaces the rows in one transaction (a delete
        // and the new rows) instead of swapping in a fresh table.
        QTest::addColumn<bool>("trigger");
        QTest::newRow("table holds an earlier import") << true << false;
        QTest::newRow("table empty") << false << false;
        QTest::newRow("one transaction, table holds an earlier import") << true << true;
        QTest::newRow("one transaction, table empty") << false << true;
    }

    // Two stations import at once, each straight to a node of its own: when the later commit
    // loses certification it reports the failure and leaves nothing of its own behind; every
    // node holds one whole file, and it is the file of the import that said it loaded.
    void twoImportsAtOnceOnTwoNodes() {
        QFETCH(bool, seeded);
        QFETCH(bool, trigger);
        const int items = std::min(importItems(), 100'000);
        const std::string db = cluster_->freshDatabase("cluster_c_");
        if (trigger)
            cluster_->query(1, db,
                            "CREATE TRIGGER shtr_base_kept BEFORE INSERT ON shtr_base FOR EACH "
                            "ROW SET NEW.sernum = NEW.sernum");
        const ReferenceSet old{"old", items}, a{"aaa", items}, b{"bbb", items + 1};
        const QString fo = files_.filePath("o.xml"), fa = files_.filePath("a.xml"),
                      fb = files_.filePath("b.xml");
        old.write(fo);
        a.write(fa);
        b.write(fb);
        if (seeded) {
            auto p = startImport(db, fo, cluster_->nodePort(1));
            QCOMPARE(finishImport(*p, 600'000).boxes, std::vector<std::string>{kLoaded});
        }
        // Both start together and read their files for the same time; should one still
        // commit before the other begins, the later one simply replaces the table, and they
        // are tried again.
        bool conflicted = false;
        for (int attempt = 1; attempt <= 3 && !conflicted; ++attempt) {
            auto pa = startImport(db, fa, cluster_->nodePort(2));
            auto pb = startImport(db, fb, cluster_->nodePort(3));
            const ImportResult ra = finishImport(*pa, 600'000);
            const ImportResult rb = finishImport(*pb, 600'000);
            std::printf("two imports at once: %s (%lld ms) / %s (%lld ms)\n",
                        ra.boxes.empty() ? "-" : ra.boxes[0].c_str(), ra.ms,
                        rb.boxes.empty() ? "-" : rb.boxes[0].c_str(), rb.ms);
            QCOMPARE(ra.boxes.size(), std::size_t(1));
            QCOMPARE(rb.boxes.size(), std::size_t(1));
            QVERIFY(ra.boxes[0] == kLoaded || rb.boxes[0] == kLoaded);
            for (const std::string& box : {ra.boxes[0], rb.boxes[0]})
                QVERIFY2(box == kLoaded || box == kFailed, box.c_str());
            conflicted = ra.boxes[0] != rb.boxes[0];
            // Every node holds one whole file: the winner's, or with no conflict either.
            const std::string held =
                cluster_->one(1, db, a.summaryQuery()) == a.summary()
                    ? "a"
                    : (cluster_->one(1, db, b.summaryQuery()) == b.summary() ? "b" : "a mix");
            QVERIFY2(held != "a mix", cluster_->one(1, db, a.summaryQuery()).c_str());
            if (conflicted)
                QCOMPARE(held, std::string(ra.boxes[0] == kLoaded ? "a" : "b"));
            const ReferenceSet& winner = held == "a" ? a : b;
            for (int n = 2; n <= kNodes; ++n)
                QCOMPARE(cluster_->one(n, db, winner.summaryQuery()), winner.summary());
        }
        // Whether the two overlapped on the server is up to timing: a table swap is ordered
        // cluster-wide, so two swaps may both go through one after the other, and the later
        // one's file stands whole. What must hold either way is checked above.
        std::printf("two imports at once: %s\n", conflicted
                                                     ? "one lost certification"
                                                     : "both went through, one after the other");
    }

    // Two runs of tovrin-exchange and a station's import at once, all through the proxy: each
    // says loaded (status 0, nothing printed) or failed (status 7, the station's message);
    // every node holds one whole file, and it is one whose import said it loaded.
    void exchangeCommandsAtOnceThroughTheProxy() {
        const int items = std::min(importItems(), 100'000);
        const std::string db = cluster_->freshDatabase("cluster_x_");
        const std::vector<ReferenceSet> sets = {
            {"xa", items}, {"xb", items + 1}, {"xs", items + 2}};
        std::vector<QString> files;
        for (const ReferenceSet& set : sets) {
            files.push_back(files_.filePath(qs(set.tag + ".xml")));
            set.write(files.back());
        }
        const QString ini = files_.filePath("exchange.ini");
        {
            QFile f(ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(
                "[MYSQL]\nserver=127.0.0.1\nbase=" + db + "\nlogin=" + cluster_->user() +
                "\npass=" + cluster_->password() +
                "\nssl_mode=VERIFY_CA\nssl_ca=" + cluster_->tlsCa() + "\n"));
        }
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < 2; ++i) {
            runs.push_back(std::make_unique<QProcess>());
            QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
            e.insert("MYSQL_TCP_PORT", qs(cluster_->proxyPort()));
            runs.back()->setProcessEnvironment(e);
            runs.back()->start(
                QStringLiteral(TOVRIN_EXCHANGE_PROGRAM),
                {QStringLiteral("--config"), ini, QStringLiteral("import"), files[i]});
            QVERIFY(runs.back()->waitForStarted(30'000));
        }
        auto station = startImport(db, files[2], cluster_->proxyPort());
        std::vector<bool> loaded;
        for (auto& p : runs) {
            QVERIFY(p->waitForFinished(600'000));
            const QByteArray err = p->readAllStandardError();
            std::printf("tovrin-exchange import: status %d %s\n", p->exitCode(), err.constData());
            // A failed run: refused (7), or a conflict with the other imports that may mend
            // itself (9, a cluster's deadlock).
            QVERIFY2((p->exitCode() == 0 && err.isEmpty()) ||
                         ((p->exitCode() == 7 || p->exitCode() == 9) &&
                          err == QByteArray(kFailed) + "\n"),
                     err.constData());
            loaded.push_back(p->exitCode() == 0);
        }
        const ImportResult r = finishImport(*station, 600'000);
        QCOMPARE(r.boxes.size(), std::size_t(1));
        QVERIFY2(r.boxes[0] == kLoaded || r.boxes[0] == kFailed, r.boxes[0].c_str());
        loaded.push_back(r.boxes[0] == kLoaded);
        QVERIFY(std::find(loaded.begin(), loaded.end(), true) != loaded.end());
        int held = -1;
        for (int i = 0; i < 3; ++i)
            if (cluster_->one(1, db, sets[i].summaryQuery()) == sets[i].summary())
                held = i;
        QVERIFY2(held >= 0, cluster_->one(1, db, sets[0].summaryQuery()).c_str());
        QVERIFY2(loaded[held], "the file that stands is one whose import said it failed");
        for (int n = 2; n <= kNodes; ++n)
            QCOMPARE(cluster_->one(n, db, sets[held].summaryQuery()), sets[held].summary());
    }

    // `cluster status` beside itself (two loops at once, as two terminals would): it only
    // reads cluster.env, so the file stands as it was, the same file (a rewrite would be a
    // rename onto it), and every status saw every node.
    void statusBesideStatusWritesNothing() {
        const QString path = qs(env("TOVRIN_CLUSTER_DIR") + "/cluster.env");
        auto read = [&] {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                fail("cannot read cluster.env");
            return f.readAll();
        };
        auto inode = [&] {
            struct stat st {};
            if (::stat(path.toLocal8Bit().constData(), &st) != 0)
                fail("cannot stat cluster.env");
            return st.st_ino;
        };
        const QByteArray before = read();
        const auto node = inode();
        std::vector<std::unique_ptr<QProcess>> loops;
        for (int i = 0; i < 2; ++i) {
            loops.push_back(std::make_unique<QProcess>());
            loops.back()->start(QStringLiteral("bash"),
                                {QStringLiteral("-c"),
                                 QStringLiteral("for i in 1 2 3 4 5 6 7 8; do bash \"$0\" status "
                                                "\"$1\" | grep -c Synced; done"),
                                 QStringLiteral(TOVRIN_CLUSTER_SCRIPT),
                                 qs(env("TOVRIN_CLUSTER_DIR"))});
            QVERIFY(loops.back()->waitForStarted(30'000));
        }
        for (auto& p : loops) {
            QVERIFY(p->waitForFinished(240'000));
            QCOMPARE(p->readAllStandardOutput(), QByteArray("3\n").repeated(8));
        }
        QCOMPARE(read(), before);
        QCOMPARE(inode(), node);
    }

    // Every node killed at the same moment while the stations record (a power cut of the
    // whole site): started again, the cluster is founded from the node that holds the most,
    // and every acknowledged entry is on every node.
    void everyNodeKilledAtOnce() {
        Writers w(*cluster_, files_.filePath("stop-writers"));
        QVERIFY2(w.waitEach(20, 0, std::chrono::seconds(60)), "the stations do not record");
        cluster_->killAll();
        siteStartsAgainWithEveryEntry(w);
    }

    // An import through the proxy whose node is killed while the import's table swap (the
    // RENAME) waits on it: a read lock that session holds on the table keeps the swap there,
    // after the cluster has ordered it. What the station says agrees with what the nodes hold,
    // and every node holds one whole set, the same.
    void importKilledAtItsTableSwap() {
        const int items = std::min(importItems(), 100'000);
        const std::string db = cluster_->freshDatabase("cluster_r_");
        const ReferenceSet oldSet{"old", items}, newSet{"new", items};
        const QString oldFile = files_.filePath("old.xml"), newFile = files_.filePath("new.xml");
        oldSet.write(oldFile);
        newSet.write(newFile);
        auto p = startImport(db, oldFile, cluster_->proxyPort());
        QCOMPARE(finishImport(*p, 600'000).boxes, std::vector<std::string>{kLoaded});

        const int victim = servingNodeOfBoth();
        QProcess holder;
        holder.start(
            QStandardPaths::findExecutable(QStringLiteral("mariadb")),
            {"--no-defaults", "--protocol=socket",
             qs("--socket=" + cluster_->value("NODE" + std::to_string(victim) + "_SOCKET")),
             "-uroot", qs("--database=" + db), "-e",
             "LOCK TABLES shtr_base READ; SELECT SLEEP(600)"});
        QVERIFY(holder.waitForStarted(30'000));
        auto sessions = [&](const std::string& like) {
            return std::stoi(cluster_->query(victim, "",
                                             "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                             "WHERE INFO LIKE '" +
                                                 like + "'",
                                             20'000, false)[0]);
        };
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (sessions("SELECT SLEEP(600)") == 0 && Clock::now() < end)
            QTest::qWait(100);
        p = startImport(db, newFile, cluster_->proxyPort());
        bool held = false;
        while (!held && p->state() != QProcess::NotRunning &&
               Clock::now() < end + std::chrono::seconds(600)) {
            QTest::qWait(50);
            held = sessions("RENAME TABLE%") > 0;
        }
        cluster_->kill(victim);
        holder.waitForFinished(30'000);
        QVERIFY2(held, "the import's table swap never waited on the lock");
        const ImportResult r = finishImport(*p, 600'000);
        QCOMPARE(r.boxes.size(), std::size_t(1));
        const std::string box = r.boxes[0];
        std::printf("killed at the table swap: %s\n", box.c_str());
        nodesAgreeWithTheStation(db, victim, box, oldSet, newSet);
    }

    // Every node ends, one after the other, with entries stored in between (after the first
    // is gone, they land on the others only); started again, the cluster is founded from the
    // node that holds the most, and every acknowledged entry is on every node.
    void fullOutageKeepsEveryAcknowledgedEntry() {
        Writers w(*cluster_, files_.filePath("stop-writers"));
        QVERIFY2(w.waitEach(10, 0, std::chrono::seconds(60)), "the stations do not record");
        const int first = servingNodeOfBoth();
        const std::int64_t firstGone = cluster_->kill(first);
        QVERIFY2(w.waitEach(10, firstGone, std::chrono::seconds(60)),
                 "the stations do not record after the first node ended");
        const int second = servingNodeOfBoth();
        QVERIFY(second != first);
        cluster_->kill(second);
        for (int n = 1; n <= kNodes; ++n)
            if (n != first && n != second)
                cluster_->kill(n);
        siteStartsAgainWithEveryEntry(w);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // A station checks the node's certificate against the cluster's authority (VERIFY_CA):
    // through the proxy it reaches whichever node the proxy picks.
    if (const std::string ca = env("TOVRIN_CLUSTER_TLS_CA"); !ca.empty())
        tovrin::db::setDefaultTlsOptions(tovrin::db::tlsOptionsFromKeys("VERIFY_CA", ca, "", ""));
    if (args.size() == 6 && args[0] == "--writer")
        return writerMain(args.mid(1));
    if (args.size() == 5 && args[0] == "--import")
        return importMain(args.mid(1));
    ClusterTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_cluster.moc"
