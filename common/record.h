#pragma once
// The record of failures: one line on standard error for each failure that ends in a box, an
// exit status or a silent retry, where the kiosk session's log, the journal of a systemd unit
// or a terminal keeps it. The operator's boxes keep their texts; this line says what they
// cannot: which server, which error number, the client library's or the server's own text.
//
// Never the password, a key or the operator's data: callers give no statement and no value of
// a row, and every value that a server's text quotes is replaced on writing. Safe on any
// thread; each line is written whole with one call, so lines of two threads never mix.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tovrin::record {

// What became of the work that failed.
enum class Outcome {
    Refused, // the server or the client library refused it: nothing was done
    Lost,    // no server reached, or the connection broke before the work was whole there:
             // nothing was done
    Unknown, // the answer was lost after the work had left, and the look afterwards could not
             // tell what became of it
    Checked, // the answer was lost, and the look afterwards found out (`found` says what)
};
const char* outcomeName(Outcome outcome);

struct Failure {
    std::string operation; // "Enter", "X", "lookup", "list", "import", "export", ...
    std::string role;      // the connection's role: "work", "lookup", "list", "check", ...
    std::string server;    // host:port (or the socket), empty when none was named
    std::string node;      // the server's identity as it was read, where it was
    unsigned error = 0;    // the client library's or the server's number; 0: the station's own
    std::string text;      // that error's own text
    Outcome outcome = Outcome::Refused;
    std::string found; // what a look after a lost answer found
};

// The line for `failure` at `when`, without the program's name and the line's end.
std::string format(const Failure& failure, std::chrono::system_clock::time_point when);

// Writes the line "<program>: <format>" (nothing while the record is off).
void write(const Failure& failure);
// Writes a line of the record that is no failure (a recovery): "<program>: <time> <operation>:
// <text>", the text's quoted values replaced as well.
void note(std::string_view operation, std::string_view text);

// A server's or the client library's text with every value it quotes replaced by "'…'": a
// quoted name (of a user, host, database, table, column, key, socket ...) stays, anything else
// in single quotes (a row's value in "Duplicate entry '…'", a piece of a statement after
// "near") goes. Line breaks and other control characters become spaces.
std::string withoutValues(std::string_view text);

// The program's name at the head of each line ("tovrin" until set).
void setProgramName(const std::string& name);
// On by default; tovrin-exchange keeps it for --verbose.
void setEnabled(bool enabled);
bool enabled();
// Takes every line (without its line end) instead of standard error, for a caller that
// writes them later (tovrin-exchange, after its message) and for tests; an empty function
// gives standard error back.
void setSink(std::function<void(const std::string&)> sink);

// A cause that repeats, as the lookup's at every tick while the server is away: its first
// failure is written and the repeats only counted; a different cause is written again; the
// first success after a written failure writes one line that says it recovered. So one cause
// gives at most two lines, however long it lasts. Safe on any thread.
class Repeats {
public:
    explicit Repeats(std::string operation) : operation_(std::move(operation)) {}
    void failed(const Failure& failure);
    void succeeded();

private:
    std::mutex mutex_;
    std::string operation_;
    std::string cause_; // the key of the cause written last; empty: none since a success
    std::uint64_t times_ = 0;
    std::chrono::steady_clock::time_point since_;
};

} // namespace tovrin::record
