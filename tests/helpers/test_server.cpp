#include "tests/helpers/test_server.h"
#include "tests/helpers/test_text.h"

#include "db/statements.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace tovrin::test {

namespace {

constexpr int kClientTimeoutMs = 300'000;
constexpr int kScriptTimeoutMs = 180'000;

// Runs a program, feeds it `input`, and returns its standard output; throws on a start
// failure, a timeout or a non-zero exit status.
QByteArray run(const QString& program, const QStringList& args, const QByteArray& input,
               int timeoutMs, const std::string& what) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.start();
    if (!p.waitForStarted(30'000))
        fail(what + ": cannot start " + program.toStdString() + ": " +
             p.errorString().toStdString());
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5'000);
        fail(what + ": no answer within " + std::to_string(timeoutMs / 1000) + " s");
    }
    QByteArray out = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::string err = p.readAllStandardError().toStdString();
        if (err.empty())
            err = out.toStdString();
        fail(what + " failed (exit " + std::to_string(p.exitCode()) + "): " + err);
    }
    return out;
}

QString clientProgram() {
    for (const char* name : {"mariadb", "mysql"}) {
        QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(QString::fromLatin1(name),
                                                   {QStringLiteral("/usr/bin")});
        if (!found.isEmpty())
            return found;
    }
    fail("the mariadb client is not installed");
}

void runScript(const QStringList& args) {
    run(QStringLiteral("bash"), QStringList{QStringLiteral(TOVRIN_TEST_SERVER_SCRIPT)} + args, {},
        kScriptTimeoutMs, "test-server " + args.join(QLatin1Char(' ')).toStdString());
}

std::map<std::string, std::string> readEnvFile(const std::string& path) {
    QFile f(qs(path));
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read " + path + " (is the server fixture running?)");
    std::map<std::string, std::string> values;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
    }
    return values;
}

// The rows of the `mariadb --xml` output: one document per result, each starting with its
// own declaration.
Rows parseXml(const QByteArray& output) {
    Rows rows;
    const QByteArray decl = "<?xml";
    qsizetype from = output.indexOf(decl);
    while (from >= 0) {
        qsizetype next = output.indexOf(decl, from + decl.size());
        QXmlStreamReader xml(output.mid(from, next < 0 ? -1 : next - from));
        Row row;
        bool inRow = false;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("row")) {
                row.clear();
                inRow = true;
            } else if (xml.isEndElement() && xml.name() == QLatin1String("row")) {
                rows.push_back(std::move(row));
                row = Row();
                inRow = false;
            } else if (xml.isStartElement() && xml.name() == QLatin1String("field") && inRow) {
                const bool isNull =
                    xml.attributes().value(QLatin1String("xsi:nil")) == QLatin1String("true");
                const QString text = xml.readElementText();
                if (isNull)
                    row.push_back(std::nullopt);
                else
                    row.push_back(text.toStdString());
            }
        }
        if (xml.hasError())
            fail("cannot read the client's answer (" + xml.errorString().toStdString() +
                 "); select HEX() of values that are not text");
        from = next;
    }
    return rows;
}

std::string uniqueSuffix() { // pid, random, counter
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}() & 0xffffu;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d_%04x_%u", static_cast<int>(getpid()), salt, ++counter);
    return buf;
}

} // namespace

TestServer::TestServer(std::string dir) : dir_(std::move(dir)) {
    readEnvironment();
}

TestServer::~TestServer() {
    if (!tempDir_)
        return;
    try {
        runScript({QStringLiteral("stop"), QStringLiteral("--purge"), qs(dir_)});
    } catch (const std::exception&) {
        // already printed; the owner watch of the script ends the server at the latest
    }
}

TestServer& TestServer::shared() {
    static TestServer* server = [] {
        const char* dir = std::getenv("TOVRIN_TEST_SERVER_DIR");
        TestServer* s = nullptr;
        if (dir && *dir) {
            s = new TestServer(dir);
        } else {
            // Run by hand, outside ctest: a server of its own, which the script's owner watch
            // removes once this process has ended.
            std::fprintf(stderr, "TestServer: TOVRIN_TEST_SERVER_DIR is not set; starting a "
                                 "private server\n");
            s = startPrivate().release();
        }
        s->exportClientEnvironment();
        return s;
    }();
    return *server;
}

