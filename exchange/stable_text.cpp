#include "exchange/stable_text.h"

#include "common/codepage.h"
#include "common/utf8.h"

#include <QChar>
#include <QString>
#include <cstdint>
#include <cstring>

namespace tovrin {

namespace {

// Blocks without combining marks and without the few letters that compose although they are
// not marks (Indic vowel signs, Hangul jamo): a character from them never joins its
// neighbours.
bool inQuietBlock(char16_t c) {
    return (c >= 0x80 && c <= 0x2FF) || (c >= 0x370 && c <= 0x482) || (c >= 0x48A && c <= 0x52F) ||
           (c >= 0x2000 && c <= 0x22FF) || (c >= 0x2500 && c <= 0x25FF);
}

} // namespace

StableText::StableText(const std::string& codePage)
    : codePage_(codePage), passThrough_(isUtf8CodePage(codePage)) {
    if (passThrough_)
        return;
    for (int b = 0x80; b < 0x100; ++b) {
        const std::string sys(1, char(b));
        const std::string utf8 = SysToUTF8(sys, codePage_);
        const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        if (text.size() != 1)
            continue;
        const QChar c = text.front();
        if (!inQuietBlock(c.unicode()) || c.combiningClass() != 0 ||
            text.normalized(QString::NormalizationForm_C) != text ||
            UTF8ToSys(utf8, codePage_) != sys)
            continue;
        stable_.set(c.unicode());
    }

    for (auto& row : next_)
        row.fill(kRefused);
    for (unsigned b = 0; b < 0x80; ++b)
        next_[kBetween][b] = kBetween;
    for (unsigned lead = 0xC2; lead <= 0xDF; ++lead) {
        next_[kBetween][lead] = std::uint8_t(1 + (lead & 0x1F));
        for (unsigned b = 0x80; b <= 0xBF; ++b)
            if (stable_[((lead & 0x1F) << 6) | (b & 0x3F)])
                next_[1 + (lead & 0x1F)][b] = kBetween;
    }
    for (unsigned lead = 0xE0; lead <= 0xEF; ++lead)
        next_[kBetween][lead] = kThreeByteLead;
}

bool StableText::unchanged(std::string_view text) const {
    if (passThrough_)
        return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    // ASCII alone (quantities, barcodes, series) needs no automaton.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL)
            break;
    }
    unsigned state = kBetween;
    for (; i < n; ++i) {
        state = next_[state][p[i]];
        if (state < kThreeByteLead)
            continue;
        if (state == kRefused)
            return false;
        const Utf8Sequence c = decodeUtf8(text, i);
        if (!c.wellFormed || !stable(c.codePoint))
            return false;
        i += c.length - 1;
        state = kBetween;
    }
    // Not cut off inside a character.
    return state == kBetween;
}

std::string StableText::roundTrip(std::string_view text) const {
    if (unchanged(text))
        return std::string(text);
    return SysToUTF8(UTF8ToSys(std::string(text), codePage_), codePage_);
}

} // namespace tovrin
