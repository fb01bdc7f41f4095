#include "exchange/stable_text.h"

#include "common/codepage.h"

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
}

bool StableText::unchanged(std::string_view text) const {
    if (passThrough_)
        return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) {
            if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80)
                return false;
            cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 2 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80)
                return false;
            cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += 3;
        } else {
            return false; // outside the BMP or malformed: never in an 8-bit code page
        }
        if (!stable_.test(cp))
            return false;
    }
    return true;
}

std::string StableText::roundTrip(std::string_view text) const {
    if (unchanged(text))
        return std::string(text);
    return SysToUTF8(UTF8ToSys(std::string(text), codePage_), codePage_);
}

} // namespace tovrin
