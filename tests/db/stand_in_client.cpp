// A library with the client library's function names and none of MariaDB Connector/C's symbol
// versions, as MySQL's libmysqlclient or a library built without versions looks to dlopen.
// Its start-up succeeds, as the real one's would; every other function fails. (The names are
// pasted together: this defines them, nothing here calls the client library.)
extern "C" {
#define STAND_IN(name, result)                                                                     \
    int mysql_##name() {                                                                           \
        return result;                                                                             \
    }
STAND_IN(server_init, 0)
STAND_IN(server_end, 0)
STAND_IN(init, 1)
STAND_IN(options, 1)
STAND_IN(real_connect, 1)
STAND_IN(select_db, 1)
STAND_IN(close, 1)
STAND_IN(query, 1)
STAND_IN(real_query, 1)
STAND_IN(real_escape_string, 1)
STAND_IN(error, 1)
STAND_IN(errno, 1)
STAND_IN(store_result, 1)
STAND_IN(use_result, 1)
STAND_IN(num_fields, 1)
STAND_IN(num_rows, 1)
STAND_IN(fetch_field_direct, 1)
STAND_IN(fetch_row, 1)
STAND_IN(fetch_lengths, 1)
STAND_IN(free_result, 1)
STAND_IN(get_server_info, 1)
STAND_IN(set_local_infile_handler, 1)
STAND_IN(send_query, 1)
STAND_IN(read_query_result, 1)
STAND_IN(affected_rows, 1)
STAND_IN(get_ssl_cipher, 1)
int mariadb_get_infov() {
    return 1;
}
}
