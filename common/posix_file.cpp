#include "common/posix_file.h"

#include "common/error.h"
#include "common/worker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tovrin {

namespace {

constexpr const char* kWriteError = "Stream write error";

[[noreturn]] void failCreate(const std::string& path, const std::string& cause = {}) {
    throw FileError("Unable to create file \"" + path + "\"", cause);
}

std::string systemError() {
    return std::strerror(errno);
}

// The rule for links in shared folders, widened from the kernel's (fs.protected_symlinks,
// which covers only sticky folders that everybody may write): in a folder that any account
// besides the follower may write (its owner, its group, everybody), a link is followed only
// when it belongs to the follower or to the folder's owner. The station resolves its paths
// itself, so the kernel never applies even its own rule for it: a link an operator planted in
// the shared settings folder or an exchange folder would make the station read or replace
// whatever file of another account's it names.
bool mayFollow(const struct stat& link, const struct stat& folder) {
    const bool shared = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || folder.st_uid != ::geteuid();
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

} // namespace

std::optional<WalkedPath> walkPath(const std::string& path) {
    WalkedPath w;
    const bool absolute = !path.empty() && path[0] == '/';
    if (!absolute) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return std::nullopt;
        w.text = cwd;
        if (w.text == "/")
            w.text.clear();
    }
    w.folder.reset(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w.folder.valid())
        return std::nullopt;
    std::vector<std::string> pending; // the parts still to walk, the next one last
    auto push = [&pending](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t begin = 0;
        while (begin <= text.size()) {
            std::size_t end = text.find('/', begin);
            if (end == std::string::npos)
                end = text.size();
            if (end > begin)
                parts.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            UniqueFd up(::openat(w.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up.valid())
                return std::nullopt;
            w.folder = std::move(up);
            w.text.erase(std::min(w.text.size(), w.text.rfind('/')));
            continue;
        }
        const bool last = pending.empty();
        // The part itself, never what it points to: a link opened so is the link, and what
        // is checked below is what is followed.
        UniqueFd part(::openat(w.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!part.valid()) {
            if (errno == ENOENT && last) {
                w.name = std::move(name);
                return w;
            }
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(part.get(), &st) != 0)
            return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            struct stat folder {};
            if (::fstat(w.folder.get(), &folder) != 0 || !mayFollow(st, folder) || ++links > 40) {
                errno = ELOOP;
                return std::nullopt;
            }
            std::string target(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
            const ssize_t n = ::readlinkat(part.get(), "", target.data(), target.size());
            if (n <= 0 || std::size_t(n) >= target.size())
                return std::nullopt;
            target.resize(std::size_t(n));
            if (target[0] == '/') {
                w.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!w.folder.valid())
                    return std::nullopt;
                w.text.clear();
            }
            push(target);
            if (pending.empty()) { // a link to "/" or "."
                errno = EISDIR;
                return std::nullopt;
            }
            continue;
        }
        if (last) {
            w.name = std::move(name);
            return w;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return std::nullopt;
        }
        w.folder = std::move(part);
        w.text += '/';
        w.text += name;
    }
    errno = EISDIR; // the path names a folder ("/", "a/..")
    return std::nullopt;
}

UniqueFd openFollowingTrustedLinks(const std::string& path, int flags) {
    std::optional<WalkedPath> w = walkPath(path);
    if (!w)
        return {};
    return UniqueFd(::openat(w->folder.get(), w->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

namespace {

constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kSuffixCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool isSuffixCharacter(char c) {
    return kSuffixCharacters.find(c) != std::string_view::npos;
}

// Empty when the system gives no random numbers.
std::string randomSuffix() {
    std::array<unsigned char, kSuffixLength> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno != EINTR)
            return {};
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    std::string s;
    for (unsigned char b : bytes)
        s += kSuffixCharacters[b % kSuffixCharacters.size()];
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
void removeStaleTemporaries(int folder, const std::string& target) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!isTemporaryOf(name, target))
            continue;
        const UniqueFd fd(
            ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid())
            continue;
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
            ::unlinkat(dirFd, name, 0);
    }
    ::closedir(dir);
}

// Closes `fd` on a thread of its own, which ends by itself. No work handed back to a window
// (db/background.h): nobody waits for the close or its outcome, and it uses no database.
void closeInBackground(int fd) {
    try {
        runDetached([fd] { ::close(fd); });
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

// Whether a write could open the existing file in place; a rename alone would get past its
// permissions. A FIFO or a device is not opened, lest the probe block or act on it.
bool writableInPlace(int folder, const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return false;
    if (!S_ISREG(st.st_mode))
        return ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) == 0;
    UniqueFd probe(
        ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    return probe.valid();
}

// The mode of a new private file in `folder`: the owner's alone, or also the group's where the
// folder gives its files its group (set-group-ID) and lets the group read or write.
mode_t privateModeIn(int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !(st.st_mode & S_ISGID))
        return 0600;
    return 0600 | (st.st_mode & S_IRGRP) | (st.st_mode & S_IWGRP);
}

} // namespace

void ignoreFileSizeSignal() noexcept {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO))
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd)
        (void)::close(fd_);
    fd_ = fd;
}

