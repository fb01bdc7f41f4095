#pragma once
// What the tests read of the reference table shtr_base and of the tables a table swap
// makes beside it, from outside the station (through TestServer).
#include "tests/helpers/test_server.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tovrin::test {

// The names of the tables of a table swap that stand in `db` besides shtr_base, once the
// replaced table that an import drops after its answer has gone (or 30 s have passed): none
// once an import is over, whatever became of it.
inline std::string swapTablesStanding(TestServer& server, const std::string& db,
                                      const std::string& expected = "") {
    std::string names;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        names = server
                    .value(db, "select coalesce(group_concat(TABLE_NAME order by TABLE_NAME), '') "
                               "from information_schema.TABLES where TABLE_SCHEMA = database() "
                               "and TABLE_NAME like 'shtr\\_base\\_%'")
                    .value_or("NULL");
        if (names == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return names;
}
// The same, "0" for none.
inline std::string swapTablesLeft(TestServer& server, const std::string& db) {
    const std::string names = swapTablesStanding(server, db);
    return names.empty() ? "0" : names;
}

// Puts two known rows into shtr_base, as an earlier import would have left them. (A latin1
// table keeps "?" for the Cyrillic.)
inline void seedReference(TestServer& server, const std::string& db) {
    server.exec(db, "SET sql_mode = ''; delete from shtr_base; insert into shtr_base values "
                    "(null,'Старое','Ст','1','4600000000001'),"
                    "(null,'Old','O','2','4600000000002')");
}

// The indexes on shtr_base.shtr in `db` as name(prefix length), in name order, separated by
// spaces ("code(12) shtr(20)"); empty for none. An index of the whole column has no prefix
// and is not listed.
inline std::optional<std::string> indexesOnCode(TestServer& server, const std::string& db) {
    return server.value(db, "select coalesce(group_concat(concat(INDEX_NAME, '(', SUB_PART, ')') "
                            "order by INDEX_NAME separator ' '), '') from "
                            "information_schema.STATISTICS where TABLE_SCHEMA = database() and "
                            "TABLE_NAME = 'shtr_base' and COLUMN_NAME = 'shtr'");
}

} // namespace tovrin::test
