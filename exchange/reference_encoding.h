#pragma once
// The encoding of a reference file, decided by the station before the parser sees a byte: from
// the byte order mark and the XML declaration, by the station's own list (expat's differs: it
// takes US-ASCII and UTF-16 without a mark, and refuses the Latin-1 aliases).
#include <string>

namespace tovrin {

// The encoding expat is created with for a document beginning with `head` (the first bytes
// of the file), or nullptr when the encoding is refused.
const char* decideReferenceEncoding(const std::string& head);

// XML's white space.
inline bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace tovrin
