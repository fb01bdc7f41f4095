#pragma once
// The MySQL client library, loaded with dlopen at the first connection and unloaded when the
// last connection closes, so the station starts and shows its windows without it.
//
// Threads: acquire() and release() may be called from any thread; each thread uses its own
// Connection objects. A worker thread that connects holds a ThreadScope for as long as it
// runs (see below).
#include <string>
#include <vector>

namespace tovrin::db {

// The functions of the loaded library (db/client_api.h, for db/ alone).
struct ClientApi;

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

    private:
        bool held_ = false;
    };
};

} // namespace tovrin::db
