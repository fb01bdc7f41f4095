#include "tools/exchange_command.h"

#include "common/codepage.h"
#include "common/error.h"
#include "common/progress.h"
#include "common/record.h"
#include "common/worker.h"
#include "db/connection.h"
#include "db/connection_settings.h"
#include "db/failure_record.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "globals/password.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TOVRIN_VERSION
#define TOVRIN_VERSION "unknown"
#endif

namespace tovrin {

namespace {

constexpr const char* kProgram = "tovrin-exchange";
// Plain ASCII, in the layout help2man reads, so that a man page can be made from it.
const char* const kHelp =
    "Usage: tovrin-exchange [OPTION]... import [FILE]\n"
    "  or:  tovrin-exchange [OPTION]... export [FILE]\n"
    "Run the counting station's reference import or results export without a window, for\n"
    "the accounting system's nightly run from cron or a systemd timer.\n"
    "\n"
    "  import [FILE]  reload the reference table from the reference file FILE (default:\n"
    "                 base_sh_file of [SCAN] in tovrin.ini), exactly as the station's import\n"
    "                 button does: all or nothing\n"
    "  export [FILE]  write the results table into the results file FILE (default: base_file\n"
    "                 of [SCAN]), exactly as the station's export button does\n"
    "\n"
    "Options:\n"
    "  -c, --config=PATH  read the settings from PATH instead of tovrin.ini in the folder\n"
    "                     of this program (the station's folder)\n"
    "  -v, --verbose      also report a success, and the cause of a failure: one line\n"
    "                     per failure naming the server, the error number and the\n"
    "                     server's own text\n"
    "  -h, --help         display this help and exit\n"
    "  -V, --version      output version information and exit\n"
    "\n"
    "The outcome is reported on standard error in the station's own words, and nothing on a\n"
    "success unless --verbose is given. On a terminal the bytes read (import) or the rows\n"
    "written (export) are shown while the work runs. Run it as the account that saved the\n"
    "settings: the protected password in tovrin.ini opens only for that account on that\n"
    "machine.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  an unforeseen failure\n"
    "  2  a wrong command line\n"
    "  3  no usable settings: tovrin.ini missing or unreadable (the message says\n"
    "     which), no file named, or TLS keys that cannot be used\n"
    "  4  the password in tovrin.ini was protected by another account or on another\n"
    "     machine; nothing was sent\n"
    "  5  the file cannot be read (import) or written (export); nothing changed\n"
    "  6  the reference file was refused (not a good file); the table is unchanged\n"
    "  7  the server refused: the login or a right, the certificate (refused or\n"
    "     expired), TLS required but not offered, a missing table; a person must mend\n"
    "     it; the table and the results file are as they were\n"
    "  8  the connection broke while the new rows were being made the table's, and which\n"
    "     rows it holds could not be found out: run the import again\n"
    "  9  no server, a connection broken, a frozen or busy server: it may mend itself,\n"
    "     try again later; the table and the results file are as they were\n";

struct Arguments {
    std::string command; // "import" or "export"
    std::optional<std::string> file;
    std::optional<std::string> config;
    bool verbose = false;
};

void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

int usageError(const std::string& text) {
    say(std::string(kProgram) + ": " + text);
    say(std::string("Try '") + kProgram + " --help' for more information.");
    return kExitUsage;
}

// nullopt with `exit` set: the program ends there (help, version or a wrong command line).
std::optional<Arguments> parse(int argc, char** argv, int& exit) {
    Arguments a;
    bool options = true;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "-h" || arg == "--help")) {
            std::fputs(kHelp, stdout);
            exit = kExitDone;
            return std::nullopt;
        } else if (options && (arg == "-V" || arg == "--version")) {
            std::printf("%s (tovrin) %s\n", kProgram, TOVRIN_VERSION);
            exit = kExitDone;
            return std::nullopt;
        } else if (options && (arg == "-v" || arg == "--verbose")) {
            a.verbose = true;
        } else if (options && (arg == "-c" || arg == "--config")) {
            if (i + 1 >= argc) {
                exit = usageError("option '" + arg + "' requires an argument");
                return std::nullopt;
            }
            a.config = argv[++i];
        } else if (options && arg.rfind("--config=", 0) == 0) {
            a.config = arg.substr(9);
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            exit = usageError("unknown option '" + arg + "'");
            return std::nullopt;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        exit = usageError("import or export is missing");
        return std::nullopt;
    }
    if (words[0] != "import" && words[0] != "export") {
        exit = usageError("unknown command '" + words[0] + "'");
        return std::nullopt;
    }
    if (words.size() > 2) {
        exit = usageError("one file at most");
        return std::nullopt;
    }
    a.command = words[0];
    if (words.size() == 2)
        a.file = words[1];
    if ((a.file && a.file->empty()) || (a.config && a.config->empty())) {
        exit = usageError("an empty file name");
        return std::nullopt;
    }
    return a;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

// The progress of the work on the terminal, redrawn in place a few times a second from a
// thread of its own; nothing at all when standard error is not a terminal (a log, the journal).
class ProgressLine {
public:
    ProgressLine(const Progress& progress, bool import) : progress_(progress), import_(import) {
        if (!::isatty(STDERR_FILENO))
            return;
        // The command line has no window to hand work back to (db/background.h): the worker
        // only draws on the terminal and is stopped when the work ends.
        worker_.emplace();
        worker_->post([this] {
            std::unique_lock lock(mutex_);
            while (
                !changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; }))
                draw();
        });
    }
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Draws the last state and ends the line, so the message that follows stands on its own.
    void finish() {
        if (!worker_)
            return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.reset();
        if (drawn_) {
            draw();
            std::fputs("\n", stderr);
            std::fflush(stderr);
        }
    }

