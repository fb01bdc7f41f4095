#include "exchange/reference_reader.h"

#include "common/ascii.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/posix_file.h"
#include "common/utf8.h"
#include "exchange/stable_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expat.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace tovrin {

namespace {

// Large enough that the XML declaration always fits into the first chunk.
constexpr std::size_t kChunk = std::size_t{256} * 1024;

constexpr std::size_t kTokenLimit = ReferenceReader::kTokenLimit;

// The token expat holds unfinished at the end of a piece, and where it ends in the next one.
// expat 2.5 scans such a token again from its start at every piece, so a huge token fed in
// fixed pieces costs time quadratic in its length; the reader feeds a pending token in pieces
// that double with it (linear), and once its end is in sight only up to its end and one
// ordinary piece beyond, so that no complete tag fed at once is larger than an ordinary piece.
// The scanner works on code units (one byte, or two for UTF-16) and looks only at ASCII.
class PendingToken {
public:
    enum class Kind { Tag, Comment, Instruction, Literal, Other };

    PendingToken(std::size_t unit, bool bigEndian) : unit_(unit), bigEndian_(bigEndian) {}

    // Starts over with the unfinished token `bytes` (empty: none).
    void start(std::string_view bytes) {
        equals_ = 0;
        quote_ = 0;
        run_ = 0;
        if (bytes.size() < unit_) {
            kind_ = Kind::Other;
            return;
        }
        const char32_t first = at(bytes, 0);
        const char32_t second = count(bytes) > 1 ? at(bytes, 1) : 0;
        std::size_t skip = 0;
        if (first == '<' && second == '!' && count(bytes) >= 4 && at(bytes, 2) == '-' &&
            at(bytes, 3) == '-') {
            kind_ = Kind::Comment;
            skip = 4;
        } else if (first == '<' && second == '?') {
            kind_ = Kind::Instruction;
            skip = 2;
        } else if (first == '<' && second != '!' && second != 0) {
            kind_ = Kind::Tag;
            skip = 1;
        } else if (first == '"' || first == '\'') {
            kind_ = Kind::Literal;
            quote_ = first;
            skip = 1;
        } else {
            kind_ = Kind::Other;
        }
        if (kind_ != Kind::Other)
            (void)scan(bytes.substr(skip * unit_));
    }

    // The bytes of `next` up to and including the token's end, or npos when it does not end
    // there. An Other token (a name, a reference, a character) cannot hold "<": it ends before
    // the first one.
    std::size_t endIn(std::string_view next) { return scan(next); }

    // Attribute values and names of an unfinished tag counted so far ("=" outside quotes).
    std::size_t attributes() const { return equals_; }

private:
    std::size_t count(std::string_view b) const { return b.size() / unit_; }
    char32_t at(std::string_view b, std::size_t i) const {
        const auto byte = [&](std::size_t k) {
            return char32_t(static_cast<unsigned char>(b[k]));
        };
        if (unit_ == 1)
            return byte(i);
        const std::size_t k = i * 2;
        return bigEndian_ ? (byte(k) << 8) | byte(k + 1) : (byte(k + 1) << 8) | byte(k);
    }

    std::size_t scan(std::string_view b) {
        const std::size_t n = count(b);
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = at(b, i);
            switch (kind_) {
            case Kind::Tag:
                if (quote_) {
                    if (c == quote_)
                        quote_ = 0;
                } else if (c == '"' || c == '\'') {
                    quote_ = c;
                } else if (c == '=') {
                    ++equals_;
                } else if (c == '>') {
                    return (i + 1) * unit_;
                }
                break;
            case Kind::Comment:
                if (c == '>' && run_ >= 2)
                    return (i + 1) * unit_;
                run_ = c == '-' ? run_ + 1 : 0;
                break;
            case Kind::Instruction:
                if (c == '>' && run_ == 1)
                    return (i + 1) * unit_;
                run_ = c == '?' ? 1 : 0;
                break;
            case Kind::Literal:
                if (c == quote_)
                    return (i + 1) * unit_;
                break;
            case Kind::Other:
                if (c == '<')
                    return i * unit_;
                break;
            }
        }
        return std::string_view::npos;
    }

    std::size_t unit_;
    bool bigEndian_;
    Kind kind_ = Kind::Other;
    std::size_t equals_ = 0;
    char32_t quote_ = 0;
    std::size_t run_ = 0;
};

