#include "db/column_fit.h"

#include "common/utf8.h"

namespace tovrin::db {

std::string fitToColumn(std::string_view value, const ColumnLimit& limit) {
    std::string out;
    out.reserve(value.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < value.size();) {
        const Utf8Sequence c = decodeUtf8(value, i);
        const std::size_t n = c.length;
        if (limit.maxChars != 0 && chars == limit.maxChars)
            break;
        const bool replaced = limit.threeByteCharset && c.wellFormed && c.codePoint >= 0x10000;
        const std::size_t stored = replaced ? 1 : n;
        if (limit.maxBytes != 0 && out.size() + stored > limit.maxBytes)
            break;
        if (replaced)
            out += '?';
        else
            out.append(value.substr(i, n));
        ++chars;
        i += n;
    }
    return out;
}

} // namespace tovrin::db
