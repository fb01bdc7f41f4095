#include "db/client_library.h"

#include "common/error.h"
#include "db/client_api.h"
#include "db/greeting_watch.h"
#include <dlfcn.h>
#include <mutex>

namespace tovrin::db {

namespace {

struct State {
    std::mutex mutex; // guards everything below
    // MariaDB Connector/C 3, whose header the code is built against. MySQL's libmysqlclient
    // shares the function names, not the option numbers or structures: it is never taken.
    std::vector<std::string> names{"libmariadb.so.3"};
    void* handle = nullptr;
    std::string loadedName;
    // The greeting watch's hook is in the library's list. The library cannot take a lone hook
    // off its list again, so it is registered once for as long as the library stays in memory.
    bool hookRegistered = false;
    int users = 0;
    ClientApi api;
};

State& state() {
    static State s;
    return s;
}

template <typename F> bool resolve(void* h, const char* symbol, F& slot) {
    slot = reinterpret_cast<F>(dlsym(h, symbol));
    return slot != nullptr;
}

// Whether the library has the interface of the header the code was built against: MariaDB
// Connector/C 3 gives its own functions the symbol version libmariadb_3 (libmysqlclient.so.21
// has no mariadb_get_infov at all). A library without symbol versions answers every version
// asked for, so a made-up one must find nothing.
bool builtAgainst(void* h) {
    return dlvsym(h, "mariadb_get_infov", "libmariadb_3") != nullptr &&
           dlvsym(h, "mariadb_get_infov", "tovrin_no_such_version") == nullptr;
}

bool resolveAll(void* h, ClientApi& a) {
    // Not in every client library: the streamed result does without them, a connection that
    // demands TLS refuses to start without the second (db/connect.cpp).
    resolve(h, "mysql_get_socket", a.get_socket);
    resolve(h, "ma_pvio_register_callback", a.register_io_callback);
    return resolve(h, "mysql_server_init", a.server_init) &&
           resolve(h, "mysql_server_end", a.server_end) && resolve(h, "mysql_init", a.init) &&
           resolve(h, "mysql_options", a.options) &&
           resolve(h, "mysql_real_connect", a.real_connect) &&
           resolve(h, "mysql_select_db", a.select_db) && resolve(h, "mysql_close", a.close) &&
           resolve(h, "mysql_query", a.query) && resolve(h, "mysql_real_query", a.real_query) &&
           resolve(h, "mysql_real_escape_string", a.real_escape_string) &&
           resolve(h, "mysql_error", a.error) && resolve(h, "mysql_errno", a.error_number) &&
           resolve(h, "mysql_store_result", a.store_result) &&
           resolve(h, "mysql_use_result", a.use_result) &&
           resolve(h, "mysql_num_fields", a.num_fields) &&
           resolve(h, "mysql_num_rows", a.num_rows) &&
           resolve(h, "mysql_fetch_field_direct", a.fetch_field_direct) &&
           resolve(h, "mysql_fetch_row", a.fetch_row) &&
           resolve(h, "mysql_fetch_lengths", a.fetch_lengths) &&
           resolve(h, "mysql_free_result", a.free_result) &&
           resolve(h, "mysql_get_server_info", a.get_server_info) &&
           resolve(h, "mysql_set_local_infile_handler", a.set_local_infile_handler) &&
           resolve(h, "mysql_send_query", a.send_query) &&
           resolve(h, "mysql_read_query_result", a.read_query_result) &&
           resolve(h, "mysql_affected_rows", a.affected_rows) &&
           resolve(h, "mysql_get_ssl_cipher", a.get_ssl_cipher) &&
           (resolve(h, "mysql_thread_init", a.thread_init) || true) &&
           (resolve(h, "mysql_thread_end", a.thread_end) || true);
}

[[noreturn]] void failToLoad() {
    const auto& n = state().names;
    std::string first = n.empty() ? std::string() : n.front();
    std::string second = n.size() > 1 ? n[1] : first;
    throw Error("Can not load default MySQL library (\"" + first + "\" or \"" + second +
                "\"). Check your installation.");
}

} // namespace

void ClientLibrary::setFileNames(std::vector<std::string> names) {
    std::lock_guard lock(state().mutex);
    state().names = std::move(names);
}

const std::vector<std::string>& ClientLibrary::fileNames() {
    return state().names;
}

const ClientApi& ClientLibrary::acquire() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.handle) {
        for (const auto& name : s.names) {
            void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h)
                continue;
            ClientApi a;
            if (builtAgainst(h) && resolveAll(h, a) && a.server_init(0, nullptr, nullptr) == 0) {
                s.handle = h;
                s.api = a;
                s.loadedName = name;
                if (a.register_io_callback && !s.hookRegistered)
                    s.hookRegistered = a.register_io_callback(1, &greetingWatchCallback) == 0;
                if (!s.hookRegistered)
                    s.api.register_io_callback = nullptr;
                break;
            }
            dlclose(h);
        }
        if (!s.handle)
            failToLoad();
    }
    ++s.users;
    return s.api;
}

void ClientLibrary::release() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.users == 0)
        return;
    if (--s.users == 0 && s.handle) {
        s.api.server_end();
        dlclose(s.handle);
        s.api = ClientApi{};
        s.handle = nullptr;
        // Gone from memory, the library's list of hooks went with it.
        if (void* still = dlopen(s.loadedName.c_str(), RTLD_LAZY | RTLD_NOLOAD))
            dlclose(still);
        else
            s.hookRegistered = false;
    }
}

bool ClientLibrary::loaded() {
    std::lock_guard lock(state().mutex);
    return state().handle != nullptr;
}

const ClientApi& ClientLibrary::api() {
    return state().api;
}

ClientLibrary::ThreadScope::ThreadScope() {
    try {
        const ClientApi& a = acquire();
        held_ = true;
        if (a.thread_init)
            a.thread_init();
    } catch (const Error&) {
    }
}

ClientLibrary::ThreadScope::~ThreadScope() {
    if (!held_)
        return;
    if (const ClientApi& a = api(); a.thread_end)
        a.thread_end();
    release();
}

} // namespace tovrin::db
