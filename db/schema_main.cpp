// tovrin-schema DATABASE: prints the statements that create the station's database and its two
// tables, exactly as the settings dialog sends them, for scripts that set up a server.
#include "db/create_database.h"
#include "db/statements.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tovrin-schema DATABASE\n", stderr);
        return 2;
    }
    const std::string base = argv[1];
    std::printf("%s\nUSE %s;\n%s\n%s\n", tovrin::db::createDatabaseStatement(base).c_str(),
                tovrin::db::quoteIdentifier(base).c_str(), tovrin::db::sql::kCreateReferenceTable,
                tovrin::db::sql::kCreateResultsTable);
    return 0;
}