private:
    void draw() {
        const std::uint64_t done = progress_.done();
        const std::uint64_t total = progress_.total();
        std::string line;
        if (import_) {
            line = "read " + megabytes(done);
            if (total > 0)
                line += " of " + megabytes(total) + " (" +
                        std::to_string(std::min<std::uint64_t>(done, total) * 100 / total) + "%)";
        } else {
            line = std::to_string(done) + " rows written";
        }
        // Padding covers what a longer line before left standing.
        line.resize(std::max<std::size_t>(line.size(), 40), ' ');
        std::fputs(("\r" + line).c_str(), stderr);
        std::fflush(stderr);
        drawn_ = true;
    }

    const Progress& progress_;
    bool import_;
    std::optional<Worker> worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool drawn_ = false;
};

// The exchange runs on the station's work connection, under its names (they stand in its
// messages).
int runImport(const Arguments& a, const ConnectionSettings& settings, const std::string& path) {
    db::OwnConnection station(2, settings);
    Progress progress;
    ImportDetail detail;
    ImportOutcome outcome = ImportOutcome::Failed;
    {
        ProgressLine line(progress, true);
        outcome = importReferenceFile(station.query, path, systemCodePage(), &progress, &detail);
    }
    if (outcome == ImportOutcome::Loaded) {
        if (a.verbose)
            say(importMessage(outcome));
        return kExitDone;
    }
    say(importMessage(outcome));
    if (outcome == ImportOutcome::Unknown)
        return kExitUnknown;
    switch (detail.failure) {
    case ImportFailure::Unreadable:
        return kExitFile;
    case ImportFailure::BadFile:
        return kExitBadFile;
    case ImportFailure::Server:
        return detail.mayMendItself ? kExitAway : kExitServer;
    case ImportFailure::None:
        break;
    }
    return kExitOther;
}

int runExport(const Arguments& a, const ConnectionSettings& settings, const std::string& path) {
    db::OwnConnection station(2, settings);
    Progress progress;
    try {
        std::uint64_t rows = 0;
        {
            ProgressLine line(progress, false);
            rows = exportResultsFile(station.query, path, systemCodePage(), &progress);
        }
        if (a.verbose) {
            say(kExportedMessage);
            say(std::string(kProgram) + ": " + std::to_string(rows) + " rows written to " + path);
        }
        return kExitDone;
    } catch (const FileError& e) {
        // The station shows the error's text itself.
        say(e.what());
        return kExitFile;
    } catch (const db::ServerError& e) {
        say(e.what());
        return db::mayMendItself(e.number(), e.connecting()) ? kExitAway : kExitServer;
    } catch (const Error& e) {
        say(e.what());
        return kExitServer;
    }
}

// The record of failures for --verbose: held while the work runs (a progress line may stand
// on the terminal), and written after the outcome's own message.
class HeldRecord {
public:
    explicit HeldRecord(bool verbose) {
        record::setProgramName(kProgram);
        record::setEnabled(verbose);
        record::setSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~HeldRecord() {
        record::setSink({});
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_)
            say(line);
    }
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Empty when the settings file can be read; else why not, telling a missing file from one
// that stands but cannot be read.
std::string settingsFileFault(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR
                   ? "no settings file " + path
                   : "the settings file " + path + " cannot be read: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "the settings file " + path + " cannot be read: not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return "the settings file " + path + " cannot be read: " + std::strerror(errno);
    ::close(fd);
    return {};
}

} // namespace

int runExchangeCommand(int argc, char** argv) {
    int exit = kExitDone;
    const std::optional<Arguments> parsed = parse(argc, argv, exit);
    if (!parsed)
        return exit;
    const Arguments& a = *parsed;
    const HeldRecord held(a.verbose);
    try {
        if (a.config)
            setConfigFilePath(*a.config);
        const std::string config = configFilePath();
        // A station starts without its file; a scheduled run without it has nothing to do and
        // says so, rather than trying an empty server name.
        if (const std::string fault = settingsFileFault(config); !fault.empty()) {
            say(std::string(kProgram) + ": " + fault);
            return kExitSettings;
        }
        try {
            ReadConfig();
        } catch (const Error& e) {
            say(std::string(kProgram) + ": " + config + ": " + e.what());
            return kExitSettings;
        }
        if (passwordUnreadable()) {
            say(std::string(kProgram) + ": the password in " + config +
                " was protected by another user account or on another machine (or this "
                "account's key in " +
                passwordKeyDir() +
                " is gone), and this account cannot read it: run tovrin-exchange as the "
                "account that saved the settings, or save them again as this one");
            return kExitPassword;
        }
        // Read once: the run goes on with these, as the station does from its start.
        const ConnectionSettings settings = connectionSettings();
        // TLS as the station speaks it; keys that cannot be used stop the run before any
        // connection, never a silent plain one.
        if (const std::string tlsError = db::useTlsKeys(settings.tls); !tlsError.empty()) {
            say(std::string(kProgram) + ": " + config + ": " + tlsError);
            return kExitSettings;
        }
        const bool import = a.command == "import";
        const std::string path = a.file ? *a.file : import ? BaseShFile : OutFile;
        if (path.empty()) {
            say(std::string(kProgram) + ": no " +
                (import ? "reference file named (base_sh_file" : "results file named (base_file") +
                " in [SCAN] of " + config + "), and no FILE given");
            return kExitSettings;
        }
        return import ? runImport(a, settings, path) : runExport(a, settings, path);
    } catch (const std::exception& e) {
        say(std::string(kProgram) + ": " + e.what());
    } catch (...) {
    }
    return kExitOther;
}

} // namespace tovrin
