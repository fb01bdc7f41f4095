#pragma once
// The client library's functions as db/ calls them, resolved from the library that
// ClientLibrary loaded. Only db/ includes this: the rest of the station talks to the server
// through db/'s own types.
#include <cstddef>
#include <mysql.h>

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
    // NULL on a plain connection.
    decltype(&::mysql_get_ssl_cipher) get_ssl_cipher = nullptr;
    // May be null (a client library without it).
    decltype(&::mysql_get_socket) get_socket = nullptr;
    // Optional, Connector/C's own: registers a function called with every piece any
    // connection reads or writes (db/greeting_watch.h).
    int (*register_io_callback)(my_bool,
                                void (*)(int, MYSQL*, const unsigned char*, std::size_t)) = nullptr;
    // Optional: MariaDB Connector/C keeps them only as empty functions; libmysqlclient needs
    // mysql_thread_end before a thread that used it ends.
    decltype(&::mysql_thread_init) thread_init = nullptr;
    decltype(&::mysql_thread_end) thread_end = nullptr;
};

} // namespace tovrin::db
