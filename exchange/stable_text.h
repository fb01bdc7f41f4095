#pragma once
// The round trip through the code page (UTF8ToSys, then SysToUTF8) costs a normalisation and
// two iconv passes per value. Most values, Russian names on a Cyrillic code page, come back
// unchanged; this finds them cheaply so that only the others make the trip.
#include <bitset>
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
    std::string codePage_;
    bool passThrough_;
    std::bitset<0x10000> stable_;
};

} // namespace tovrin
