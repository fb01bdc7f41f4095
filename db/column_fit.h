#pragma once
// What a column can hold. A strict server refuses a value that does not fit, a non-strict one
// stores it changed; the station fits every value itself, the way a non-strict server stores
// it, so that the same row is stored under every sql_mode.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::db {

// The characters of a single-byte character set (latin1, cp1251 ...), each stored in one byte.
class SingleByteRepertoire;

struct ColumnLimit {
    std::size_t maxChars = 0;     // 0: no limit in characters
    std::size_t maxBytes = 0;     // 0: no limit in bytes (of the stored form)
    bool threeByteCharset = true; // utf8 (utf8mb3): no character beyond U+FFFF
    // Set for a single-byte character set (threeByteCharset is then not looked at).
    const SingleByteRepertoire* singleByte = nullptr;
};

// The columns of the two tables as the station creates them (database in utf8).
inline constexpr ColumnLimit kVarchar100{100, 0, true};
inline constexpr ColumnLimit kVarchar20{20, 0, true};
inline constexpr ColumnLimit kText{0, 65535, true};

// `value` as the column stores it: each character that the charset lacks becomes "?", then
// the text is cut after the last whole character that fits. `value` must be valid UTF-8 (as
// every text of the station is); a malformed byte is kept as it is.
std::string fitToColumn(std::string_view value, const ColumnLimit& limit);

// Whether `value` is stored exactly as it is (a quick test for the common case; false may
// also mean that it would have been).
bool fitsAsItIs(std::string_view value, const ColumnLimit& limit);

// A text column as information_schema.COLUMNS describes it (DATA_TYPE, CHARACTER_SET_NAME,
// CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH). A character set the station does not
// know is taken as the 3-byte utf8; nullopt for a column that holds no text.
std::optional<ColumnLimit> columnLimit(std::string_view dataType, std::string_view characterSet,
                                       std::string_view maxChars, std::string_view maxOctets);

class WorkCycle;

// Sets limits[i] to what column columns[i] of `table` holds, as the server describes it on the
// cycle's connection (a table made before the station's button may be latin1 or utf8mb4, or
// narrower); a column it does not describe keeps its entry. With `characterSets` (as many
// entries as `columns`), characterSets[i] is also set to the character set's name as the server
// gives it, and with `columnTypes` each column's COLUMN_TYPE ("int(11)", "bigint(20) unsigned").
// One statement; throws on failure.
void readColumnLimits(WorkCycle& cycle, const std::string& table,
                      const std::vector<std::string>& columns, std::vector<ColumnLimit>& limits,
                      std::vector<std::string>* characterSets = nullptr,
                      std::vector<std::string>* columnTypes = nullptr);

} // namespace tovrin::db
