#include "db/column_fit.h"

namespace tovrin::db {

namespace {

// Length of the UTF-8 sequence that begins with `lead`; 1 for a byte that begins none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

std::string fitToColumn(std::string_view value, const ColumnLimit& limit) {
    std::string out;
    out.reserve(value.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < value.size();) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(value[i]));
        if (i + n > value.size())
            n = value.size() - i;
        if (limit.maxChars != 0 && chars == limit.maxChars)
            break;
        const bool replaced = limit.threeByteCharset && n == 4;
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