// readBlock that throws FileError on a read error; returns the count.
std::size_t readBlockOrFail(int fd, char* buffer, std::size_t size) {
    const ssize_t n = readBlock(fd, buffer, size);
    if (n < 0)
        throw FileError("read error");
    return std::size_t(n);
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class Mark { None, Utf8, Utf16LE, Utf16BE };

// The XML declaration's encoding name. `text` is the start of the document as ASCII.
struct Declaration {
    bool malformed = false;
    bool hasEncoding = false;
    std::string encoding;
};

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
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned char hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        unsigned char lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        if (hi != 0 || lo >= 0x80 || lo == 0)
            break;
        out.push_back(char(lo));
    }
    return out;
}

bool isLatin1Name(const std::string& name) {
    static constexpr std::array<std::string_view, 9> names = {
        "iso-8859-1", "iso_8859-1", "latin1",      "iso-ir-100", "l1",
        "ibm819",     "cp819",      "csisolatin1", "iso8859-1"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Attribute names are ordered by length in UTF-16 code units, then by the code units.
std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Sequence c = decodeUtf8(utf8, i);
        i += c.length;
        // expat hands out well-formed UTF-8 only.
        char32_t cp = c.wellFormed ? c.codePoint : 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

bool isAsciiText(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80)
            return false;
    return true;
}

struct Attribute {
    const char* name;
    const char* value;
    std::size_t length; // of the name
    std::size_t wide;   // index into wideNames, for names outside ASCII
};

struct Reader {
    explicit Reader(const std::string& codePage) : text(codePage) {}

    XML_Parser parser = nullptr;
    StableText text;
    int depth = 0; // open elements
    const char* fault = nullptr;
    const ReferenceSink* sink = nullptr;
    std::array<std::string, 4> converted;  // reused for values that change on the way
    std::exception_ptr error;              // thrown by the sink
    std::vector<Attribute> attributes;     // reused for every item
    std::vector<std::u16string> wideNames; // only for names outside ASCII
    std::uint64_t delivered = 0;           // bytes of values and text handed out by expat
    std::uint64_t deliveredLimit = 0;
    bool inDoctype = false;    // between the start and the end of the document type declaration
    std::uint64_t textRun = 0; // bytes of character data since the last markup
    // expat keeps every element and attribute name it meets until the end of the document;
    // the names seen so far, to bound them. An item's names are mostly the last item's:
    // compared with those first (attribute names by expat's own pointer to the name).
    std::unordered_set<std::string> names;
    std::string lastElement;
    std::vector<const XML_Char*> lastAttributes;

    // expat keeps the internal DTD's entities and attribute defaults to the end, and checks
    // each attribute default against the element's earlier ones one by one: both bounded.
    std::size_t declarations = 0;
    std::uint64_t declaredBytes = 0;
    void declaration(std::uint64_t valueBytes) {
        declaredBytes += valueBytes;
        if (++declarations > ReferenceReader::kDeclarationLimit)
            fail("more than 10,000 declarations in the internal DTD");
        else if (declaredBytes > kTokenLimit)
            fail("declared values over 16 MB in the internal DTD");
    }

    std::uint64_t nameBytes = 0;        // of the different names
    std::vector<std::size_t> openNames; // the lengths of the open elements' names
    std::uint64_t openNameBytes = 0;    // expat holds each open element's name
    void name(std::string_view n) {
        if (!names.emplace(n).second)
            return;
        nameBytes += n.size();
        if (names.size() > ReferenceReader::kNameLimit)
            fail("more than 100,000 different element and attribute names");
        else if (nameBytes > kTokenLimit)
            fail("names over 16 MB together");
    }
    void namesOf(const XML_Char* element, const XML_Char** atts) {
        if (lastElement != element) {
            lastElement = element;
            name(lastElement);
        }
        std::size_t i = 0;
        for (const XML_Char** a = atts; *a && !fault; a += 2, ++i) {
            if (i < lastAttributes.size() && lastAttributes[i] == a[0])
                continue;
            name(a[0]);
            if (i < lastAttributes.size())
                lastAttributes[i] = a[0];
            else if (i < 8)
                lastAttributes.push_back(a[0]);
        }
    }

    // Attribute defaults of the internal subset are not entities, so expat's own guard does
    // not see them: every byte the parser hands out counts here.
    void count(std::uint64_t bytes) {
        delivered += bytes;
        if (delivered > deliveredLimit)
            fail("the values outgrow the file");
    }

    void fail(const char* reason) {
        if (!fault)
            fault = reason;
        XML_StopParser(parser, XML_FALSE);
    }

    std::string_view convert(std::size_t position) {
        std::string_view value(attributes[position].value);
        if (text.unchanged(value))
            return value;
        converted[position] = text.roundTrip(value);
        return converted[position];
    }

    void item(const char** atts) {
        attributes.clear();
        bool ascii = true;
        for (const char** a = atts; *a; a += 2) {
            attributes.push_back({a[0], a[1], std::strlen(a[0]), 0});
            ascii = ascii && isAsciiText(a[0]);
        }
        if (attributes.size() < 4) {
            fail("an item element with fewer than four attributes");
            return;
        }
        if (ascii) {
            std::sort(attributes.begin(), attributes.end(),
                      [](const Attribute& a, const Attribute& b) {
                          if (a.length != b.length)
                              return a.length < b.length;
                          return std::strcmp(a.name, b.name) < 0;
                      });
        } else {
            wideNames.clear();
            for (Attribute& a : attributes) {
                a.wide = wideNames.size();
                wideNames.push_back(utf16(a.name));
            }
            std::sort(attributes.begin(), attributes.end(),
                      [this](const Attribute& a, const Attribute& b) {
                          const std::u16string& x = wideNames[a.wide];
                          const std::u16string& y = wideNames[b.wide];
                          if (x.size() != y.size())
                              return x.size() < y.size();
                          return x < y;
                      });
        }
        // Nothing may unwind through expat's frames: keep the error for after the parse.
        try {
            (*sink)(ReferenceRowView{convert(0), convert(1), convert(2), convert(3)});
        } catch (...) {
            error = std::current_exception();
            fail("the items could not be taken");
        }
    }
};

Reader& self(void* data) {
    return *static_cast<Reader*>(data);
}

void XMLCALL onStart(void* data, const XML_Char* element, const XML_Char** atts) {
    Reader& r = self(data);
    r.textRun = 0;
    std::uint64_t bytes = 0;
    std::size_t attributes = 0;
    for (const XML_Char** a = atts; *a; a += 2, ++attributes)
        bytes += std::strlen(a[1]);
    r.count(bytes);
    if (r.fault)
        return;
    if (std::size_t(r.depth) >= ReferenceReader::kDepthLimit) {
        r.fail("elements nested deeper than 10,000 levels");
        return;
    }
    if (attributes > ReferenceReader::kAttributeLimit) {
        r.fail("an element with more than 10,000 attributes");
        return;
    }
    if (std::uint64_t(XML_GetCurrentByteCount(r.parser)) > kTokenLimit) {
        r.fail("a token over 16 MB");
        return;
    }
    r.namesOf(element, atts);
    if (r.fault)
        return;
    if (r.depth == 1)
        r.item(atts);
    const std::size_t length = std::strlen(element);
    r.openNames.push_back(length);
    r.openNameBytes += length;
    if (r.openNameBytes > kTokenLimit) {
        r.fail("names over 16 MB together");
        return;
    }
    ++r.depth;
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    Reader& r = self(data);
    r.textRun = 0;
    --r.depth;
    if (!r.openNames.empty()) {
        r.openNameBytes -= r.openNames.back();
        r.openNames.pop_back();
    }
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
    Reader& r = self(data);
    r.count(std::uint64_t(len));
    r.textRun += std::uint64_t(len);
    if (r.textRun > kTokenLimit)
        r.fail("a run of text over 16 MB");
    if (r.fault || r.depth != 1)
        return;
    for (int i = 0; i < len; ++i) {
        if (!isXmlSpace(s[i])) {
            r.fail("text in the root element");
            return;
        }
    }
}

void XMLCALL onComment(void* data, const XML_Char*) {
    Reader& r = self(data);
    r.textRun = 0;
    if (r.depth == 1)
        r.fail("a comment in the root element");
}

void XMLCALL onInstruction(void* data, const XML_Char*, const XML_Char*) {
    Reader& r = self(data);
    r.textRun = 0;
    if (r.depth == 1)
        r.fail("a processing instruction in the root element");
}

void XMLCALL onCdata(void* data) {
    Reader& r = self(data);
    if (r.depth == 1)
        r.fail("a CDATA section in the root element");
}

// Nothing from outside the file is ever read: an external subset or entity refuses the file.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char* systemId,
                       const XML_Char* publicId, int) {
    Reader& r = self(data);
    r.inDoctype = true;
    if (systemId || publicId)
        r.fail("an external document type");
}