namespace {
QStringList serverOptionArguments(const std::vector<std::string>& options) {
    QStringList args;
    for (const std::string& o : options)
        args << QStringLiteral("--server-option") << qs(o);
    return args;
}
} // namespace

std::unique_ptr<TestServer>
TestServer::startPrivate(const std::vector<std::string>& serverOptions) {
    auto tmp = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tovrin-srv-XXXXXX"));
    if (!tmp->isValid())
        fail("cannot create a temporary folder: " + tmp->errorString().toStdString());
    const std::string dir = tmp->path().toStdString();
    runScript(
        QStringList{QStringLiteral("start"), QStringLiteral("--owner"), QString::number(getpid())}
        << serverOptionArguments(serverOptions) << qs(dir));
    std::unique_ptr<TestServer> server(new TestServer(dir));
    server->tempDir_ = std::move(tmp);
    return server;
}

void TestServer::readEnvironment() {
    auto values = readEnvFile(dir_ + "/server.env");
    try {
        port_ = std::stoi(values.at("MYSQL_TCP_PORT"));
        socket_ = values.at("MYSQL_UNIX_PORT");
    } catch (const std::exception&) {
        fail(dir_ + "/server.env lacks MYSQL_TCP_PORT or MYSQL_UNIX_PORT");
    }
}

void TestServer::stop() {
    runScript({QStringLiteral("stop"), qs(dir_)});
}

void TestServer::start() {
    QStringList args{QStringLiteral("start")};
    if (tempDir_)
        args << QStringLiteral("--owner") << QString::number(getpid());
    runScript(args << qs(dir_));
    readEnvironment();
}

void TestServer::restartWith(const std::vector<std::string>& serverOptions) {
    QStringList args{QStringLiteral("start")};
    if (tempDir_)
        args << QStringLiteral("--owner") << QString::number(getpid());
    // New options stop the running server first (the script does it).
    runScript(args << serverOptionArguments(serverOptions) << qs(dir_));
    readEnvironment();
}

