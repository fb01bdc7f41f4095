// tovrin-exchange import|export [FILE]: see tools/exchange_command.h and --help.
#include "tools/exchange_command.h"

#include <csignal>

int main(int argc, char** argv) {
    // A file-size limit or a reader gone from our standard error must end the work with its
    // message and the old file, never kill the process half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    return tovrin::runExchangeCommand(argc, argv);
}
