#include "exchange/results_writer.h"

#include "common/codepage.h"
#include "common/error.h"
#include "common/utf8.h"
#include "exchange/stable_text.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin {

namespace {

// Rows are written to the file in pieces of this size while they arrive.
constexpr std::size_t kFlushAt = 1 << 20;
constexpr std::size_t kSlack = std::size_t{64} * 1024;

// ---------------------------------------------------------------- values

// Characters written as references; every other byte stands as it is, apart from those that
// XML cannot carry.
constexpr auto kEscapes = [] {
    std::array<const char*, 256> t{};
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['"'] = "&quot;";
    t['\t'] = "&#x9;";
    t['\n'] = "&#xA;";
    t['\r'] = "&#xD;";
    return t;
}();
constexpr std::size_t kLongestEscape = 6; // "&quot;"

constexpr unsigned kSpecial = 1;  // a control character or a character to escape
constexpr unsigned kNonAscii = 2; // a byte of a multi-byte character (or a stray one)

constexpr auto kByteKinds = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 0x20; ++b)
        t[b] = kSpecial;
    t['&'] = t['<'] = t['"'] = kSpecial;
    for (int b = 0x80; b < 0x100; ++b)
        t[b] = kNonAscii;
    return t;
}();

// Which kinds of bytes `text` holds, sixteen at a time where the processor can.
unsigned classify(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    unsigned kinds = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i quot = _mm_set1_epi8('"');
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed: bytes from 0x80 compare below the space too, and are told apart by their
        // top bit.
        const __m128i low = _mm_cmplt_epi8(b, space);
        const __m128i marks = _mm_or_si128(
            _mm_cmpeq_epi8(b, amp), _mm_or_si128(_mm_cmpeq_epi8(b, lt), _mm_cmpeq_epi8(b, quot)));
        const unsigned high = unsigned(_mm_movemask_epi8(b));
        const unsigned special = unsigned(_mm_movemask_epi8(_mm_or_si128(low, marks))) & ~high;
        kinds |= (special ? kSpecial : 0) | (high ? kNonAscii : 0);
    }
#endif
    for (; i < n; ++i)
        kinds |= kByteKinds[p[i]];
    return kinds;
}

bool carriedByXml(char32_t cp) {
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Whether the non-ASCII bytes of `text` are well-formed UTF-8 of characters that XML carries.
bool xmlUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence c = decodeUtf8(text, i);
        if (!c.wellFormed || !carriedByXml(c.codePoint))
            return false;
        i += c.length;
    }
    return true;
}

// Writes `text` escaped to `out` (room for kLongestEscape bytes per byte of text), each
// character that XML cannot carry as "?"; returns the end.
char* escapeXmlInto(char* out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (const char* escaped = kEscapes[c]) {
                const std::size_t len = std::strlen(escaped);
                std::copy_n(escaped, len, out);
                out += len;
            } else {
                *out++ = c < 0x20 ? '?' : char(c);
            }
            ++i;
            continue;
        }
        // One "?" for a malformed sequence as a whole, as the conversion to the code page
        // counts it, and for a character that XML cannot carry.
        const Utf8Sequence s = decodeUtf8(text, i);
        if (!s.wellFormed || !carriedByXml(s.codePoint)) {
            *out++ = '?';
        } else {
            std::memcpy(out, p + i, s.length);
            out += s.length;
        }
        i += s.length;
    }
    return out;
}

} // namespace

ResultsFileWriter::ResultsFileWriter(const std::string& path, const std::string& codePage)
    : file_(path), text_(codePage), utf8_(isUtf8CodePage(codePage)) {
    capacity_ = kFlushAt + kSlack;
    buffer_ = std::make_unique<char[]>(capacity_);
    literal("<?xml version=\"1.0\"?>\r\n");
}

ResultsFileWriter::~ResultsFileWriter() = default;

char* ResultsFileWriter::room(std::size_t bytes) {
    if (capacity_ - used_ < bytes) {
        flush();
        if (capacity_ < bytes) {
            buffer_ = std::make_unique<char[]>(bytes);
            capacity_ = bytes;
        }
    }
    return buffer_.get() + used_;
}

void ResultsFileWriter::literal(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
}

void ResultsFileWriter::value(std::string_view text) {
    if (text.empty())
        return;
    unsigned kinds = classify(text);
    // ASCII passes the code page unchanged.
    if ((kinds & kNonAscii) && !text_.unchanged(text)) {
        converted_ = text_.roundTrip(text);
        text = converted_;
        kinds = classify(text);
    }
    // After the code page, the text is well-formed UTF-8 of the code page's characters; on a
    // UTF-8 code page it is the database's text as it is, and checked here.
    const bool plain = !(kinds & kSpecial) && (!(kinds & kNonAscii) || !utf8_ || xmlUtf8(text));
    if (plain) {
        std::memcpy(room(text.size()), text.data(), text.size());
        used_ += text.size();
        return;
    }
    char* out = room(text.size() * kLongestEscape);
    used_ += std::size_t(escapeXmlInto(out, text) - out);
}

void ResultsFileWriter::addRow(std::string_view cnt, std::string_view shtr, std::string_view sernum,
                               std::string_view nomename, std::string_view nomename_s) {
    if (rows_++ == 0)
        literal("<tovrin>\r\n");
    literal("  <base_shtr cnt=\"");
    value(cnt);
    literal("\" shtr=\"");
    value(shtr);
    literal("\" sernum=\"");
    value(sernum);
    literal("\" nomename=\"");
    value(nomename);
    literal("\" nomename_s=\"");
    value(nomename_s);
    literal("\"/>\r\n");
    if (used_ >= kFlushAt)
        flush();
}

void ResultsFileWriter::flush() {
    if (used_ == 0)
        return;
    file_.write(std::string_view(buffer_.get(), used_));
    used_ = 0;
}

void ResultsFileWriter::commit() {
    literal(rows_ == 0 ? "<tovrin/>\r\n" : "</tovrin>\r\n");
    flush();
    file_.commit();
}

void writeResultsFile(const std::string& path, const std::vector<ResultRow>& rows,
                      const std::string& codePage) {
    ResultsFileWriter writer(path, codePage);
    for (const ResultRow& r : rows)
        writer.addRow(r.cnt ? std::string_view(*r.cnt) : std::string_view(), r.shtr, r.sernum,
                      r.nomename, r.nomename_s);
    writer.commit();
}

void writeResultsFile(const std::string& path, const std::vector<ResultRow>& rows) {
    writeResultsFile(path, rows, systemCodePage());
}

} // namespace tovrin
