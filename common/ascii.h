#pragma once
// Letter case in ASCII only: names in the station's files and statements (ini sections and
// keys, column and parameter names, encoding names) compare this way, whatever the locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrin {

constexpr char asciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A-Z turned to a-z; every other byte stays.
inline std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

// Equal once A-Z and a-z are taken as the same letters.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

} // namespace tovrin
