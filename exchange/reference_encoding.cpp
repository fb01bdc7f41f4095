/*
 * Chooses the encoding name expat is created with from a document's first bytes, or refuses with
 * nullptr. The byte order mark is looked for first; what follows it goes to parseDeclaration,
 * after asciiFromUtf16 has narrowed it if the mark says UTF-16. The declared name is then weighed
 * against the mark, which it may confirm but not contradict. No state is kept between calls, and
 * the names returned are string literals, so the caller frees nothing.
 */
#include "exchange/reference_encoding.h"

#include "common/ascii.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tovrin {

namespace {

enum class Mark { None, Utf8, Utf16LE, Utf16BE };

// The XML declaration's encoding name. `text` is the start of the document as ASCII.
struct Declaration {
    bool malformed = false;
    bool hasEncoding = false;
    // A lowered copy, not a view: for UTF-16 the parsed text is a temporary, gone once the
    // declaration has been read.
    std::string encoding;
};

// Walks the name="value" pairs up to "?>" and keeps only the encoding; other names are passed over
// unchecked, and a repeated encoding overwrites the earlier one.
Declaration parseDeclaration(std::string_view text) {
    Declaration d;
    if (text.size() < 6 || text.substr(0, 5) != "<?xml" || !isXmlSpace(text[5]))
        return d; // no declaration ("<?xml-stylesheet" is a processing instruction)
    std::size_t i = 5;
    auto skipSpace = [&] {
        while (i < text.size() && isXmlSpace(text[i]))
            ++i;
    };
    for (;;) {
        skipSpace();
        if (i + 1 < text.size() && text[i] == '?' && text[i + 1] == '>')
            return d;
        std::size_t nameBegin = i;
        while (i < text.size() &&
               ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z')))
            ++i;
        std::string_view name = text.substr(nameBegin, i - nameBegin);
        skipSpace();
        // Text that ends before "?>" also lands here with an empty name, so a declaration cut off
        // by the end of `text` counts as malformed.
        if (name.empty() || i >= text.size() || text[i] != '=') {
            d.malformed = true;
            return d;
        }
        ++i;
        skipSpace();
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
            d.malformed = true;
            return d;
        }
        char quote = text[i++];
        std::size_t valueEnd = text.find(quote, i);
        if (valueEnd == std::string_view::npos) {
            d.malformed = true;
            return d;
        }
        if (name == "encoding") {
            d.hasEncoding = true;
            d.encoding = asciiLowered(text.substr(i, valueEnd - i));
        }
        i = valueEnd + 1;
    }
}

// The start of a UTF-16 document as ASCII, up to the first code unit outside ASCII.
std::string asciiFromUtf16(std::string_view bytes, bool bigEndian) {
    std::string out;
    // The bound i + 1 leaves out an odd last byte, which is half a code unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned char hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        unsigned char lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        if (hi != 0 || lo >= 0x80 || lo == 0)
            break;
        out.push_back(char(lo));
    }
    return out;
}

// Compares exactly, so `name` must already be lower case, as parseDeclaration leaves it.
bool isLatin1Name(const std::string& name) {
    static constexpr std::array<std::string_view, 9> names = {
        "iso-8859-1", "iso_8859-1", "latin1",      "iso-ir-100", "l1",
        "ibm819",     "cp819",      "csisolatin1", "iso8859-1"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

const char* decideReferenceEncoding(const std::string& head) {
    Mark mark = Mark::None;
    if (head.size() >= 3 && head.compare(0, 3, "\xEF\xBB\xBF") == 0)
        mark = Mark::Utf8;
    else if (head.size() >= 2 && head.compare(0, 2, "\xFE\xFF") == 0)
        mark = Mark::Utf16BE;
    else if (head.size() >= 2 && head.compare(0, 2, "\xFF\xFE") == 0)
        mark = Mark::Utf16LE;

    std::string_view rest(head);
    Declaration decl;
    switch (mark) {
    case Mark::None:
        decl = parseDeclaration(rest);
        break;
    case Mark::Utf8:
        decl = parseDeclaration(rest.substr(3));
        break;
    case Mark::Utf16LE:
    case Mark::Utf16BE:
        decl = parseDeclaration(asciiFromUtf16(rest.substr(2), mark == Mark::Utf16BE));
        break;
    }
    if (decl.malformed)
        return nullptr;
    // expat would take a zero byte at the start for UTF-16 without a mark; a zero byte is
    // never part of an XML document, so such a file is refused here.
    if (mark == Mark::None || mark == Mark::Utf8) {
        // Only the first two bytes after any mark are looked at: '<' followed by zero, UTF-16LE
        // without its mark, is refused.
        std::string_view body = rest.substr(mark == Mark::Utf8 ? 3 : 0, 2);
        if (body.find('\0') != std::string_view::npos)
            return nullptr;
    }

    switch (mark) {
    case Mark::None:
        // Without a mark or a declared encoding XML's default applies; an empty head ends here
        // too.
        if (!decl.hasEncoding || decl.encoding == "utf-8")
            return "UTF-8";
        if (isLatin1Name(decl.encoding))
            return "ISO-8859-1";
        return nullptr;
    case Mark::Utf8:
        // The mark says UTF-8; a declaration naming anything else contradicts it.
        return !decl.hasEncoding || decl.encoding == "utf-8" ? "UTF-8" : nullptr;
    case Mark::Utf16LE:
    case Mark::Utf16BE: {
        const bool be = mark == Mark::Utf16BE;
        const char* name = be ? "UTF-16BE" : "UTF-16LE";
        // The mark has settled the byte order, so the plain names fit either one, but "utf-16be"
        // after the bytes FF FE is refused.
        if (!decl.hasEncoding || decl.encoding == "utf-16" || decl.encoding == "unicode" ||
            decl.encoding == (be ? "utf-16be" : "utf-16le"))
            return name;
        return nullptr;
    }
    }
    return nullptr;
}

} // namespace tovrin
