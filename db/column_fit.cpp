#include "db/column_fit.h"

#include "common/ascii.h"
#include "common/utf8.h"
#include "db/connection.h"
#include "db/statements.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <iconv.h>
#include <map>
#include <memory>
#include <mutex>

namespace tovrin::db {

class SingleByteRepertoire {
public:
    bool holds(char32_t c) const { return c < kSize && set_[c]; }
    void add(char32_t c) {
        if (c < kSize)
            set_[c] = true;
    }

private:
    static constexpr char32_t kSize = 0x10000;
    std::bitset<kSize> set_;
};

namespace {

// The server's single-byte character sets and the system's name for the same table.
// The server's latin1 is Windows-1252, with the five bytes that table leaves open taken as
// the C1 controls of the same number.
constexpr std::pair<const char*, const char*> kSingleByteSets[] = {
    {"latin1", "CP1252"},      {"latin2", "ISO-8859-2"},  {"latin5", "ISO-8859-9"},
    {"latin7", "ISO-8859-13"}, {"cp1250", "CP1250"},      {"cp1251", "CP1251"},
    {"cp1256", "CP1256"},      {"cp1257", "CP1257"},      {"cp850", "CP850"},
    {"cp852", "CP852"},        {"cp866", "CP866"},        {"koi8r", "KOI8-R"},
    {"koi8u", "KOI8-U"},       {"greek", "ISO-8859-7"},   {"hebrew", "ISO-8859-8"},
    {"ascii", "ASCII"},        {"armscii8", "ARMSCII-8"}, {"macroman", "MACINTOSH"},
    {"tis620", "TIS-620"},     {"geostd8", "GEORGIAN-PS"}};

std::unique_ptr<SingleByteRepertoire> repertoireFromSystem(const char* systemName,
                                                           bool serverLatin1) {
    iconv_t cd = iconv_open("UTF-32LE", systemName);
    // iconv_open's own failure value is (iconv_t)-1.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    auto r = std::make_unique<SingleByteRepertoire>();
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        unsigned char out[8] = {};
        char* inPtr = &in;
        std::size_t inLeft = 1;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) &&
            outLeft == sizeof out - 4)
            r->add(char32_t(out[0]) | char32_t(out[1]) << 8 | char32_t(out[2]) << 16 |
                   char32_t(out[3]) << 24);
    }
    iconv_close(cd);
    if (serverLatin1)
        for (char32_t c : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
            r->add(c);
    return r;
}

const SingleByteRepertoire* singleByteRepertoire(std::string_view characterSet) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<SingleByteRepertoire>, std::less<>> known;
    for (const auto& [server, system] : kSingleByteSets) {
        if (!equalsIgnoringAsciiCase(characterSet, server))
            continue;
        std::lock_guard lock(mutex);
        auto it = known.find(server);
        if (it == known.end())
            it = known
                     .emplace(server,
                              repertoireFromSystem(system, std::string_view(server) == "latin1"))
                     .first;
        return it->second.get();
    }
    return nullptr;
}

std::size_t number(std::string_view text) {
    std::size_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

} // namespace

std::string fitToColumn(std::string_view value, const ColumnLimit& limit) {
    std::string out;
    out.reserve(value.size());
    std::size_t chars = 0;
    std::size_t bytes = 0; // of the stored form
    for (std::size_t i = 0; i < value.size();) {
        const Utf8Sequence c = decodeUtf8(value, i);
        const std::size_t n = c.length;
        if (limit.maxChars != 0 && chars == limit.maxChars)
            break;
        const bool replaced =
            c.wellFormed && (limit.singleByte ? !limit.singleByte->holds(c.codePoint)
                                              : limit.threeByteCharset && c.codePoint >= 0x10000);
        const std::size_t stored = replaced || limit.singleByte ? 1 : n;
        if (limit.maxBytes != 0 && bytes + stored > limit.maxBytes)
            break;
        if (replaced)
            out += '?';
        else
            out.append(value.substr(i, n));
        bytes += stored;
        ++chars;
        i += n;
    }
    return out;
}

bool fitsAsItIs(std::string_view value, const ColumnLimit& limit) {
    // Each byte is at least one character of the stored form and at most one of its bytes
    // (for the UTF-8 sets): within both limits whatever the characters.
    if ((limit.maxBytes != 0 && value.size() > limit.maxBytes) ||
        (limit.maxChars != 0 && value.size() > limit.maxChars))
        return false;
    // ASCII is in every set; the 3-byte utf8 lacks only what takes four bytes.
    if (!limit.singleByte && !limit.threeByteCharset)
        return true;
    const unsigned char above = limit.singleByte ? 0x80 : 0xF0;
    return std::all_of(value.begin(), value.end(),
                       [&](char c) { return static_cast<unsigned char>(c) < above; });
}

std::optional<ColumnLimit> columnLimit(std::string_view dataType, std::string_view characterSet,
                                       std::string_view maxChars, std::string_view maxOctets) {
    ColumnLimit limit;
    if (equalsIgnoringAsciiCase(dataType, "char") || equalsIgnoringAsciiCase(dataType, "varchar"))
        limit.maxChars = number(maxChars);
    else if (dataType.size() >= 4 &&
             equalsIgnoringAsciiCase(dataType.substr(dataType.size() - 4), "text"))
        limit.maxBytes = number(maxOctets);
    else
        return std::nullopt;
    if (equalsIgnoringAsciiCase(characterSet, "utf8mb4"))
        limit.threeByteCharset = false;
    else
        limit.singleByte = singleByteRepertoire(characterSet);
    return limit;
}

void readColumnLimits(WorkCycle& cycle, const std::string& table,
                      const std::vector<std::string>& columns, std::vector<ColumnLimit>& limits,
                      std::vector<std::string>* characterSets,
                      std::vector<std::string>* columnTypes) {
    Query& q = cycle.statement(sql::kColumnLimits);
    q.ParamByName("table").setAsString(table);
    q.Open();
    q.readAllRows();
    auto text = [&](int row, int column) {
        const char* v = q.value(row, column);
        return std::string_view(v ? v : "");
    };
    for (int row = 0; row < q.RecordCount(); ++row)
        for (std::size_t i = 0; i < columns.size() && i < limits.size(); ++i)
            if (equalsIgnoringAsciiCase(text(row, 0), columns[i])) {
                if (auto limit =
                        columnLimit(text(row, 1), text(row, 2), text(row, 3), text(row, 4)))
                    limits[i] = *limit;
                if (characterSets && i < characterSets->size())
                    (*characterSets)[i] = std::string(text(row, 2));
                if (columnTypes && i < columnTypes->size())
                    (*columnTypes)[i] = std::string(text(row, 5));
            }
    q.Close();
}

} // namespace tovrin::db
