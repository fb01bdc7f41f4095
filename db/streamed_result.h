#pragma once
// A statement's rows read as the server sends them, one at a time, instead of the whole result
// being stored first: for reading a large table straight into a file with memory flat in the
// number of rows.
#include "db/connection.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin::db {

// The values of one row, in the order the columns were asked for; NULL reads as an empty view.
// The views live until the callback returns.
using StreamedRow = std::span<const std::string_view>;

// Runs `statement` on the open `connection` on behalf of the query named `queryName`, and hands
// every row to `row` as it arrives, with the columns named in `columns` (matched without regard
// to case). Returns the number of rows.
//
// Failures, as the query would raise them:
// - the server refuses the statement, or the transfer breaks off: "<connection name> : Error
//   executing query: <server text>";
// - a named column is missing from the result: "<query name> : Field not found : "<name>"",
//   raised when the first row is read, naming the first missing column in `columns` order.
//   A result without rows never fails for it.
// - once rows flow, none arrives for `stallSeconds` (0: no such bound; the connection's read
//   bound still holds): the transfer is ended (db::TransferWatch) and fails as lost.
// Whatever `row` throws ends the transfer at once and goes on to the caller. After any failure
// the connection may be unusable: the caller closes it (a work cycle left by an error does).
std::uint64_t streamRows(Connection& connection, const std::string& queryName,
                         const std::string& statement, std::span<const std::string> columns,
                         const std::function<void(StreamedRow)>& row, unsigned stallSeconds = 0);

} // namespace tovrin::db
