#pragma once
// The throwaway MariaDB server of the tests (scripts/test-server), and the means to look at it
// from outside the station: statements run as root through the `mariadb` client, never
// through the station's own data layer, so a test checks the layer against an independent
// reader.
//
// Every call that talks to the server waits a bounded time and throws std::runtime_error (with
// the client's own message) on any failure; the message is also printed, since an exception
// that reaches Qt Test may be reported without it.
#include "common/connection_settings.h"
#include "tests/helpers/qtest_printers.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QProcess;
class QTemporaryDir;

namespace tovrin::test {

using Row = std::vector<std::optional<std::string>>; // std::nullopt is SQL NULL
using Rows = std::vector<Row>;

class TestServer {
public:
    // The server that the CTest fixture "server" started ($TOVRIN_TEST_SERVER_DIR). The first
    // call exports MYSQL_TCP_PORT and MYSQL_UNIX_PORT, so the client library's port 0 (the
    // station names no port) and the host "localhost" reach this server. A test program run
    // by hand, without that variable, gets a private server for its lifetime instead.
    static TestServer& shared();

    // A server of its own in a temporary folder, for tests that stop and start it. It is
    // stopped and removed by the destructor, and stops by itself should the test process end
    // without it. It does not touch the environment: call exportClientEnvironment() before the
    // process first loads the client library, which reads MYSQL_TCP_PORT only once.
    // `serverOptions` go to mariadbd (a TLS server: --ssl-cert=...); they stay for restarts.
    static std::unique_ptr<TestServer>
    startPrivate(const std::vector<std::string>& serverOptions = {});

    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Shuts the server down; its data stays. start() brings it back with the same data and,
    // when it is still free, the same port.
    void stop();
    void start();
    // Stops the server and starts it again with these mariadbd options instead (same data).
    void restartWith(const std::vector<std::string>& serverOptions);
    bool running() const;

    // The folder the server keeps its data, log and server.env in.
    const std::string& directory() const { return dir_; }
    int port() const { return port_; }
    const std::string& socket() const { return socket_; }
    std::string host() const { return "127.0.0.1"; }
    // All privileges on every database.
    std::string user() const { return "tovrin"; }
    std::string password() const { return "tovrin-test"; }
    // May create and use databases named limited_...; no access to the database "mysql".
    std::string limitedUser() const { return "limited"; }
    std::string limitedPassword() const { return "limited-test"; }
    // The station's settings for `database` on this server, with the account of all privileges.
    tovrin::ConnectionSettings settingsFor(const std::string& database) const {
        return {host(), database, user(), password()};
    }

    // Sets MYSQL_TCP_PORT and MYSQL_UNIX_PORT to this server.
    void exportClientEnvironment() const;

    // A new database with a name of its own (default character set utf8) and, unless told
    // otherwise, the station's two tables created by the station's own statements. Returns
    // its name.
    std::string freshDatabase(bool withTables = true);

    // A new account for both '127.0.0.1' and 'localhost' with all privileges on `database`
    // (and nothing else). Returns {name, password}. An account of its own lets a test pick
    // its statements out of the general log while other tests run beside it.
    std::pair<std::string, std::string> freshUser(const std::string& database);
    // The same, but the account may only read and change the rows of `database`, not create,
    // alter or drop tables: the import then takes its delete-and-load path.
    std::pair<std::string, std::string> rowsOnlyUser(const std::string& database);

    // Runs statements as root in `database` (empty: none selected).
    void exec(const std::string& database, const std::string& sql);
    // The rows of every result the statements give, in order. Values come as the client
    // prints them; NULL is std::nullopt and the text 'NULL' is "NULL". Values that are not
    // valid UTF-8 text (NUL bytes, other control characters) cannot be carried: select
    // HEX(column) for them.
    Rows query(const std::string& database, const std::string& sql);
    // Whether the database exists, and the names of its tables in name order.
    bool databaseExists(const std::string& name);
    std::vector<std::string> tablesOf(const std::string& database);
    // The one value of a query that gives exactly one row of one column; throws otherwise.
    std::optional<std::string> value(const std::string& database, const std::string& sql);

    // Another session that holds a lock: starts `client` (the mariadb client, as root in
    // `database`) on `lock`, then SELECT SLEEP for `holdMs`, then `after` (COMMIT, say), and
    // waits up to `timeoutMs` until the server shows this database's session in that sleep,
    // so that the lock is taken. False if the client did not start or the sleep never showed
    // (the client's error, if any, is printed). The caller owns the client and ends it.
    bool holdInBackground(QProcess& client, const std::string& database, const std::string& lock,
                          int holdMs, const std::string& after = {}, int timeoutMs = 10'000);

    // Runs `work` while another session holds `lock` in `database` (as holdInBackground does,
    // then `after`), and ends the hold once the server has told `user`'s watch `asks` times
    // that a statement of `user` still runs, each asking session gone since (its answer read),
    // or once `work` has returned. True if the asks all came while `work` still ran: it was
    // waited for across them, whatever the machine's speed. The hold's own end, a minute on,
    // bounds a work that is never asked about.
    bool holdUntilAsked(const std::string& database, const std::string& lock,
                        const std::string& after, const std::string& user, int asks,
                        const std::function<void()>& work);

    // Writes every statement the server receives to the table mysql.general_log, and forgets
    // what was logged before.
    void enableGeneralLog();
    // From now on loggedStatements() reports only later statements. Rows of other tests are
    // left alone, so tests running at the same time do not disturb each other.
    void truncateGeneralLog();
    // The texts of the statements ("Query" commands) that `user` sent since the log was
    // enabled or truncated, in the order the server received them, byte for byte.
    std::vector<std::string> loggedStatements(const std::string& user);

    // A name no other test uses, in this run or an earlier one: prefix + pid + random +
    // counter. For a database that the limited account may create: uniqueName("limited_").
    static std::string uniqueName(const std::string& prefix);

    // A single-quoted SQL string literal of `text`, escaped as the client library escapes it.
    static std::string quoted(const std::string& text);

private:
    // A fresh account on both hosts holding `privileges` on `database`; {name, password}.
    std::pair<std::string, std::string> accountOn(const std::string& database, const char* prefix,
                                                  const char* privileges);
    explicit TestServer(std::string dir);
    void readEnvironment();
    std::string runClient(const std::string& database, const std::string& sql, bool xml);

    std::string dir_;
    std::unique_ptr<QTemporaryDir> tempDir_; // the folder of a private server
    int port_ = 0;
    std::string socket_;
    std::string logMark_;
};

} // namespace tovrin::test