bool TestServer::running() const {
    QProcess p;
    p.start(QStringLiteral("bash"),
            {QStringLiteral(TOVRIN_TEST_SERVER_SCRIPT), QStringLiteral("status"), qs(dir_)});
    return p.waitForFinished(30'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void TestServer::exportClientEnvironment() const {
    setenv("MYSQL_TCP_PORT", std::to_string(port_).c_str(), 1);
    setenv("MYSQL_UNIX_PORT", socket_.c_str(), 1);
}

std::string TestServer::runClient(const std::string& database, const std::string& sql, bool xml) {
    QStringList args{QStringLiteral("--no-defaults"), QStringLiteral("--protocol=socket"),
                     QStringLiteral("--socket=") + qs(socket_), QStringLiteral("--user=root"),
                     QStringLiteral("--default-character-set=utf8mb4"), QStringLiteral("--batch"),
                     QStringLiteral("--raw"), QStringLiteral("--skip-column-names"),
                     // bytes as they are: no client commands, NUL and CR kept
                     QStringLiteral("--binary-mode"), QStringLiteral("--connect-timeout=10")};
    if (xml)
        args << QStringLiteral("--xml");
    if (!database.empty())
        args << QStringLiteral("--database=") + qs(database);
    // The statements go through standard input: no quoting of arguments, no length limit.
    QByteArray input = QByteArray::fromStdString(sql) + '\n';
    return run(clientProgram(), args, input, kClientTimeoutMs,
               "mariadb [" + sql.substr(0, 200) + "]")
        .toStdString();
}

void TestServer::exec(const std::string& database, const std::string& sql) {
    runClient(database, sql, false);
}

Rows TestServer::query(const std::string& database, const std::string& sql) {
    return parseXml(QByteArray::fromStdString(runClient(database, sql, true)));
}

std::optional<std::string> TestServer::value(const std::string& database, const std::string& sql) {
    Rows rows = query(database, sql);
    if (rows.size() != 1 || rows[0].size() != 1)
        fail("expected one value from [" + sql + "], got " + std::to_string(rows.size()) + " rows");
    return rows[0][0];
}

std::string TestServer::uniqueName(const std::string& prefix) {
    return prefix + uniqueSuffix();
}

std::string TestServer::freshDatabase(bool withTables) {
    std::string name = uniqueName("t_");
    std::string sql = "CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8;";
    if (withTables) {
        sql += "USE `" + name + "`;";
        sql += std::string(db::sql::kCreateReferenceTable) + "\n";
        sql += std::string(db::sql::kCreateResultsTable) + "\n";
    }
    exec({}, sql);
    return name;
}

std::pair<std::string, std::string> TestServer::rowsOnlyUser(const std::string& database) {
    return accountOn(database, "r_", "SELECT, INSERT, UPDATE, DELETE");
}

std::pair<std::string, std::string> TestServer::freshUser(const std::string& database) {
    return accountOn(database, "u_", "ALL PRIVILEGES");
}

std::pair<std::string, std::string>
TestServer::accountOn(const std::string& database, const char* prefix, const char* privileges) {
    const std::string name = uniqueName(prefix);
    const std::string password = "pw-" + name;
    std::string escaped;
    for (char c : database)
        escaped += c == '`' ? std::string("``") : std::string(1, c);
    std::string sql;
    for (const char* h : {"127.0.0.1", "localhost"}) {
        const std::string account = quoted(name) + "@'" + h + "'";
        sql += "CREATE USER " + account + " IDENTIFIED BY " + quoted(password) + ";";
        sql.append("GRANT ").append(privileges).append(" ON `").append(escaped);
        sql.append("`.* TO ").append(account).append(";");
    }
    exec({}, sql);
    return {name, password};
}

bool TestServer::holdInBackground(QProcess& client, const std::string& database,
                                  const std::string& lock, int holdMs, const std::string& after,
                                  int timeoutMs) {
    const std::string sleep =
        "SELECT SLEEP(" + QString::number(holdMs / 1000.0).toStdString() + ")";
    std::string sql = lock + "; " + sleep + ";";
    if (!after.empty())
        sql += " " + after + ";";
    client.start(clientProgram(),
                 {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=socket"),
                  QStringLiteral("--socket=") + qs(socket_), QStringLiteral("--user=root"),
                  QStringLiteral("--connect-timeout=10"),
                  QStringLiteral("--database=") + qs(database),
                  QStringLiteral("--execute=") + qs(sql)});
    if (!client.waitForStarted(30'000)) {
        std::fprintf(stderr, "holdInBackground: cannot start the client: %s\n",
                     client.errorString().toUtf8().constData());
        return false;
    }
    // Only this database's session counts: other test programs hold locks of their own
    // beside this one.
    const std::string shown =
        "select count(*) from information_schema.processlist where db = " + quoted(database) +
        " and info like " + quoted(sleep + "%");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (value({}, shown) != std::optional<std::string>("0"))
            return true;
        if (client.state() == QProcess::NotRunning || client.waitForFinished(5)) {
            std::fprintf(stderr, "holdInBackground: the client ended before its sleep showed: %s\n",
                         client.readAllStandardError().constData());
            return false;
        }
    }
    std::fprintf(stderr, "holdInBackground: [%s] did not show within %d ms\n", sql.c_str(),
                 timeoutMs);
    return false;
}

bool TestServer::holdUntilAsked(const std::string& database, const std::string& lock,
                                const std::string& after, const std::string& user, int asks,
                                const std::function<void()>& work) {
    // The questions are read from the general log, whichever test turned it on before.
    exec({}, "SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=1;");
    const std::optional<std::string> since = value({}, "SELECT NOW(6)");
    if (!since)
        fail("the server gave no time");
    QProcess client;
    if (!holdInBackground(client, database, lock, 60'000, after))
        return false;
    const std::string host = quoted(user + "[" + user + "]");
    const std::string asking = db::sql::sessionAtWork("");
    const std::string question = asking.substr(0, asking.find("ID = ") + 5);
    // The sessions that asked about a session of `database` (the work's, waiting behind the
    // lock: the holder's is in its sleep), then those of them that have quit.
    const auto answered = [&] {
        const Rows asked = query(
            {}, "SELECT thread_id, SUBSTRING(argument, " + std::to_string(question.size() + 1) +
                    ") FROM mysql.general_log WHERE command_type = 'Query' AND "
                    "event_time > " +
                    quoted(*since) + " AND BINARY LEFT(user_host, CHAR_LENGTH(" + host +
                    ")) = BINARY " + host + " AND LEFT(argument, " +
                    std::to_string(question.size()) + ") = " + quoted(question));
        if (asked.empty())
            return 0;
        std::set<std::string> here;
        for (const Row& r : query({}, "SELECT id FROM information_schema.processlist WHERE db = " +
                                          quoted(database)))
            here.insert(r.at(0).value_or(""));
        std::string ids;
        for (const Row& r : asked) {
            const std::string about = r.at(1).value_or("");
            if (here.count(about.substr(0, about.find(')'))))
                ids += (ids.empty() ? "" : ",") + r.at(0).value_or("0");
        }
        if (ids.empty())
            return 0;
        return std::stoi(value({}, "SELECT COUNT(*) FROM mysql.general_log WHERE "
                                   "command_type = 'Quit' AND thread_id IN (" +
                                       ids + ")")
                             .value_or("0"));
    };
    std::atomic<bool> ended{false};
    bool seen = false;
    std::string failed;
    std::thread watcher([&] {
        try {
            while (!ended && !seen) {
                if (answered() >= asks)
                    seen = !ended;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (const std::exception& e) {
            failed = e.what();
        }
        // The sleep interrupted: the client goes on to `after`, or ends; either way the lock
        // goes.
        try {
            for (const Row& r :
                 query({}, "SELECT id FROM information_schema.processlist WHERE db = " +
                               quoted(database) + " AND info LIKE 'SELECT SLEEP(%'"))
                exec({}, "KILL QUERY " + r.at(0).value_or("0"));
        } catch (const std::exception& e) {
            failed += e.what();
        }
    });
    try {
        work();
    } catch (...) {
        ended = true;
        watcher.join();
        throw;
    }
    ended = true;
    watcher.join();
    if (!failed.empty())
        fail("holdUntilAsked: " + failed);
    if (client.state() != QProcess::NotRunning && !client.waitForFinished(30'000))
        fail("the session that held [" + lock + "] did not end");
    return seen;
}

void TestServer::enableGeneralLog() {
    exec({}, "SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=1;");
    truncateGeneralLog();
}

void TestServer::truncateGeneralLog() {
    auto mark = value({}, "SELECT NOW(6)");
    if (!mark)
        fail("the server gave no time");
    logMark_ = *mark;
}

std::vector<std::string> TestServer::loggedStatements(const std::string& user) {
    const std::string prefix = user + "[" + user + "]";
    const std::string p = quoted(prefix);
    // User names are case-sensitive: compare bytes, not the column's collation.
    std::string sql = "SELECT HEX(argument) FROM mysql.general_log WHERE command_type='Query'"
                      " AND BINARY LEFT(user_host, CHAR_LENGTH(" +
                      p + ")) = BINARY " + p;
    if (!logMark_.empty())
        sql += " AND event_time > " + quoted(logMark_);
    std::vector<std::string> out;
    for (const Row& row : query({}, sql)) {
        if (row.empty() || !row[0])
            fail("unexpected row in the general log");
        out.push_back(QByteArray::fromHex(QByteArray::fromStdString(*row[0])).toStdString());
    }
    return out;
}

bool TestServer::databaseExists(const std::string& name) {
    for (const auto& row : query({}, "SHOW DATABASES"))
        if (row.at(0) == name)
            return true;
    return false;
}

std::vector<std::string> TestServer::tablesOf(const std::string& database) {
    std::vector<std::string> out;
    for (const auto& row :
         query({}, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                       quoted(database) + " ORDER BY TABLE_NAME"))
        out.push_back(row.at(0).value_or("NULL"));
    return out;
}

std::string TestServer::quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        switch (c) {
        case '\'':
        case '"':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '\0':
            out += "\\0";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\x1a':
            out += "\\Z";
            break;
        default:
            out += c;
        }
    }
    return out + "'";
}

} // namespace tovrin::test
