#include "globals/ini_document.h"

#include "common/ascii.h"
#include "common/error.h"
#include "common/posix_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tovrin {

namespace {

bool isBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isComment(std::string_view trimmedLine) {
    return !trimmedLine.empty() && trimmedLine.front() == ';';
}

// CR LF, a lone LF and a lone CR each end a line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf))
        return path;
    return std::string(buf) + "/" + path;
}

[[noreturn]] void failOpen(const std::string& path) {
    throw Error("Unable to open file \"" + path + "\"");
}

// A settings file is a few hundred bytes; anything near this is no settings file.
constexpr std::size_t kMaxFileSize = std::size_t(1) << 20;

// Only a regular file is read: a FIFO would hold the start for ever, a device (a link to
// /dev/zero) fill the memory. O_NONBLOCK lets the open of a FIFO return at once, so that
// fstat can tell; the size is checked again while reading, as the file may grow meanwhile.
std::string readFileIfPresent(const std::string& path, bool& exists) {
    exists = false;
    // A link that another account planted in a shared folder is not followed (the file it
    // names may be one this account must not hand on): the file cannot be opened.
    UniqueFd fd = openFollowingTrustedLinks(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        exists = true;
        failOpen(path);
    }
    exists = true;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::uint64_t(st.st_size) > kMaxFileSize)
        failOpen(path);
    std::string text(kMaxFileSize + 1, '\0');
    const ssize_t n = readBlock(fd.get(), text.data(), text.size());
    if (n < 0 || std::size_t(n) > kMaxFileSize)
        failOpen(path);
    text.resize(std::size_t(n));
    return text;
}

} // namespace

void IniDocument::open(const std::string& path) {
    path_ = absolutePath(path);
    sections_.clear();
    bool exists = false;
    const std::string text = readFileIfPresent(path_, exists);
    if (exists)
        load(text);
}

void IniDocument::load(std::string_view text) {
    sections_.clear();
    // An editor's UTF-8 byte-order mark would make the first section's name unreadable; it
    // is dropped here, so it is never written back either.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    for (std::string_view raw : splitLines(text)) {
        const std::string_view line = trim(raw);
        if (line.empty())
            continue;
        const bool comment = isComment(line);
        if (comment && sections_.empty()) {
            sections_.push_back(Section{true, std::string(line), {}});
            continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back(Section{false, std::string(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        if (sections_.empty())
            continue; // text before the first section that is not a comment is not kept
        Section& current = sections_.back();
        if (comment) {
            current.lines.push_back(Line{true, {}, std::string(line)});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            current.lines.push_back(Line{false, {}, std::string(line)});
        else
            current.lines.push_back(Line{false, std::string(trim(line.substr(0, eq))),
                                         std::string(trim(line.substr(eq + 1)))});
    }
}

const IniDocument::Section* IniDocument::findSection(std::string_view name) const {
    for (const Section& s : sections_)
        if (!s.commentBlock && equalsIgnoringAsciiCase(s.name, name))
            return &s;
    return nullptr;
}

IniDocument::Section* IniDocument::findSection(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).findSection(name));
}

std::optional<std::string> IniDocument::find(std::string_view section, std::string_view key) const {
    const Section* s = findSection(section);
    if (!s)
        return std::nullopt;
    for (const Line& line : s->lines) {
        if (line.comment || line.key.empty() || !equalsIgnoringAsciiCase(line.key, key))
            continue;
        const std::string& v = line.value;
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            return v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

std::string IniDocument::read(std::string_view section, std::string_view key,
                              const std::string& defaultValue) const {
    return find(section, key).value_or(defaultValue);
}

void IniDocument::write(std::string_view section, std::string_view key, const std::string& value) {
    Section* s = findSection(section);
    auto entry = [&]() -> std::vector<Line>::iterator {
        for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
            if (!it->comment && !it->key.empty() && equalsIgnoringAsciiCase(it->key, key))
                return it;
        return s->lines.end();
    };
    if (!value.empty()) {
        if (!s) {
            sections_.push_back(Section{false, std::string(section), {}});
            s = &sections_.back();
        }
        auto it = entry();
        if (it != s->lines.end())
            it->value = value;
        else
            s->lines.push_back(Line{false, std::string(key), value});
    } else if (s) {
        auto it = entry();
        if (it != s->lines.end())
            s->lines.erase(it);
    }

    const std::string bytes = serialize();
    // Settings hold the database account: a new file is the saver's (and the settings
    // folder's group's) alone.
    replaceFileContent(path_, bytes, NewFile::Private);
    // The next write starts from what the file now holds.
    load(bytes);
}

std::string IniDocument::serialize() const {
    std::string out;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        if (s.commentBlock)
            out += s.name;
        else
            out += "[" + s.name + "]";
        out += "\r\n";
        for (const Line& line : s.lines) {
            if (line.comment)
                out += line.value;
            else
                out += line.key + "=" + line.value;
            out += "\r\n";
        }
        if (i + 1 < sections_.size() && !s.commentBlock)
            out += "\r\n";
    }
    return out;
}

void IniDocument::release() {
    sections_.clear();
    path_.clear();
}

} // namespace tovrin