bool UniqueFd::close() noexcept {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

ssize_t readBlock(int fd, void* buffer, std::size_t size) noexcept {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool appendRest(int fd, std::string& out) {
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = readBlock(fd, buffer.data(), buffer.size());
        if (n < 0)
            return false;
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < buffer.size())
            return true;
    }
}

bool writeFull(int fd, const void* data, std::size_t size) noexcept {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, in, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

FileReplacement::FileReplacement(std::string path, NewFile newFile) : path_(std::move(path)) {
    if (path_.empty())
        failCreate(path_);
    std::optional<WalkedPath> walked = walkPath(path_);
    if (!walked)
        failCreate(path_);
    folder_ = std::move(walked->folder);
    name_ = std::move(walked->name);
    target_ = walked->text + "/" + name_;
    struct stat old {};
    const bool exists = ::fstatat(folder_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && (S_ISLNK(old.st_mode) || !writableInPlace(folder_.get(), name_, old)))
        failCreate(path_);
    removeStaleTemporaries(folder_.get(), name_);
    const mode_t created = newFile == NewFile::Private ? privateModeIn(folder_.get()) : 0666;
    createTemporary("." + name_ + ".", created);
    // A new file gets the mode any new file there gets (the kernel applied the umask or the
    // folder's default ACL at the creation), or for a private one exactly its mode; the content
    // is new, the file the same: a replaced one keeps its permissions.
    if (exists)
        (void)::fchmod(fd_.get(), old.st_mode & 07777);
    else if (newFile == NewFile::Private)
        (void)::fchmod(fd_.get(), created);
}

void FileReplacement::createTemporary(const std::string& prefix, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty())
            break;
        std::string name = prefix + suffix;
        UniqueFd fd(::openat(folder_.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue;
            failCreate(path_, "the temporary file beside it: " + systemError());
        }
        // Locked for as long as it is written. Another writer's clean-up may have taken the
        // name away between the creation and the lock: then start again under a new name.
        int locked;
        while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        (void)locked; // a file system without locks: written unlocked, and never cleaned up
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0 ||
            ::fstatat(folder_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(held, named))
            continue;
        fd_ = std::move(fd);
        temp_ = std::move(name);
        return;
    }
    failCreate(path_);
}

FileReplacement::~FileReplacement() {
    // Removed while still locked, so that no clean-up of another writer takes it meanwhile.
    if (!committed_ && !temp_.empty())
        (void)::unlinkat(folder_.get(), temp_.c_str(), 0);
    fd_.reset();
}

void FileReplacement::write(std::string_view bytes) {
    if (!fd_.valid() || !writeFull(fd_.get(), bytes.data(), bytes.size()))
        throw FileError(kWriteError, fd_.valid() ? systemError() : std::string());
#if defined(SYNC_FILE_RANGE_WRITE)
    // Start putting these pages on the disk now, while more data is on its way, so that the
    // fsync at the commit has little left to wait for. Only a hint: the fsync reports errors.
    (void)::sync_file_range(fd_.get(), written_, static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
#endif
    written_ += static_cast<off_t>(bytes.size());
}

void FileReplacement::commit() {
    if (!fd_.valid() || ::fsync(fd_.get()) != 0)
        throw FileError(kWriteError, fd_.valid() ? systemError() : std::string());
    // The file being replaced is held open across the rename: freeing its pages and blocks
    // (about 0.6 ms a megabyte) then happens when it is closed, off the caller's way.
    UniqueFd old(
        ::openat(folder_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Within the folder that was checked: a link swapped in for a folder on the way since
    // changes nothing.
    if (::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0)
        failCreate(path_, "the rename into place: " + systemError());
    committed_ = true;
    if (old.valid())
        closeInBackground(old.release());
    // The data is on the disk: nothing is left for the close to report. The lock is held up
    // to here, so no clean-up takes the file before the rename.
    fd_.reset();
    // Make the rename itself durable; the file is complete either way.
    const UniqueFd folder(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        (void)::fsync(folder.get());
}

void replaceFileContent(const std::string& path, std::string_view bytes, NewFile newFile) {
    FileReplacement file(path, newFile);
    file.write(bytes);
    file.commit();
}

} // namespace tovrin
