#pragma once
// Every statement the station sends. A statement put together at run time takes only what
// varies from its caller: a table name or a session id the caller has checked to be letters,
// digits and '_', a number, a literal already quoted; its fixed parts stand here.
#include <array>
#include <cstdint>
#include <string>

namespace tovrin::db::sql {

// The list query's statement as the window's description gives it: every results row, newest
// first. The station never sends it (a read of the whole table): the grid reads the same rows
// in pages (the list's statements below). Tests read small tables with it.
inline constexpr const char* kList = "select * from base order by id DESC;";
// The work connection's statements.
inline constexpr const char* kLookup = "select * from shtr_base where shtr=:shtr;";
inline constexpr const char* kRecord =
    "INSERT INTO base VALUES (null,:cnt,:nomename,:nomename_s,:sernum,:shtr)";
inline constexpr const char* kDeleteEntry = "delete from base where id=:id";
inline constexpr const char* kClearResults = "delete from base";
inline constexpr const char* kClearReference = "delete from shtr_base";
inline constexpr const char* kExport = "select * from base;";
inline constexpr const char* kCreateReferenceTable =
    "CREATE TABLE IF NOT EXISTS `shtr_base` (`id` int(11) NOT NULL AUTO_INCREMENT,`nomename` "
    "text NOT NULL,`nomename_s` text NOT NULL,`sernum` text NOT NULL,`shtr` text NOT "
    "NULL,PRIMARY KEY (`id`)) AUTO_INCREMENT=1 ;";
inline constexpr const char* kCreateResultsTable =
    "CREATE TABLE IF NOT EXISTS `base` (`id` int(11) NOT NULL AUTO_INCREMENT,`cnt` "
    "int(11),`nomename` VARCHAR (100) NOT NULL,`nomename_s` VARCHAR (100) NOT NULL,`sernum` "
    "VARCHAR (20) NOT NULL,`shtr` VARCHAR (20) NOT NULL,PRIMARY KEY (`id`)) AUTO_INCREMENT=1 ;";

// The station's own, beside the creation of the reference table: the lookup's index on shtr.
// Any index whose first column is shtr with a prefix of at least 13 characters (an EAN-13)
// serves the lookup, whatever its name, so one of those is never doubled.
inline constexpr const char* kReferenceTableStands =
    "select count(*) from information_schema.TABLES where TABLE_SCHEMA = database() and "
    "TABLE_NAME = 'shtr_base'";
inline constexpr const char* kReferenceIndexStands =
    "select count(*) from information_schema.STATISTICS where TABLE_SCHEMA = database() and "
    "TABLE_NAME = 'shtr_base' and SEQ_IN_INDEX = 1 and COLUMN_NAME = 'shtr' and (SUB_PART is "
    "null or SUB_PART >= 13) and INDEX_TYPE not in ('FULLTEXT', 'SPATIAL')";
// 20 characters: every code the results table's shtr column holds.
inline constexpr const char* kReferenceIndex = "INDEX `shtr` (`shtr`(20))";

// The database itself; `quotedBase` is a quoted identifier.
inline std::string createDatabase(const std::string& quotedBase) {
    return "CREATE DATABASE IF NOT EXISTS " + quotedBase +
           " DEFAULT CHARACTER SET utf8 COLLATE utf8_general_ci;";
}

// The session and the server process, as unique as its settings make it: two nodes of a
// cluster differ in host name or port, two servers on one host in port and data folder, and
// two runs of one server in the second it started (session ids start again at 1). Within one
// statement UNIX_TIMESTAMP() and Uptime are both counted from the statement's start, so the
// difference is the start second itself. MariaDB has the status in information_schema, MySQL
// 8 only in performance_schema; no row (a server that will not tell) is no identity.
inline constexpr const char* kServerIdentityMariaDB =
    "select concat_ws(' ', connection_id(), @@hostname, @@port, @@datadir, @@server_id, "
    "started) from (select unix_timestamp() - cast(VARIABLE_VALUE as signed) as started from "
    "information_schema.GLOBAL_STATUS where VARIABLE_NAME = 'UPTIME') as run";
inline constexpr const char* kServerIdentityMySQL =
    "select concat_ws(' ', connection_id(), @@hostname, @@port, @@datadir, @@server_id, "
    "started) from (select unix_timestamp() - cast(VARIABLE_VALUE as signed) as started from "
    "performance_schema.global_status where VARIABLE_NAME = 'Uptime') as run";
// Ends a lost session (its id, digits) from a fresh connection, and looks whether it is gone.
inline std::string killSession(const std::string& session) {
    return "KILL " + session;
}
inline std::string sessionListed(const std::string& session) {
    return "select count(*) from information_schema.PROCESSLIST where ID = " + session;
}
// Whether a session (its id, digits) is still at work on a statement: its COMMAND ("Sleep"
// once its answer has gone), or "-" when it is gone.
inline std::string sessionAtWork(const std::string& session) {
    return "select coalesce((select COMMAND from information_schema.PROCESSLIST where ID = " +
           session + "), '-')";
}

// What each column of a table holds, in its own character set.
inline constexpr const char* kColumnLimits =
    "select COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME, CHARACTER_MAXIMUM_LENGTH, "
    "CHARACTER_OCTET_LENGTH, COLUMN_TYPE from information_schema.COLUMNS where "
    "TABLE_SCHEMA = database() and TABLE_NAME = :table";

// The list of results: rows newer than `id` identical to a row recorded (byte for byte, as
// stored, each value compared as its column's own character set stores it; `sets`: the
// columns' sets, letters, digits and '_', empty for the value's bytes as sent), and the pages
// of the list, counted from the newest row read (`top`).
inline std::string countSameEntries(const std::array<std::string, 4>& sets) {
    const char* const columns[] = {"nomename", "nomename_s", "sernum", "shtr"};
    std::string sql = "select count(*) from base where id>:id and cnt=:cnt";
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const std::string parameter = std::string(":") + columns[i];
        sql += std::string(" and binary ") + columns[i] + "=" +
               (sets[i].empty() ? parameter
                                : "binary convert(" + parameter + " using " + sets[i] + ")");
    }
    return sql;
}
// After a lost answer of "X" or "Очистить базу": the rows it was about that still stand.
inline constexpr const char* kEntryStands = "select count(*) from base where id=:id";
inline constexpr const char* kEntriesUpToStand = "select count(*) from base where id<=:id";
inline constexpr const char* kEntriesStand = "select count(*) from base";
inline std::string listNewest(std::int64_t rows) {
    return "select * from base order by id DESC limit " + std::to_string(rows);
}
inline std::string countUpTo(std::int64_t top) {
    return "select count(*) from base where id<=" + std::to_string(top);
}
inline std::string countUpTo(std::int64_t top, std::int64_t since) {
    return countUpTo(top) + " and id>" + std::to_string(since);
}
inline std::string listBelow(std::int64_t key, std::int64_t rows) {
    return "select * from base where id<" + std::to_string(key) + " order by id DESC limit " +
           std::to_string(rows);
}
inline std::string listAbove(std::int64_t key, std::int64_t top, std::int64_t rows) {
    return "select * from base where id>" + std::to_string(key) +
           " and id<=" + std::to_string(top) + " order by id limit " + std::to_string(rows);
}
inline std::string listNewestFrom(std::int64_t top, std::int64_t rows, std::int64_t offset) {
    return "select * from base where id<=" + std::to_string(top) + " order by id DESC limit " +
           std::to_string(rows) + " offset " + std::to_string(offset);
}
inline std::string listOldestFrom(std::int64_t top, std::int64_t rows, std::int64_t offset) {
    return "select * from base where id<=" + std::to_string(top) + " order by id limit " +
           std::to_string(rows) + " offset " + std::to_string(offset);
}

