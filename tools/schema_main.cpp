// tovrin-schema DATABASE: prints the statements that create the station's database and its two
// tables, exactly as the settings dialog sends them to a server that has neither (the reference
// table's lookup index included), for scripts that set up a server.
#include "db/create_database.h"
#include "db/statements.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
const char kUsage[] =
    "usage: tovrin-schema [--] DATABASE\n"
    "Prints the SQL statements that create the station's database DATABASE and its two\n"
    "tables, as the settings dialog's \"Создать базу и таблицы\" sends them to a server that\n"
    "has neither, the reference table's lookup index included; for example\n"
    "  tovrin-schema tovrin | mariadb -u root\n";
} // namespace

int main(int argc, char** argv) {
    std::string base;
    bool named = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!optionsEnd && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!optionsEnd && std::strcmp(arg, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        // A database name that begins with "-" is given after "--", so that a mistyped option
        // never becomes a database of that name.
        if (!optionsEnd && arg[0] == '-') {
            std::fprintf(stderr, "tovrin-schema: unknown option %s\n%s", arg, kUsage);
            return 2;
        }
        if (named) {
            std::fprintf(stderr, "tovrin-schema: one database name only\n%s", kUsage);
            return 2;
        }
        base = arg;
        named = true;
    }
    if (!named || base.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    namespace sql = tovrin::db::sql;
    std::printf("%s\nUSE %s;\n%s\n%s;\n%s\n", tovrin::db::createDatabaseStatement(base).c_str(),
                tovrin::db::quoteIdentifier(base).c_str(), sql::kCreateReferenceTable,
                sql::addReferenceIndex().c_str(), sql::kCreateResultsTable);
    return 0;
}
