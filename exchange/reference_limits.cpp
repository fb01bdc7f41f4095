/*
 * Builds the refusal texts from ReferenceReader's constants, so a changed limit changes its
 * message too. Each text is put together at the first call and kept in a function-local static.
 * The pointer returned therefore stays valid after the call, which the reader needs: it stores the
 * pointer as its fault and throws only after expat has returned.
 */
#include "exchange/reference_limits.h"

#include "exchange/reference_reader.h"

#include <cstdint>
#include <string>

namespace tovrin::referenceLimits {

namespace {

// 10000 -> "10,000"
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
    // then 1,234,567.
    for (std::size_t i = digits.size(); i > 3; i -= 3)
        digits.insert(i - 3, ",");
    return digits;
}

std::string megabytes(std::uint64_t bytes) {
    // The shift divides by 1048576 and rounds down, so 1572864 bytes read as "1 MB".
    return std::to_string(bytes >> 20) + " MB";
}

const std::string& tokenSize() {
    static const std::string s = megabytes(ReferenceReader::kTokenLimit);
    return s;
}

} // namespace

const char* tokenTooLong() {
    static const std::string s = "a token over " + tokenSize();
    return s.c_str();
}
const char* textRunTooLong() {
    static const std::string s = "a run of text over " + tokenSize();
    return s.c_str();
}
const char* nestedTooDeep() {
    static const std::string s =
        "elements nested deeper than " + grouped(ReferenceReader::kDepthLimit) + " levels";
    return s.c_str();
}
const char* tooManyAttributes() {
    static const std::string s =
        "an element with more than " + grouped(ReferenceReader::kAttributeLimit) + " attributes";
    return s.c_str();
}
const char* tooManyNames() {
    static const std::string s = "more than " + grouped(ReferenceReader::kNameLimit) +
                                 " different element and attribute names";
    return s.c_str();
}
// Serves two sums in the reader: the different names met so far, and the names of the elements now
// open.
const char* namesTooLong() {
    static const std::string s = "names over " + tokenSize() + " together";
    return s.c_str();
}
const char* tooManyDeclarations() {
    static const std::string s = "more than " + grouped(ReferenceReader::kDeclarationLimit) +
                                 " declarations in the internal DTD";
    return s.c_str();
}
// The sum runs over entity values and attribute defaults alike, not over one declaration.
const char* declaredValuesTooLong() {
    static const std::string s = "declared values over " + tokenSize() + " in the internal DTD";
    return s.c_str();
}

} // namespace tovrin::referenceLimits
