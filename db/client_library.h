#pragma once
// The MySQL client library, loaded with dlopen at the first connection and unloaded when the
// last connection closes, so the station starts and shows its windows without it.
//
// Threads: acquire() and release() may be called from any thread; each thread uses its own
// Connection objects. A worker thread that connects holds a ThreadScope for as long as it
// runs (see below).
#include <mysql.h>
#include <string>
#include <vector>

namespace tovrin::db {

// The functions the station calls, resolved from the loaded library.
struct ClientApi {
    decltype(&::mysql_server_init) server_init = nullptr;
    decltype(&::mysql_server_end) server_end = nullptr;
    decltype(&::mysql_init) init = nullptr;
    decltype(&::mysql_options) options = nullptr;
    decltype(&::mysql_real_connect) real_connect = nullptr;
    decltype(&::mysql_select_db) select_db = nullptr;
    decltype(&::mysql_close) close = nullptr;
    decltype(&::mysql_query) query = nullptr;
    decltype(&::mysql_real_query) real_query = nullptr;
    decltype(&::mysql_real_escape_string) real_escape_string = nullptr;
    decltype(&::mysql_error) error = nullptr;
    decltype(&::mysql_errno) error_number = nullptr;
    decltype(&::mysql_store_result) store_result = nullptr;
    // Rows read as they arrive, for the results export.
    decltype(&::mysql_use_result) use_result = nullptr;
    decltype(&::mysql_num_fields) num_fields = nullptr;
    decltype(&::mysql_num_rows) num_rows = nullptr;
    decltype(&::mysql_fetch_field_direct) fetch_field_direct = nullptr;
    decltype(&::mysql_fetch_row) fetch_row = nullptr;
    decltype(&::mysql_fetch_lengths) fetch_lengths = nullptr;
    decltype(&::mysql_free_result) free_result = nullptr;
    decltype(&::mysql_get_server_info) get_server_info = nullptr;
    // The reference import: local data served from memory, statements sent while the next
    // one is built.
    decltype(&::mysql_set_local_infile_handler) set_local_infile_handler = nullptr;
    decltype(&::mysql_send_query) send_query = nullptr;
    decltype(&::mysql_read_query_result) read_query_result = nullptr;
    decltype(&::mysql_affected_rows) affected_rows = nullptr;
    // Optional: MariaDB Connector/C keeps them only as empty functions; libmysqlclient needs
    // mysql_thread_end before a thread that used it ends.
    decltype(&::mysql_thread_init) thread_init = nullptr;
    decltype(&::mysql_thread_end) thread_end = nullptr;
};

class ClientLibrary {
public:
    // The file names tried in order; tests point this at a name that does not exist.
    static void setFileNames(std::vector<std::string> names);
    static const std::vector<std::string>& fileNames();

    // Loads and initialises the library if no connection holds it yet and counts one more
    // connection. Throws Error("Can not load default MySQL library ...") when it cannot.
    static const ClientApi& acquire();
    // Counts a connection off; the last one shuts the library down and unloads it.
    static void release();
    static bool loaded();
    // Valid while the calling thread holds the library (an open connection or a ThreadScope).
    static const ClientApi& api();

    // Held by a worker thread (not the main thread) around all its database work: it keeps
    // the library loaded and calls mysql_thread_init at the start and mysql_thread_end at the
    // end, which libmysqlclient needs to free the thread's memory. When the library cannot be
    // loaded it holds nothing; the thread's first connection then reports why.
    class ThreadScope {
    public:
        ThreadScope();
        ~ThreadScope();
        ThreadScope(const ThreadScope&) = delete;
        ThreadScope& operator=(const ThreadScope&) = delete;
        bool holdsLibrary() const { return held_; }

    private:
        bool held_ = false;
    };
};

} // namespace tovrin::db
