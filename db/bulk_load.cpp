#include "db/bulk_load.h"

#include "db/client_api.h"
#include "db/client_library.h"
#include "db/transfer_watch.h"

#include <algorithm>
#include <cstring>
#include <errmsg.h>
#include <exception>
#include <mysql.h>

namespace tovrin::db {

namespace {

// What one load shares with the client library's callbacks.
struct Feed {
    const LocalDataSource* source = nullptr;
    // Its clock runs while the library has data of the source to send: not while it is in the
    // source, nor once it has had the end of the data.
    TransferWatch* watch = nullptr;
    std::exception_ptr error;
    bool asked = false;
};

int onInit(void** ptr, const char*, void* userdata) {
    // The name in the request is not looked at: the data come from the feed or not at all.
    *ptr = userdata;
    if (!userdata)
        return 1;
    auto* feed = static_cast<Feed*>(userdata);
    feed->asked = true;
    feed->watch->waiting();
    return 0;
}

int onRead(void* ptr, char* buffer, unsigned int size) {
    auto* feed = static_cast<Feed*>(ptr);
    feed->watch->moved();
    try {
        std::size_t n = (*feed->source)(buffer, size);
        if (n > 0)
            feed->watch->waiting();
        return static_cast<int>(std::min<std::size_t>(n, size));
    } catch (...) {
        feed->error = std::current_exception();
        return -1;
    }
}

void onEnd(void*) {}

int onError(void* ptr, char* message, unsigned int size) {
    const char* text = ptr ? "the local data could not be produced" : "local data refused";
    if (size > 0) {
        std::strncpy(message, text, size - 1);
        message[size - 1] = '\0';
    }
    return CR_UNKNOWN_ERROR;
}

} // namespace

void guardLocalData(st_mysql* handle) {
    ClientLibrary::api().set_local_infile_handler(handle, onInit, onRead, onEnd, onError, nullptr);
}

void loadLocalData(Connection& connection, const std::string& statement,
                   const LocalDataSource& source, bool* asked) {
    Feed feed;
    feed.source = &source;
    const ClientApi& api = ClientLibrary::api();
    api.set_local_infile_handler(connection.handle(), onInit, onRead, onEnd, onError, &feed);
    try {
        // While the data are sent, a server that takes none of them for the connection's write
        // bound has stopped reading (frozen, or gone without closing). The client library would
        // go on waiting for its read bound as well, which a load sets long for the answer at
        // the end: the watch closes the socket at the write bound instead, and the statement
        // fails as lost.
        TransferWatch watch(connection, connection.WriteTimeout);
        feed.watch = &watch;
        connection.execute(statement);
    } catch (...) {
        if (asked)
            *asked = feed.asked;
        if (feed.error) {
            connection.setConnected(false);
            std::rethrow_exception(feed.error);
        }
        guardLocalData(connection.handle());
        throw;
    }
    if (asked)
        *asked = feed.asked;
    guardLocalData(connection.handle());
    // The source failed, yet the library ended the data and read a good answer: never
    // take that for a complete load.
    if (feed.error) {
        connection.setConnected(false);
        std::rethrow_exception(feed.error);
    }
}

void appendLoadField(std::string& out, std::string_view value) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char* escaped = nullptr;
        switch (c) {
        case '\\':
            escaped = "\\\\";
            break;
        case '\t':
            escaped = "\\t";
            break;
        case '\n':
            escaped = "\\n";
            break;
        case '\r':
            escaped = "\\r";
            break;
        case '\0':
            escaped = "\\0";
            break;
        default:
            continue;
        }
        out.append(value.substr(from, i - from));
        out.append(escaped);
        from = i + 1;
    }
    out.append(value.substr(from));
}

} // namespace tovrin::db
