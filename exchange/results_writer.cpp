#include "exchange/results_writer.h"

#include "common/codepage.h"
#include "common/error.h"
#include "exchange/stable_text.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin {

namespace {

// Rows are written to the file in pieces of this size while they arrive.
constexpr std::size_t kFlushAt = 1 << 20;
constexpr std::size_t kSlack = 64 * 1024;
constexpr const char* kWriteError = "Stream write error";
constexpr std::size_t kSuffixLength = 6;

std::string cannotCreate(const std::string& path) {
    return "Unable to create file \"" + path + "\"";
}

// A results file that is a symbolic link is replaced where the link points.
std::string resolveTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved))
            return resolved;
    }
    return path;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(kWriteError);
        }
        data += n;
        size -= std::size_t(n);
    }
}

// A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process unless it is ignored; ignored,
// the write fails with EFBIG and is reported like a full disk. A handler someone installed is
// left alone.
void ignoreFileSizeSignal() {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO))
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

// Closes `fd` on a thread of its own, which ends by itself.
void closeInBackground(int fd) {
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

// ---------------------------------------------------------------- temporary files

constexpr char kSuffixCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool isSuffixCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Empty when the system gives no random numbers.
std::string randomSuffix() {
    unsigned char bytes[kSuffixLength];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            return {};
        if (n > 0)
            got += std::size_t(n);
    }
    std::string s;
    for (unsigned char b : bytes)
        s += kSuffixCharacters[b % (sizeof kSuffixCharacters - 1)];
    return s;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder is a temporary file of the target named `target`.
bool isTemporaryOf(std::string_view name, std::string_view target) {
    if (name.size() != target.size() + 2 + kSuffixLength || name[0] != '.' ||
        name.substr(1, target.size()) != target || name[1 + target.size()] != '.')
        return false;
    for (char c : name.substr(target.size() + 2))
        if (!isSuffixCharacter(c))
            return false;
    return true;
}

// Removes what writers of `target` killed half-way left in `folder`: a writer holds its
// temporary file locked until it ends, so one whose lock can be taken is no longer written.
void removeStaleTemporaries(const std::string& folder, const std::string& target) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!isTemporaryOf(name, target))
            continue;
        int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
            ::unlinkat(dirFd, name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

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

// The length of the well-formed UTF-8 sequence at p[0] (of n > 0 bytes) whose first byte is
// not ASCII, or 0 when it is malformed; `cp` receives the character.
std::size_t decodeSequence(const unsigned char* p, std::size_t n, char32_t& cp) {
    const unsigned c = p[0];
    std::size_t len;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07, min = 0x10000;
    else
        return 0;
    if (n < len)
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// How many bytes a malformed sequence at p[0] spans: its first byte and the continuation
// bytes that follow it within the length the first byte announces (one "?" for them all, as
// the conversion to the code page counts them).
std::size_t malformedLength(const unsigned char* p, std::size_t n) {
    const unsigned c = p[0];
    std::size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 1;
    std::size_t k = 1;
    while (k < len && k < n && (p[k] & 0xC0) == 0x80)
        ++k;
    return k;
}

bool carriedByXml(char32_t cp) {
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Whether the non-ASCII bytes of `text` are well-formed UTF-8 of characters that XML carries.
bool xmlUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = decodeSequence(p + i, n - i, cp);
        if (len == 0 || !carriedByXml(cp))
            return false;
        i += len;
    }
    return true;
}

// Writes `text` escaped to `out` (room for kLongestEscape bytes per byte of text), each
// character that XML cannot carry as "?"; returns the end.
char* escapeInto(char* out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (const char* escaped = kEscapes[c]) {
                const std::size_t len = std::strlen(escaped);
                std::memcpy(out, escaped, len);
                out += len;
            } else {
                *out++ = c < 0x20 ? '?' : char(c);
            }
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = decodeSequence(p + i, n - i, cp);
        if (len == 0) {
            *out++ = '?';
            i += malformedLength(p + i, n - i);
        } else if (!carriedByXml(cp)) {
            *out++ = '?';
            i += len;
        } else {
            std::memcpy(out, p + i, len);
            out += len;
            i += len;
        }
    }
    return out;
}

} // namespace

ResultsFileWriter::ResultsFileWriter(std::string path, std::string codePage)
    : path_(std::move(path)), target_(resolveTarget(path_)), text_(codePage),
      utf8_(isUtf8CodePage(codePage)) {
    if (path_.empty())
        throw Error(cannotCreate(path_));
    // The file as it stands must be one we could have rewritten in place.
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    if (exists && (S_ISDIR(old.st_mode) || ::access(target_.c_str(), W_OK) != 0))
        throw Error(cannotCreate(path_));

    ignoreFileSizeSignal();
    removeStaleTemporaries(folderOf(target_), fileNameOf(target_));
    createTemporary();
    // A new file gets the mode the process's umask gives (the kernel applied it at creation);
    // a replaced one keeps its own.
    if (exists)
        ::fchmod(fd_, old.st_mode & 07777);

    capacity_ = kFlushAt + kSlack;
    buffer_ = std::make_unique<char[]>(capacity_);
    literal("<?xml version=\"1.0\"?>\r\n");
}

void ResultsFileWriter::createTemporary() {
    const std::string folder = folderOf(target_);
    const std::string prefix =
        (folder == "/" ? std::string() : folder) + "/." + fileNameOf(target_) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty())
            break;
        std::string name = prefix + suffix;
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        // Locked for as long as it is written. Another writer's clean-up may have taken the
        // name away between the creation and the lock: then start again under a new name.
        int locked;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        (void)locked; // a file system without locks: written unlocked, and never cleaned up
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 ||
            !sameFile(held, named)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        temp_ = std::move(name);
        return;
    }
    throw Error(cannotCreate(path_));
}

ResultsFileWriter::~ResultsFileWriter() {
    if (!committed_ && !temp_.empty())
        ::unlink(temp_.c_str());
    if (fd_ >= 0)
        ::close(fd_);
}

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
    used_ += std::size_t(escapeInto(out, text) - out);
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
    writeAll(fd_, buffer_.get(), used_);
#if defined(SYNC_FILE_RANGE_WRITE)
    // Start putting these pages on the disk now, while the rows still arrive, so that the
    // fsync at the commit has little left to wait for. Only a hint: the fsync reports errors.
    ::sync_file_range(fd_, written_, off_t(used_), SYNC_FILE_RANGE_WRITE);
#endif
    written_ += off_t(used_);
    used_ = 0;
}

void ResultsFileWriter::commit() {
    literal(rows_ == 0 ? "<tovrin/>\r\n" : "</tovrin>\r\n");
    flush();
    if (::fsync(fd_) != 0)
        throw Error(kWriteError);
    // The file being replaced is held open across the rename: freeing its pages and blocks
    // (about 0.6 ms a megabyte) then happens when it is closed, off the way to the message.
    const int old = ::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (old >= 0)
            ::close(old);
        throw Error(cannotCreate(path_));
    }
    committed_ = true;
    if (old >= 0)
        closeInBackground(old);
    int fd = fd_;
    fd_ = -1;
    ::close(fd); // the data is on the disk: nothing is left for the close to report
    // Make the rename itself durable; the file is complete either way.
    int dir = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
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
