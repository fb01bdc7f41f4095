#include "common/codepage.h"

#include "common/ascii.h"
#include "common/utf8.h"

#include <QString>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <map>
#include <memory>

namespace tovrin {

namespace {

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// iconv handles are costly to open; the export converts every value, so keep one per pair.
class Converter {
public:
    Converter(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open's own failure value is (iconv_t)-1.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts; an input sequence that cannot be converted becomes '?', skipping `skip` bytes.
    std::string convert(const std::string& in, std::size_t skip) {
        std::string out;
        out.reserve(in.size() * 2 + 4);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char buf[1024];
        while (srcLeft > 0) {
            char* dst = buf;
            std::size_t dstLeft = sizeof buf;
            std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, std::size_t(dst - buf));
            if (r == std::size_t(-1)) {
                if (errno == E2BIG)
                    continue;
                // EILSEQ or EINVAL: a converter that composes (CP1255, CP1258) may still hold
                // the character before the offending input; it comes out first, then the '?'.
                flush(out);
                out.push_back('?');
                std::size_t n = std::min(skip, srcLeft);
                src += n;
                srcLeft -= n;
            }
        }
        flush(out);
        return out;
    }

private:
    // Writes out what the converter holds back and returns it to its initial state.
    void flush(std::string& out) {
        char buf[64];
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        out.append(buf, std::size_t(dst - buf));
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }

    iconv_t cd_;
};

Converter& converter(const std::string& to, const std::string& from) {
    thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<Converter>> cache;
    auto& slot = cache[{to, from}];
    if (!slot)
        slot = std::make_unique<Converter>(to, from);
    return *slot;
}

// Decodes UTF-8 into UTF-16, each malformed sequence becoming '?'.
QString decodeUtf8Lenient(const std::string& s) {
    QString out;
    out.reserve(qsizetype(s.size()));
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Sequence c = decodeUtf8(s, i);
        i += c.length;
        if (!c.wellFormed) {
            out.append(QLatin1Char('?'));
        } else if (c.codePoint >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(c.codePoint)));
            out.append(QChar(QChar::lowSurrogate(c.codePoint)));
        } else {
            out.append(QChar(char16_t(c.codePoint)));
        }
    }
    return out;
}

} // namespace

std::string systemCodePage() {
    static const std::string cp = [] {
        std::setlocale(LC_ALL, "");
        // The C/POSIX locale (none configured, or one named that is not installed) names no
        // real code page, only ASCII: taken as UTF-8, as current runtimes coerce it, so that
        // no name is transliterated for want of a locale.
        const char* ctype = std::setlocale(LC_CTYPE, nullptr);
        if (!ctype || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0)
            return std::string("UTF-8");
        const char* c = nl_langinfo(CODESET);
        return std::string(c && *c ? c : "UTF-8");
    }();
    return cp;
}

bool isUtf8CodePage(const std::string& codePage) {
    return equalsIgnoringAsciiCase(codePage, "UTF-8") || equalsIgnoringAsciiCase(codePage, "UTF8");
}

std::string SysToUTF8(const std::string& text, const std::string& codePage) {
    if (isAscii(text) || isUtf8CodePage(codePage))
        return text;
    Converter& c = converter("UTF-8", codePage);
    if (!c.ok())
        return text;
    return c.convert(text, 1);
}

std::string SysToUTF8(const std::string& text) {
    return SysToUTF8(text, systemCodePage());
}

std::string UTF8ToSys(const std::string& text, const std::string& codePage) {
    if (isAscii(text) || isUtf8CodePage(codePage))
        return text;
    QString composed = decodeUtf8Lenient(text).normalized(QString::NormalizationForm_C);
    // Hand iconv UTF-32 so that one unconvertible character is exactly one step to skip.
    const std::u32string wide = composed.toStdU32String();
    std::string in(reinterpret_cast<const char*>(wide.data()), wide.size() * 4);
    Converter& c = converter(codePage + "//TRANSLIT",
                             std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE");
    if (!c.ok())
        return text;
    return c.convert(in, 4);
}

std::string UTF8ToSys(const std::string& text) {
    return UTF8ToSys(text, systemCodePage());
}

} // namespace tovrin