void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int valueLength,
                          const XML_Char*, const XML_Char* systemId, const XML_Char* publicId,
                          const XML_Char*) {
    Reader& r = self(data);
    if (systemId || publicId)
        r.fail("an external entity");
    r.declaration(std::uint64_t(std::max(valueLength, 0)));
}

void XMLCALL onAttlistDecl(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                           const XML_Char* dflt, int) {
    self(data).declaration(dflt ? std::strlen(dflt) : 0);
}

int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                             const XML_Char*) {
    return XML_STATUS_ERROR;
}

void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) {
    self(data).fail("an undeclared entity");
}

// Called for a parameter-entity reference in the internal subset of a document that is not
// standalone: expat would stop reading declarations after it and then drop an undeclared
// entity in an attribute value without a word.
int XMLCALL onNotStandalone(void* data) {
    self(data).fail("a parameter-entity reference");
    return XML_STATUS_ERROR;
}

// In a document that says standalone="yes" expat skips a parameter-entity reference without a
// word and reads the declarations after it, where a reader that expands it would take the
// ones it holds first: the reference reaches only the default handler, as the text "%name;".
void XMLCALL onDefault(void* data, const XML_Char* s, int len) {
    Reader& r = self(data);
    if (r.inDoctype && len > 0 && s[0] == '%')
        r.fail("a parameter-entity reference");
}

