#include "exchange/reference_reader.h"

#include "common/codepage.h"
#include "common/error.h"
#include "common/posix_file.h"
#include "common/utf8.h"
#include "exchange/reference_encoding.h"
#include "exchange/reference_limits.h"
#include "exchange/stable_text.h"
#include "exchange/token_feeder.h"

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

constexpr std::size_t kChunk = TokenFeeder::kChunk;
constexpr std::size_t kTokenLimit = ReferenceReader::kTokenLimit;

// readBlock that throws FileError on a read error; returns the count.
std::size_t readBlockOrFail(int fd, char* buffer, std::size_t size) {
    const ssize_t n = readBlock(fd, buffer, size);
    if (n < 0)
        throw FileError("read error");
    return std::size_t(n);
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
            fail(referenceLimits::tooManyDeclarations());
        else if (declaredBytes > kTokenLimit)
            fail(referenceLimits::declaredValuesTooLong());
    }

    std::uint64_t nameBytes = 0;        // of the different names
    std::vector<std::size_t> openNames; // the lengths of the open elements' names
    std::uint64_t openNameBytes = 0;    // expat holds each open element's name
    void name(std::string_view n) {
        if (!names.emplace(n).second)
            return;
        nameBytes += n.size();
        if (names.size() > ReferenceReader::kNameLimit)
            fail(referenceLimits::tooManyNames());
        else if (nameBytes > kTokenLimit)
            fail(referenceLimits::namesTooLong());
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
        r.fail(referenceLimits::nestedTooDeep());
        return;
    }
    if (attributes > ReferenceReader::kAttributeLimit) {
        r.fail(referenceLimits::tooManyAttributes());
        return;
    }
    if (std::uint64_t(XML_GetCurrentByteCount(r.parser)) > kTokenLimit) {
        r.fail(referenceLimits::tokenTooLong());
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
        r.fail(referenceLimits::namesTooLong());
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
        r.fail(referenceLimits::textRunTooLong());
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

struct ReferenceReader::State {
    explicit State(const std::string& codePage) : reader(codePage) {}

    // How many bytes to read next, given the token expat holds unfinished.
    std::size_t nextPieceSize() {
        std::string_view pendingBytes;
        int offset = 0;
        int size = 0;
        if (const char* context = XML_GetInputContext(parser->get(), &offset, &size);
            context && offset >= 0 && size >= offset)
            pendingBytes = std::string_view(context + offset, std::size_t(size - offset));
        return feeder.nextPieceSize(pendingBytes);
    }

    TokenFeeder feeder;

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
    // As the export writes: a link another account planted in a shared folder is not followed.
    s.fd = openFollowingTrustedLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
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
    s.feeder.setUnit(utf16 ? 2 : 1, std::strcmp(encoding, "UTF-16BE") == 0);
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
                n = s.feeder.trimPiece(s.fd.get(), static_cast<const char*>(buffer), n);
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
