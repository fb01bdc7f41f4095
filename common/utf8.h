#pragma once
// Reading UTF-8 one character at a time.
#include <cstddef>
#include <string_view>

namespace tovrin {

struct Utf8Sequence {
    char32_t codePoint = 0; // meaningful only when wellFormed
    std::size_t length = 1; // bytes taken, at least 1
    bool wellFormed = false;
};

// The character that starts at `at` (< text.size()). A well-formed sequence is the shortest
// form of a code point up to U+10FFFF that is not a surrogate. Anything else is ill-formed and
// takes a byte that cannot start a sequence alone, or a possible lead byte together with the
// continuation bytes that follow it, up to the length the lead byte announces.
constexpr Utf8Sequence decodeUtf8(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07u, least = 0x10000;
    } else {
        return {0, 1, false};
    }
    std::size_t taken = 1;
    for (; taken < length && at + taken < text.size() && (byte(at + taken) & 0xC0) == 0x80; ++taken)
        cp = (cp << 6) | (byte(at + taken) & 0x3Fu);
    if (taken < length || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, taken, false};
    return {cp, length, true};
}

} // namespace tovrin