// The export: a results table holding characters beyond U+FFFF is read in utf8mb4.
inline constexpr const char* kResultsWide =
    "select count(*) from information_schema.COLUMNS where TABLE_SCHEMA = database() and "
    "TABLE_NAME = 'base' and CHARACTER_SET_NAME in ('utf8mb4', 'utf16', 'utf16le', "
    "'utf32', 'gb18030')";
inline constexpr const char* kResultsInUtf8mb4 = "SET character_set_results = utf8mb4";

// The import of the reference table.
inline constexpr const char* kImportSession =
    "select connection_id(), @@local_infile, @@max_allowed_packet, "
    "@@character_set_client, @@auto_increment_increment";
inline constexpr const char* kStartTransaction = "START TRANSACTION";
inline constexpr const char* kCommit = "COMMIT";
inline constexpr const char* kRollback = "ROLLBACK";
// The ids standing: "<lowest> <highest>", both 0 for an empty table.
inline constexpr const char* kReferenceIdRange =
    "select concat(coalesce(min(id), 0), ' ', coalesce(max(id), 0)) from shtr_base";
inline constexpr const char* kNextReferenceId = "select coalesce(max(id), 0) + 1 from shtr_base";
inline constexpr const char* kShowCreateReference = "SHOW CREATE TABLE `shtr_base`";
// A fresh table nobody else sees is built in bulk without checking each row; `firstId`
// (digits, or empty for the table's own counter) is the id of the first row the next
// statement inserts, the rest following it.
inline std::string uncheckedBulkLoad(const std::string& firstId) {
    return "SET SESSION unique_checks = 0, foreign_key_checks = 0" +
           (firstId.empty() ? std::string() : ", insert_id = " + firstId);
}
// `id` (digits) is the id of the first row the next statement inserts, the rest following it.
inline std::string firstInsertId(const std::string& id) {
    return "SET SESSION insert_id = " + id;
}
// The rows' statements: the import's pending rows follow the head, comma-separated, each
// "(null,'<nomename>','<nomename_s>','<sernum>','<shtr>')" with the values escaped.
// With explicit ids each row starts "(<id>," instead.
inline std::string insertHead(const std::string& table) {
    return "INSERT INTO `" + table + "` VALUES ";
}
// Hex literals: '\t' and '\\' mean other bytes under NO_BACKSLASH_ESCAPES. `withIds`: each
// line starts with the row's id.
inline std::string loadReference(const std::string& table, const std::string& charset,
                                 bool withIds = false) {
    return "LOAD DATA LOCAL INFILE 'reference' INTO TABLE `" + table + "` CHARACTER SET " +
           charset +
           " FIELDS TERMINATED BY X'09' ENCLOSED BY '' ESCAPED BY X'5C' LINES TERMINATED BY "
           "X'0A' STARTING BY '' (" +
           (withIds ? "id, " : "") + "nomename, nomename_s, sernum, shtr)";
}
// A row too long for one statement: its values, column `i` in "@tovrin_value<i>", are put
// together a piece at a time (the caller appends the piece's literal between start and end),
// then inserted from the variables.
inline std::string oversizedValue(int i) {
    return "@tovrin_value" + std::to_string(i);
}
inline void startOversizedPiece(std::string& sql, const std::string& variable, bool appended) {
    sql.assign("SET ").append(variable).append(" = ");
    if (appended)
        sql.append("concat(").append(variable).append(", ");
}
inline void endOversizedPiece(std::string& sql, bool appended) {
    if (appended)
        sql += ')';
}
// `id`: digits, or "null" for the table's counter.
inline std::string insertOversized(const std::string& table, const std::string& id = "null") {
    return "INSERT INTO `" + table + "` VALUES (" + id +
           ",@tovrin_value0,@tovrin_value1,@tovrin_value2,@tovrin_value3)";
}
// The rights an account needs to swap shtr_base for a fresh table.
inline constexpr std::array<const char*, 4> kSwapRights = {"TRIGGER", "CREATE", "DROP", "ALTER"};
// The triggers on shtr_base, how many of kSwapRights the account holds, its lookup indexes, and
// whether its engine has transactions.
inline std::string referenceTableFacts() {
    const std::string grantee =
        "concat('''', left(current_user(), char_length(current_user()) - "
        "char_length(substring_index(current_user(), '@', -1)) - 1), '''@''', "
        "substring_index(current_user(), '@', -1), '''')";
    std::string rights;
    for (const char* right : kSwapRights)
        rights += (rights.empty() ? "'" : ", '") + std::string(right) + "'";
    return "select (select count(*) from information_schema.TRIGGERS where "
           "EVENT_OBJECT_SCHEMA = database() and EVENT_OBJECT_TABLE = 'shtr_base'), (select "
           "count(distinct PRIVILEGE_TYPE) from (select PRIVILEGE_TYPE from "
           "information_schema.USER_PRIVILEGES where GRANTEE = " +
           grantee +
           " union all select PRIVILEGE_TYPE from information_schema.SCHEMA_PRIVILEGES where "
           "GRANTEE = " +
           grantee +
           " and database() like TABLE_SCHEMA union all select PRIVILEGE_TYPE from "
           "information_schema.TABLE_PRIVILEGES where GRANTEE = " +
           grantee +
           " and TABLE_SCHEMA = database() and TABLE_NAME = 'shtr_base') p where "
           "PRIVILEGE_TYPE in (" +
           rights + ")), (" + std::string(kReferenceIndexStands) +
           "), (select e.TRANSACTIONS from information_schema.TABLES t join "
           "information_schema.ENGINES e on e.ENGINE = t.ENGINE where t.TABLE_SCHEMA = "
           "database() and t.TABLE_NAME = 'shtr_base')";
}
// Whether the server is a node of a Galera cluster (a server without the variable is none).
inline constexpr const char* kClusterNode = "select @@global.wsrep_on";
// The swap: a fresh table like shtr_base, filled, renamed in its place.
inline std::string createLikeReference(const std::string& table) {
    return "CREATE TABLE `" + table + "` LIKE `shtr_base`";
}
// The fresh table's numbering continues at `nextId` (digits; none if empty), and it gets the
// lookup's index if `addIndex`; empty: no change.
inline std::string freshReferenceChanges(const std::string& nextId, bool addIndex) {
    std::string changes = nextId.empty() ? "" : "AUTO_INCREMENT = " + nextId;
    if (addIndex)
        changes += (changes.empty() ? "ADD " : ", ADD ") + std::string(kReferenceIndex);
    return changes;
}
inline std::string alterTable(const std::string& table, const std::string& changes) {
    return "ALTER TABLE `" + table + "` " + changes;
}
// The lookup's index added to a reference table that lacks it.
inline std::string addReferenceIndex() {
    return alterTable("shtr_base", std::string("ADD ") + kReferenceIndex);
}
inline std::string dropTable(const std::string& table) {
    return "DROP TABLE `" + table + "`";
}
inline std::string dropTableIfExists(const std::string& table) {
    return "DROP TABLE IF EXISTS `" + table + "`";
}
inline std::string swapReference(const std::string& old, const std::string& fresh) {
    return "RENAME TABLE `shtr_base` TO `" + old + "`, `" + fresh + "` TO `shtr_base`";
}
// The tables of this session's imports, and those of imports whose session has ended.
inline std::string leftoverTables(const std::string& session) {
    return "select TABLE_NAME from information_schema.TABLES where TABLE_SCHEMA = database() "
           "and TABLE_NAME rlike '^shtr_base_(new|old)_[0-9]+$' and "
           "(substring_index(TABLE_NAME, '_', -1) = " +
           session +
           " or substring_index(TABLE_NAME, '_', -1) not in (select ID from "
           "information_schema.PROCESSLIST))";
}
// After a lost rename: "<fresh stands><old stands>" ("01", "10", ...); both are literals.
inline std::string tablesStanding(const std::string& freshLiteral, const std::string& oldLiteral) {
    return "select concat(sum(TABLE_NAME = " + freshLiteral + "), sum(TABLE_NAME = " + oldLiteral +
           ")) from information_schema.TABLES where TABLE_SCHEMA = database()";
}
// After a lost commit: "<count> <lowest id> <highest id>", the ids 0 for an empty table.
inline constexpr const char* kReferenceAfterCommit =
    "select concat(count(*), ' ', coalesce(min(id), 0), ' ', coalesce(max(id), 0)) from "
    "shtr_base";

} // namespace tovrin::db::sql