void XMLCALL onDoctypeEnd(void* data) {
    self(data).inDoctype = false;
}

// Only XML 1.x is read ("1." and digits); a reader of 1.x refuses any other version.
void XMLCALL onXmlDecl(void* data, const XML_Char* version, const XML_Char*, int) {
    if (!version) // a text declaration; never in the document entity
        return;
    const std::string_view v(version);
    const bool oneDotX =
        v.size() > 2 && v.substr(0, 2) == "1." &&
        std::all_of(v.begin() + 2, v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!oneDotX)
        self(data).fail("an XML version other than 1.x");
}

class Parser {
public:
    explicit Parser(const char* encoding) : p_(XML_ParserCreate(encoding)) {
        if (!p_)
            throw Error("out of memory");
    }
    ~Parser() { XML_ParserFree(p_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    XML_Parser get() const { return p_; }

private:
    XML_Parser p_;
};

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
        std::string_view body = rest.substr(mark == Mark::Utf8 ? 3 : 0, 2);
        if (body.find('\0') != std::string_view::npos)
            return nullptr;
    }

    switch (mark) {
    case Mark::None:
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
        if (!decl.hasEncoding || decl.encoding == "utf-16" || decl.encoding == "unicode" ||
            decl.encoding == (be ? "utf-16be" : "utf-16le"))
            return name;
        return nullptr;
    }
    }
    return nullptr;
}

struct ReferenceReader::State {
    explicit State(const std::string& codePage) : reader(codePage) {}

    // How many bytes to read next, and the unfinished token's scanner set to it. A token
    // that stays unfinished over kTokenLimit bytes refuses the file; none longer can ever be
    // complete in expat's buffer, since the pending bytes and the next piece together never
    // pass the limit.
    std::size_t nextPieceSize() {
        std::string_view pendingBytes;
        int offset = 0;
        int size = 0;
        if (const char* context = XML_GetInputContext(parser->get(), &offset, &size);
            context && offset >= 0 && size >= offset)
            pendingBytes = std::string_view(context + offset, std::size_t(size - offset));
        pending.start(pendingBytes);
        if (pending.attributes() > kAttributeLimit)
            throw Error("an element with more than 10,000 attributes");
        if (pendingBytes.size() >= kTokenLimit)
            throw Error("a token over 16 MB");
        return std::min(std::max(kChunk, pendingBytes.size()), kTokenLimit - pendingBytes.size());
    }

    // After `n` bytes were read into `piece`: how many of them to give the parser. Once the
    // unfinished token ends in the piece, what lies beyond its end and one ordinary piece
    // goes back to the file for the next round.
    std::size_t trimPiece(const char* piece, std::size_t n) {
        const std::size_t end = pending.endIn(std::string_view(piece, n));
        if (pending.attributes() > kAttributeLimit)
            throw Error("an element with more than 10,000 attributes");
        if (end == std::string_view::npos || n - end <= kChunk)
            return n;
        const std::size_t keep = end + kChunk;
        if (::lseek(fd.get(), -off_t(n - keep), SEEK_CUR) < 0)
            throw Error("read error");
        return keep;
    }

    PendingToken pending{1, false};

    UniqueFd fd;
    std::string head; // the first piece, read to decide the encoding
    ReferenceSink sink;
    Reader reader;
    std::unique_ptr<Parser> parser;
    std::uint64_t fileSize = 0;
    std::uint64_t bytesRead = 0;
    bool started = false;
    bool last = false;
    bool suspended = false;
    bool finished = false;

    void check(XML_Status status) {
        if (reader.error)
            std::rethrow_exception(reader.error);
        if (reader.fault)
            throw Error(reader.fault);
        if (status == XML_STATUS_ERROR)
            throw Error(std::string("not well-formed: ") +
                        XML_ErrorString(XML_GetErrorCode(parser->get())));
    }
};

