#pragma once
// Reading the reference file: one XML document whose root holds one item element per
// reference entry. The file is streamed through expat; nothing but the entries is kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// Values are UTF-8 that holds only characters of the code page the file was read for.
struct ReferenceRow {
    std::string shtr;
    std::string sernum;
    std::string nomename;
    std::string nomename_s;

    bool operator==(const ReferenceRow&) const = default;
};

// Reads and checks the whole reference file at `path` and returns its items in document
// order. The encoding is decided from the byte order mark and the XML declaration; every
// child node of the root must be an element with at least four attributes, whose values are
// taken by position in the attribute name order (shorter names first, then by UTF-16 code
// units) and passed through `codePage` and back. No external entity or DTD is ever read.
// Throws Error with a short reason on any fault of the path, the bytes or the structure.
std::vector<ReferenceRow> readReferenceFile(const std::string& path, const std::string& codePage);
// The same with the system code page.
std::vector<ReferenceRow> readReferenceFile(const std::string& path);

// One item as the reader hands it on, the values in the same order as in ReferenceRow. The
// views are valid only during the call that receives them.
struct ReferenceRowView {
    std::string_view shtr;
    std::string_view sernum;
    std::string_view nomename;
    std::string_view nomename_s;
};

// Receives the items one by one, in document order, without keeping them. A fault found later still
// throws, so whatever the sink built from earlier items must be thrown away then.
using ReferenceSink = std::function<void(const ReferenceRowView& item)>;
void readReferenceFile(const std::string& path, const std::string& codePage,
                       const ReferenceSink& sink);

// The file read piece by piece: each next() reads on until the sink asks for a pause or a
// piece of the file has been parsed, so that the caller can hand the items on while the file
// is still being read and memory stays bounded whatever the file's size. The values that the
// file delivers (entities and attribute defaults of the internal subset together) are bounded
// by kValueFactor times the file's size plus kValueAllowance; beyond that the file is refused.
// A parameter-entity reference in the internal subset refuses the file, standalone or not
// (the parser would stop reading declarations after it, or skip it and read on); so does an
// XML declaration of a version other than 1.x. Throws as readReferenceFile does.
class ReferenceReader {
public:
    static constexpr std::uint64_t kValueFactor = 10;
    static constexpr std::uint64_t kValueAllowance = 8u << 20;
    // What one token may cost: a start tag with its attributes, a comment, a processing
    // instruction, a literal of the internal subset or a run of text over kTokenLimit bytes,
    // elements nested deeper than kDepthLimit levels (the root is the first) and an element
    // with more than kAttributeLimit attributes refuse the file. Memory and time then stay
    // bounded, and linear in the file's size, whatever the file.
    static constexpr std::size_t kTokenLimit = std::size_t{16} << 20;
    static constexpr std::size_t kDepthLimit = 10000;
    static constexpr std::size_t kAttributeLimit = 10000;
    // The parser keeps every element and attribute name to the end, and the name of every
    // open element: more than kNameLimit different names, or names over kTokenLimit bytes
    // together (the different ones, or the open elements'), refuse the file too (a real
    // file has two element names and four attribute names).
    static constexpr std::size_t kNameLimit = 100000;
    // The internal DTD stays with the parser to the end as well: more than kDeclarationLimit
    // entity and attribute declarations, or declared values over kTokenLimit bytes together,
    // refuse the file.
    static constexpr std::size_t kDeclarationLimit = 10000;

    // Opens the file and checks its encoding.
    ReferenceReader(const std::string& path, const std::string& codePage, ReferenceSink sink);
    ~ReferenceReader();
    ReferenceReader(const ReferenceReader&) = delete;
    ReferenceReader& operator=(const ReferenceReader&) = delete;

    // Reads on; false once the whole document has been read and checked. A fault of the file
    // throws Error; an error thrown by the sink comes out as it is.
    bool next();
    // Called from the sink: next() returns after the current item.
    void pause();
    std::uint64_t fileSize() const;
    std::uint64_t bytesRead() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tovrin
