#include "common/record.h"

#include "common/ascii.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace tovrin::record {

namespace {

struct State {
    std::mutex mutex;
    std::string program = "tovrin";
    bool enabled = true;
    std::function<void(const std::string&)> sink;
};

State& state() {
    static State s;
    return s;
}

// A server's text is at most a few hundred bytes; a longer one is cut, so that one failure
// stays one readable line.
constexpr std::size_t kMaxText = 2000;

// The words after which a server's (or the client library's) text quotes a name, never a
// value: the name of an account, a host, a database object, a socket, a stage of the
// handshake ("Lost connection to server at 'reading initial communication packet'").
constexpr std::array<std::string_view, 22> kNameContexts = {
    "user ",       "@",          "database ",  "table ",  "column ", "key ",
    "host ",       "server on ", "server at ", "socket ", "field ",  "index ",
    "constraint ", "variable ",  "file ",      "engine ", "plugin ", "function ",
    "procedure ",  "trigger ",   "view ",      "schema "};

bool quotesAName(std::string_view text, std::size_t quote) {
    const std::string_view before = text.substr(0, quote);
    for (std::string_view context : kNameContexts)
        if (before.size() >= context.size() &&
            equalsIgnoringAsciiCase(before.substr(before.size() - context.size()), context))
            return true;
    return false;
}

std::string isoTime(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const std::time_t seconds =
        std::time_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const long millis =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%.*s.%03ldZ", int(n), text, millis);
    return out;
}

void emit(const std::string& line) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.enabled)
        return;
    const std::string whole = s.program + ": " + line;
    if (s.sink) {
        s.sink(whole);
        return;
    }
    const std::string out = whole + '\n';
    // One write for the whole line (the lock keeps this process's threads apart); a signal
    // or a short write goes on with the rest.
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::write(STDERR_FILENO, out.data() + at, out.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nobody reads standard error: the record is lost, the work goes on
        at += std::size_t(n);
    }
}

} // namespace

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Refused:
        return "refused";
    case Outcome::Lost:
        return "lost";
    case Outcome::Unknown:
        return "unknown";
    case Outcome::Checked:
        break;
    }
    return "checked";
}

std::string withoutValues(std::string_view text) {
    if (text.size() > kMaxText)
        text = text.substr(0, kMaxText);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // An apostrophe inside a word ("Can't", "doesn't") opens nothing.
        const bool apostrophe = c == '\'' && i > 0 &&
                                ((text[i - 1] >= 'a' && text[i - 1] <= 'z') ||
                                 (text[i - 1] >= 'A' && text[i - 1] <= 'Z'));
        if (c != '\'' || apostrophe) {
            const auto u = static_cast<unsigned char>(c);
            out += u < 0x20 || u == 0x7f ? ' ' : c;
            ++i;
            continue;
        }
        if (quotesAName(text, i)) {
            const std::size_t end = text.find('\'', i + 1);
            const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
            for (std::size_t k = i; k < stop; ++k) {
                const auto u = static_cast<unsigned char>(text[k]);
                out += u < 0x20 || u == 0x7f ? ' ' : text[k];
            }
            i = stop;
            continue;
        }
        // A value. The server does not escape the quotes inside it, so its end is the last
        // quote before the next quoted name ("Duplicate entry 'O'Neil' for key 'shtr'"), or
        // the last quote of the text ("... near 'x' at line 1"). Anything in doubt goes.
        std::size_t nextName = std::string_view::npos;
        for (std::size_t k = text.find('\'', i + 1); k != std::string_view::npos;
             k = text.find('\'', k + 1))
            if (quotesAName(text, k)) {
                nextName = k;
                break;
            }
        std::size_t close = std::string_view::npos;
        if (nextName != std::string_view::npos) {
            close = text.rfind('\'', nextName - 1);
            if (close == std::string_view::npos || close <= i)
                close = nextName;
        } else {
            close = text.rfind('\'');
        }
        out += "'…'";
        if (close == std::string_view::npos || close <= i)
            break; // no end: the rest is the value
        i = close + 1;
    }
    return out;
}

std::string format(const Failure& f, std::chrono::system_clock::time_point when) {
    std::string line = isoTime(when) + " " + f.operation + ": " + outcomeName(f.outcome);
    if (f.error != 0)
        line += "; error " + std::to_string(f.error);
    if (!f.text.empty())
        line += (f.error != 0 ? ": " : "; ") + withoutValues(f.text);
    if (!f.role.empty()) {
        line += "; " + f.role + " connection";
        if (!f.server.empty())
            line += " to " + f.server;
        if (!f.node.empty())
            line += ", node " + withoutValues(f.node);
    }
    if (!f.found.empty())
        line += "; found: " + withoutValues(f.found);
    return line;
}

void write(const Failure& failure) {
    emit(format(failure, std::chrono::system_clock::now()));
}

void note(std::string_view operation, std::string_view text) {
    emit(isoTime(std::chrono::system_clock::now()) + " " + std::string(operation) + ": " +
         withoutValues(text));
}

void setProgramName(const std::string& name) {
    std::lock_guard lock(state().mutex);
    state().program = name;
}

void setEnabled(bool on) {
    std::lock_guard lock(state().mutex);
    state().enabled = on;
}

bool enabled() {
    std::lock_guard lock(state().mutex);
    return state().enabled;
}

void setSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

void Repeats::failed(const Failure& failure) {
    std::lock_guard lock(mutex_);
    const std::string cause =
        std::to_string(failure.error) + ' ' + withoutValues(failure.text) + ' ' + failure.server;
    if (times_ == 0)
        since_ = std::chrono::steady_clock::now();
    ++times_;
    if (cause == cause_)
        return;
    cause_ = cause;
    write(failure);
}

void Repeats::succeeded() {
    std::lock_guard lock(mutex_);
    if (times_ == 0)
        return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_)
            .count();
    note(operation_, "works again, after " + std::to_string(times_) + " failures in " +
                         std::to_string(seconds) + " s");
    cause_.clear();
    times_ = 0;
}

} // namespace tovrin::record