ReferenceReader::ReferenceReader(const std::string& path, const std::string& codePage,
                                 ReferenceSink sink)
    : state_(std::make_unique<State>(codePage)) {
    State& s = *state_;
    s.sink = std::move(sink);
    if (path.empty())
        throw FileError("no reference file named");
    s.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!s.fd.valid())
        throw FileError("cannot open the reference file");
    struct stat st {};
    if (::fstat(s.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileError("not a regular file");
    s.fileSize = std::uint64_t(st.st_size);

    s.head.resize(kChunk);
    s.head.resize(readBlockOrFail(s.fd.get(), s.head.data(), s.head.size()));
    s.bytesRead = s.head.size();
    const char* encoding = decideReferenceEncoding(s.head);
    if (!encoding)
        throw Error("refused encoding");

    s.reader.sink = &s.sink;
    s.reader.deliveredLimit = kValueFactor * std::max(s.fileSize, s.bytesRead) + kValueAllowance;
    const bool utf16 = std::strncmp(encoding, "UTF-16", 6) == 0;
    s.pending = PendingToken(utf16 ? 2 : 1, std::strcmp(encoding, "UTF-16BE") == 0);
    s.parser = std::make_unique<Parser>(encoding);
    XML_Parser p = s.parser->get();
    s.reader.parser = p;
    XML_SetUserData(p, &s.reader);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetCommentHandler(p, onComment);
    XML_SetProcessingInstructionHandler(p, onInstruction);
    XML_SetStartCdataSectionHandler(p, onCdata);
    XML_SetXmlDeclHandler(p, onXmlDecl);
    XML_SetStartDoctypeDeclHandler(p, onDoctype);
    XML_SetEndDoctypeDeclHandler(p, onDoctypeEnd);
    XML_SetDefaultHandlerExpand(p, onDefault);
    XML_SetEntityDeclHandler(p, onEntityDecl);
    XML_SetAttlistDeclHandler(p, onAttlistDecl);
    XML_SetExternalEntityRefHandler(p, onExternalEntity);
    XML_SetSkippedEntityHandler(p, onSkippedEntity);
    XML_SetNotStandaloneHandler(p, onNotStandalone);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

ReferenceReader::~ReferenceReader() = default;

bool ReferenceReader::next() {
    State& s = *state_;
    if (s.finished)
        return false;
    XML_Parser p = s.parser->get();
    XML_Status status;
    if (s.suspended) {
        status = XML_ResumeParser(p);
    } else {
        std::size_t n = 0;
        if (!s.started) {
            void* buffer = XML_GetBuffer(p, int(kChunk));
            if (!buffer)
                throw Error("out of memory");
            n = s.head.size();
            std::memcpy(buffer, s.head.data(), n);
            std::string().swap(s.head);
            s.started = true;
            s.last = n < kChunk;
        } else {
            const std::size_t size = s.nextPieceSize();
            void* buffer = XML_GetBuffer(p, int(size));
            if (!buffer)
                throw Error("out of memory");
            n = readBlockOrFail(s.fd.get(), static_cast<char*>(buffer), size);
            s.last = n < size;
            if (!s.last)
                n = s.trimPiece(static_cast<const char*>(buffer), n);
            s.bytesRead += n;
        }
        status = XML_ParseBuffer(p, int(n), s.last);
    }
    s.check(status);
    s.suspended = status == XML_STATUS_SUSPENDED;
    if (!s.suspended && s.last) {
        s.finished = true;
        s.fd.reset();
        return false;
    }
    return true;
}

void ReferenceReader::pause() {
    XML_StopParser(state_->parser->get(), XML_TRUE);
}

std::uint64_t ReferenceReader::fileSize() const {
    return state_->fileSize;
}

std::uint64_t ReferenceReader::bytesRead() const {
    return state_->bytesRead;
}

void readReferenceFile(const std::string& path, const std::string& codePage,
                       const ReferenceSink& sink) {
    ReferenceReader reader(path, codePage, sink);
    while (reader.next()) {
    }
}

std::vector<ReferenceRow> readReferenceFile(const std::string& path, const std::string& codePage) {
    std::vector<ReferenceRow> entries;
    readReferenceFile(path, codePage, [&](const ReferenceRowView& item) {
        entries.push_back({std::string(item.shtr), std::string(item.sernum),
                           std::string(item.nomename), std::string(item.nomename_s)});
    });
    return entries;
}

std::vector<ReferenceRow> readReferenceFile(const std::string& path) {
    return readReferenceFile(path, systemCodePage());
}

} // namespace tovrin
