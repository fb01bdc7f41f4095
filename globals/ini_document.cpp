#include "globals/ini_document.h"

#include "common/error.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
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

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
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
[[noreturn]] void failCreate(const std::string& path) {
    throw Error("Unable to create file \"" + path + "\"");
}

std::string readWholeFile(const std::string& path, bool& exists) {
    exists = false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        failOpen(path);
    }
    exists = true;
    if (S_ISDIR(st.st_mode))
        failOpen(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        failOpen(path);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            failOpen(path);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Replaces the file's content as a whole: the bytes go to a new file in the same folder,
// which is flushed to disk and renamed over the old one, so a failure part-way (a full disk,
// a crash) leaves the former content in place.
void replaceFileContent(const std::string& path, const std::string& bytes) {
    // Write through a symbolic link to the file it names, as an in-place rewrite would.
    std::string target = path;
    struct stat lst {};
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }

    // An existing file that we may not write stays as it is, as it would with an in-place
    // rewrite; the rename alone would get past its permissions.
    struct stat st {};
    const bool existed = stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed) {
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0)
            failCreate(path);
        ::close(probe);
    }

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    std::random_device random;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 8; ++i)
            suffix += digits[random() % (sizeof digits - 1)];
        temp = dir + "/." + base + ".tmp-" + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST)
            failCreate(path);
    }
    if (fd < 0)
        failCreate(path);

    FdCloser closer(fd);
    auto failWrite = [&]() {
        ::close(closer.release());
        ::unlink(temp.c_str());
        throw Error("Stream write error");
    };
    if (existed)
        (void)fchmod(fd, st.st_mode & 07777);

    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failWrite();
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0)
        failWrite();
    if (::close(closer.release()) != 0) {
        ::unlink(temp.c_str());
        throw Error("Stream write error");
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        failCreate(path);
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace

void IniDocument::open(const std::string& path) {
    path_ = absolutePath(path);
    sections_.clear();
    bool exists = false;
    const std::string text = readWholeFile(path_, exists);
    if (exists)
        load(text);
}

void IniDocument::load(std::string_view text) {
    sections_.clear();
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
        if (!s.commentBlock && sameName(s.name, name))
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
        if (line.comment || line.key.empty() || !sameName(line.key, key))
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
            if (!it->comment && !it->key.empty() && sameName(it->key, key))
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
    replaceFileContent(path_, bytes);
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
