#include "db/bulk_load.h"

#include "db/client_api.h"
#include "db/client_library.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <errmsg.h>
#include <exception>
#include <mutex>
#include <mysql.h>
#include <sys/socket.h>
#include <thread>

namespace tovrin::db {

namespace {

using Clock = std::chrono::steady_clock;

// What one load shares with the client library's callbacks and with its watch.
struct Feed {
    const LocalDataSource* source = nullptr;
    std::exception_ptr error;
    bool asked = false;
    // For the watch: when the library last came back for more data, and whether it is in the
    // source now or has had the end of the data.
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point sent{};
    bool inSource = false;
    bool sending = false;
    bool finished = false;

    void mark(bool nowInSource, bool stillSending) {
        std::lock_guard lock(mutex);
        inSource = nowInSource;
        sending = stillSending;
        sent = Clock::now();
    }
};

int onInit(void** ptr, const char*, void* userdata) {
    // The name in the request is not looked at: the data come from the feed or not at all.
    *ptr = userdata;
    if (!userdata)
        return 1;
    auto* feed = static_cast<Feed*>(userdata);
    feed->asked = true;
    feed->mark(false, true);
    return 0;
}

int onRead(void* ptr, char* buffer, unsigned int size) {
    auto* feed = static_cast<Feed*>(ptr);
    feed->mark(true, true);
    try {
        std::size_t n = (*feed->source)(buffer, size);
        feed->mark(false, n > 0);
        return static_cast<int>(std::min<std::size_t>(n, size));
    } catch (...) {
        feed->error = std::current_exception();
        feed->mark(false, false);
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

// While the data are sent, a server that takes none of them for the connection's write bound
// has stopped reading (frozen, or gone without closing). The client library would go on
// waiting for its read bound as well, which a load sets long for the answer at the end: the
// watch closes the socket at the write bound instead, and the statement fails as lost.
class SendWatch {
public:
    SendWatch(Feed& feed, int socket, unsigned boundSeconds) : feed_(feed) {
        if (socket < 0 || boundSeconds == 0)
            return;
        // A watchdog beside the calling thread, joined with the load, not work handed back to a
        // window (db/background.h): it calls nothing of the client library, only shutdown().
        thread_ = std::thread([this, socket, bound = std::chrono::seconds(boundSeconds)] {
            std::unique_lock lock(feed_.mutex);
            while (!feed_.finished) {
                const bool waiting = feed_.sending && !feed_.inSource;
                if (waiting && Clock::now() - feed_.sent >= bound) {
                    ::shutdown(socket, SHUT_RDWR);
                    return;
                }
                feed_.changed.wait_for(lock, waiting ? feed_.sent + bound - Clock::now()
                                                     : Clock::duration(bound));
            }
        });
    }
    ~SendWatch() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(feed_.mutex);
            feed_.finished = true;
        }
        feed_.changed.notify_all();
        thread_.join();
    }
    SendWatch(const SendWatch&) = delete;
    SendWatch& operator=(const SendWatch&) = delete;

private:
    Feed& feed_;
    std::thread thread_;
};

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
        const int socket = api.get_socket ? int(api.get_socket(connection.handle())) : -1;
        SendWatch watch(feed, socket, connection.WriteTimeout);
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
