#pragma once
// Every statement the station sends.
namespace tovrin::db::sql {

inline constexpr const char* kList = "select * from base order by id DESC;";
inline constexpr const char* kLookup = "select * from shtr_base where shtr=:shtr;";
inline constexpr const char* kRecord =
    "INSERT INTO base VALUES (null,:cnt,:nomename,:nomename_s,:sernum,:shtr)";
inline constexpr const char* kDeleteEntry = "delete from base where id=:id";
inline constexpr const char* kClearResults = "delete from base";
inline constexpr const char* kClearReference = "delete from shtr_base";
inline constexpr const char* kInsertReference =
    "INSERT INTO shtr_base VALUES (null,:nomename,:nomename_s,:sernum,:shtr)";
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
inline constexpr const char* kAddReferenceIndex =
    "ALTER TABLE `shtr_base` ADD INDEX `shtr` (`shtr`(20))";

} // namespace tovrin::db::sql
