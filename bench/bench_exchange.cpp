// The exchange benchmark's worker: one process per measured run, so that its peak memory is
// the run's own. Driven by bench/run-exchange, which times it against the server's peers.
//
//   bench_exchange generate FILE COUNT     a reference file of COUNT items
//   bench_exchange create DATABASE         the station's database and tables
//   bench_exchange import DATABASE FILE    ReadShtrFromXML of FILE into DATABASE
//   bench_exchange export DATABASE FILE [CODEPAGE]
//                                          the results export of DATABASE into FILE, the values
//                                          through CODEPAGE ("locale": the locale's, as a user
//                                          runs it; default CP1251)
//
// The server comes from MYSQL_TCP_PORT; the account from TOVRIN_BENCH_USER and
// TOVRIN_BENCH_PASSWORD. Values pass through CP1251, as on a Russian workstation.
#include "db/connection.h"
#include "db/create_database.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "ui/boxes.h"
#include "ui/exchange_actions.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

class Boxes : public tovrin::BoxAnswerer {
public:
    bool answer(tovrin::BoxKind, const std::string& text) override {
        last = text;
        return false;
    }
    std::string last;
};

int generate(const char* path, long count) {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<base>\n";
    for (long i = 0; i < count; ++i) {
        out << "  <item shtr=\"" << 4600000000000L + i << "\" sernum=\"С" << i % 997
            << "\" nomename=\"";
        if (i % 10 == 0)
            out << "Молоко «Домик в деревне» 3,2% &amp; сливки №" << i;
        else
            out << "Кефир обезжиренный, бутылка 0,5 л №" << i;
        out << "\" nomename_s=\"Кеф " << i % 100 << "\"/>\n";
    }
    out << "</base>\n";
    return out ? 0 : 1;
}

long peakKilobytes() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "generate")
        return generate(argv[2], std::atol(argv[3]));
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool create = argc == 3 && mode == "create";
    const bool exportCodePage = argc == 5 && mode == "export";
    if (!create && !exportCodePage && (argc != 4 || (mode != "import" && mode != "export"))) {
        std::fprintf(stderr, "usage: bench_exchange generate FILE COUNT | create DB | "
                             "import DB FILE | export DB FILE [CODEPAGE]\n");
        return 2;
    }
    const bool import = mode == "import";
    const char* user = std::getenv("TOVRIN_BENCH_USER");
    const char* password = std::getenv("TOVRIN_BENCH_PASSWORD");
    tovrin::db::Connection connection("MySQL50Connection2");
    tovrin::db::Transaction transaction("SQLTransaction2", connection);
    tovrin::db::Query query("SQLQuery2", connection, transaction);
    connection.HostName = "127.0.0.1";
    connection.UserName = user ? user : "";
    connection.Password = password ? password : "";
    connection.DatabaseName = argv[2];
    if (create) {
        try {
            tovrin::db::createDatabaseAndTables(
                query, {"127.0.0.1", argv[2], connection.UserName, connection.Password});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    Boxes boxes;
    tovrin::setBoxAnswerer(&boxes);

    const long before = peakKilobytes();
    const auto start = std::chrono::steady_clock::now();
    try {
        if (import) {
            tovrin::BaseShFile = argv[3];
            tovrin::ReadShtrFromXML(query, "CP1251");
        } else {
            tovrin::OutFile = argv[3];
            const std::string codePage = exportCodePage ? argv[4] : "CP1251";
            if (codePage == "locale")
                tovrin::exportResults(query);
            else
                tovrin::exportResults(query, codePage);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tovrin::setBoxAnswerer(nullptr);
    const bool ok =
        boxes.last == (import ? "База штрихкодов загружена!" : "Данные успешно выгружены!");
    std::printf("%s %.3f s, peak memory %ld KB (%ld KB before the run)\n", ok ? "ok" : "FAILED",
                seconds, peakKilobytes(), before);
    return ok ? 0 : 1;
}
