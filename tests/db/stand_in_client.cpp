// A library with the client library's function names and none of MariaDB Connector/C's symbol
// versions, as MySQL's libmysqlclient or a library built without versions looks to dlopen.
// Its start-up succeeds, as the real one's would; every other function fails.
extern "C" {
#define STAND_IN(name)                                                                             \
    int name() {                                                                                   \
        return 1;                                                                                  \
    }
int mysql_server_init() {
    return 0;
}
void mysql_server_end() {}
STAND_IN(mysql_init)
STAND_IN(mysql_options)
STAND_IN(mysql_real_connect)
STAND_IN(mysql_select_db)
STAND_IN(mysql_close)
STAND_IN(mysql_query)
STAND_IN(mysql_real_query)
STAND_IN(mysql_real_escape_string)
STAND_IN(mysql_error)
STAND_IN(mysql_errno)
STAND_IN(mysql_store_result)
STAND_IN(mysql_use_result)
STAND_IN(mysql_num_fields)
STAND_IN(mysql_num_rows)
STAND_IN(mysql_fetch_field_direct)
STAND_IN(mysql_fetch_row)
STAND_IN(mysql_fetch_lengths)
STAND_IN(mysql_free_result)
STAND_IN(mysql_get_server_info)
STAND_IN(mysql_set_local_infile_handler)
STAND_IN(mysql_send_query)
STAND_IN(mysql_read_query_result)
STAND_IN(mysql_affected_rows)
STAND_IN(mysql_get_ssl_cipher)
STAND_IN(mariadb_get_infov)
}
