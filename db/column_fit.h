#pragma once
// What a column can hold. A strict server refuses a value that does not fit, a non-strict one
// stores it changed; the station fits every value itself, the way a non-strict server stores
// it, so that the same row is stored under every sql_mode.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrin::db {

struct ColumnLimit {
    std::size_t maxChars = 0;     // 0: no limit in characters
    std::size_t maxBytes = 0;     // 0: no limit in bytes (of the stored form)
    bool threeByteCharset = true; // utf8 (utf8mb3): no character beyond U+FFFF
};

// The columns of the two tables as the station creates them (database in utf8).
inline constexpr ColumnLimit kVarchar100{100, 0, true};
inline constexpr ColumnLimit kVarchar20{20, 0, true};
inline constexpr ColumnLimit kText{0, 65535, true};

// `value` as the column stores it: each character that the charset lacks becomes "?", then
// the text is cut after the last whole character that fits. `value` must be valid UTF-8 (as
// every text of the station is); a malformed byte is kept as it is.
std::string fitToColumn(std::string_view value, const ColumnLimit& limit);

} // namespace tovrin::db
