#pragma once
// The round trip through the code page (UTF8ToSys, then SysToUTF8) costs a normalisation and
// two iconv passes per value. Most values, Russian names on a Cyrillic code page, come back
// unchanged; this finds them cheaply so that only the others make the trip.
#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

class StableText {
public:
    explicit StableText(const std::string& codePage);

    // Whether SysToUTF8(UTF8ToSys(text)) is `text` itself, decided without converting: true
    // only for valid UTF-8 made of ASCII and of characters that the code page holds, that
    // composition cannot change, and that come back from the code page as themselves.
    bool unchanged(std::string_view text) const;

    // The round trip, skipped where it would change nothing.
    std::string roundTrip(std::string_view text) const;

private:
    // unchanged() reads the text byte by byte through an automaton: a state is "between
    // characters" or "after this two-byte lead byte", so that mixed Cyrillic and ASCII text
    // costs one table look-up per byte and no guessing at branches.
    enum State : std::uint8_t {
        kBetween = 0,
        // 1 + (lead & 0x1F) for the leads 0xC2..0xDF
        kThreeByteLead = 33, // checked on its own: rare in 8-bit code pages
        kRefused = 34,
        kStates
    };
    bool stable(char32_t c) const { return c < 0x10000 && stable_[c]; }

    std::string codePage_;
    bool passThrough_;
    std::bitset<0x10000> stable_;
    std::array<std::array<std::uint8_t, 256>, kStates> next_{};
};

} // namespace tovrin
