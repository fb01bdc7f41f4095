#pragma once
// The server's bulk path for big loads: LOAD DATA LOCAL INFILE fed from memory. The data come
// only from the source the caller gives; a file named by the statement or asked for by the
// server is never read.
#include "db/connection.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct st_mysql;

namespace tovrin::db {

// Writes the next bytes of the data into `buffer` (at most `size`) and returns how many; 0 at
// the end of the data.
using LocalDataSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// Runs `statement`, a LOAD DATA LOCAL INFILE, on `connection` (opened with AcceptLocalData)
// and serves its data from `source`. Throws Error as Connection::execute does. Whatever
// `source` throws ends the load and is thrown again once the connection has been closed: the
// server has then seen an end of data it must not take for a complete load, so nothing of
// that connection is used again (its open transaction is rolled back by the server).
// `asked` tells afterwards whether the server asked for the data at all.
void loadLocalData(Connection& connection, const std::string& statement,
                   const LocalDataSource& source, bool* asked = nullptr);

// Appends `value` as one field of LOAD DATA's default format: fields ended by tab, lines by
// line feed, and backslash as the escape, so that every byte (tab, line feed, carriage return,
// backslash, NUL) arrives as it is and no value reads as NULL.
void appendLoadField(std::string& out, std::string_view value);

// Every connection gets this handler: a request for local data outside loadLocalData is
// refused.
void guardLocalData(st_mysql* handle);

} // namespace tovrin::db
