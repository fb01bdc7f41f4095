#pragma once
// tovrin-exchange: the station's reference import and results export without a window, for a
// scheduler (cron, a systemd timer). The work is exchange/'s, exactly as the station's buttons
// run it; this adds the command line, the exit codes and the progress on a terminal.

namespace tovrin {

// What the program's exit status tells a scheduler. The values are documented in --help and
// docs/exchange.md: keep them.
enum ExchangeExit : int {
    kExitDone = 0,
    kExitOther = 1,    // anything unforeseen
    kExitUsage = 2,    // a wrong command line
    kExitSettings = 3, // no usable settings: tovrin.ini missing or unreadable, no file named,
                       // TLS keys that cannot be used
    kExitPassword = 4, // the protected password belongs to another account or machine
    kExitFile = 5,     // the file cannot be read (import) or written (export)
    kExitBadFile = 6,  // the reference file was refused; the table unchanged
    kExitServer = 7,   // the server refused: a login, a right, a certificate, TLS not offered
                       // where it is required, a missing table; a person must mend it
    kExitUnknown = 8,  // the answer of the final statement was lost: run it again
    kExitAway = 9,     // no server, a connection broken, a frozen or busy server: may mend
                       // itself, try again later
};

// The whole program: parses the arguments, writes to standard output and standard error and
// returns the exit status.
int runExchangeCommand(int argc, char** argv);

} // namespace tovrin
