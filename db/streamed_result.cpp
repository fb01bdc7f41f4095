#include "db/streamed_result.h"

#include "common/ascii.h"
#include "common/error.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include "db/transfer_watch.h"

#include <algorithm>
#include <sys/socket.h>
#include <vector>

namespace tovrin::db {

namespace {

// An unbuffered result. Freeing one that was not read to its end makes the client library read
// and drop every remaining row first; after a failure that would mean waiting for the rest of
// the table, so the socket is shut down first and the drain ends at once.
class Result {
public:
    Result(Connection& connection, MYSQL_RES* result)
        : connection_(connection), api_(ClientLibrary::api()), result_(result) {}
    ~Result() {
        if (!complete_ && api_.get_socket)
            ::shutdown(int(api_.get_socket(connection_.handle())), SHUT_RDWR);
        api_.free_result(result_);
    }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    MYSQL_RES* get() const { return result_; }
    void markComplete() { complete_ = true; }

private:
    Connection& connection_;
    const ClientApi& api_;
    MYSQL_RES* result_;
    bool complete_ = false;
};

} // namespace

std::uint64_t streamRows(Connection& connection, const std::string& queryName,
                         const std::string& statement, std::span<const std::string> columns,
                         const std::function<void(StreamedRow)>& row, unsigned stallSeconds) {
    // The statement may wait long before its first row (behind another session's lock), within
    // the connection's read bound; the rows after it come at once or not at all.
    connection.execute(statement);
    const ClientApi& api = ClientLibrary::api();
    auto transferFailed = [&] {
        return ServerError(
            connection.name() + " : Error executing query: " + api.error(connection.handle()),
            api.error_number(connection.handle()), api.error(connection.handle()), false);
    };
    MYSQL_RES* raw = api.use_result(connection.handle());
    if (!raw)
        throw transferFailed();
    Result result(connection, raw);

    std::vector<unsigned> index(columns.size());
    std::vector<std::string_view> values(columns.size());
    std::uint64_t rows = 0;
    TransferWatch watch(connection, stallSeconds);
    watch.waiting();
    while (MYSQL_ROW r = api.fetch_row(result.get())) {
        watch.moved();
        if (rows == 0) {
            // Looked up at the first row, as reading a field of it would.
            const unsigned n = api.num_fields(result.get());
            for (std::size_t c = 0; c < columns.size(); ++c) {
                unsigned i = 0;
                while (i < n && !equalsIgnoringAsciiCase(
                                    api.fetch_field_direct(result.get(), i)->name, columns[c]))
                    ++i;
                if (i == n)
                    throw Error(queryName + " : Field not found : \"" + columns[c] + "\"");
                index[c] = i;
            }
        }
        const unsigned long* lengths = api.fetch_lengths(result.get());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const char* v = r[index[c]];
            values[c] = v ? std::string_view(v, lengths[index[c]]) : std::string_view();
        }
        ++rows;
        row(values);
        watch.waiting();
    }
    watch.moved();
    if (api.error_number(connection.handle()) != 0) {
        connection.recordStatementError();
        throw transferFailed();
    }
    result.markComplete();
    return rows;
}

} // namespace tovrin::db
