#include "common/posix_file.h"

#include "common/error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovrin {

namespace {

constexpr const char* kWriteError = "Stream write error";

[[noreturn]] void failCreate(const std::string& path) {
    throw FileError("Unable to create file \"" + path + "\"");
}

// A path that is a symbolic link stands for the file it points to; a dangling one for itself.
std::string resolveTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved))
            return resolved;
    }
    return path;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks): in a folder that is
// sticky and writable by others, a link is followed only when it belongs to the follower or
// to the folder's owner. The station resolves its paths itself, so the kernel never applies
// the rule for it: a link another account planted in a shared exchange folder would make the
// station replace whatever file of the operator's it names.
bool mayFollow(const struct stat& link, const struct stat& folder) {
    if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH))
        return true;
    return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Whether every symbolic link met on the way to `path` (its folders' and its own, and those
// they lead to) may be followed by that rule. Walks the path as the kernel does; a part that
// does not exist ends the walk, as nothing beyond it is followed.
bool linksMayBeFollowed(const std::string& path) {
    std::string current; // the resolved folder so far; empty stands for "/"
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return false;
        current = cwd;
        if (current == "/")
            current.clear();
    }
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
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            current.erase(std::min(current.size(), current.rfind('/')));
            continue;
        }
        std::string next = current;
        next += '/';
        next += name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0)
            return true;
        if (!S_ISLNK(st.st_mode)) {
            current = next;
            continue;
        }
        struct stat folder {};
        if (::lstat(current.empty() ? "/" : current.c_str(), &folder) != 0 ||
            !mayFollow(st, folder) || ++links > 40)
            return false;
        std::string target(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || std::size_t(n) >= target.size())
            return false;
        target.resize(std::size_t(n));
        if (!target.empty() && target[0] == '/')
            current.clear();
        push(target);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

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
void removeStaleTemporaries(const std::string& folder, const std::string& target) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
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
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

// Whether a write could open the existing file in place; a rename alone would get past its
// permissions. A FIFO or a device is not opened, lest the probe block or act on it.
bool writableInPlace(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return false;
    if (!S_ISREG(st.st_mode))
        return ::access(path.c_str(), W_OK) == 0;
    UniqueFd probe(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    return probe.valid();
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

FileReplacement::FileReplacement(const std::string& path)
    : path_(path), target_(resolveTarget(path)) {
    if (path_.empty() || !linksMayBeFollowed(path_))
        failCreate(path_);
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    if (exists && !writableInPlace(target_, old))
        failCreate(path_);

    const std::string folder = folderOf(target_);
    const std::size_t slash = target_.rfind('/');
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    removeStaleTemporaries(folder, name);
    createTemporary((folder == "/" ? std::string() : folder) + "/." + name + ".");
    // A new file gets the mode any new file there gets (the kernel applied the umask or the
    // folder's default ACL at the creation); the content is new, the file the same: a
    // replaced one keeps its permissions.
    if (exists)
        (void)::fchmod(fd_.get(), old.st_mode & 07777);
}

void FileReplacement::createTemporary(const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty())
            break;
        std::string name = prefix + suffix;
        UniqueFd fd(::open(name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue;
            break;
        }
        // Locked for as long as it is written. Another writer's clean-up may have taken the
        // name away between the creation and the lock: then start again under a new name.
        int locked;
        while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        (void)locked; // a file system without locks: written unlocked, and never cleaned up
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0 || ::lstat(name.c_str(), &named) != 0 ||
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
        (void)::unlink(temp_.c_str());
    fd_.reset();
}

void FileReplacement::write(std::string_view bytes) {
    if (!fd_.valid() || !writeFull(fd_.get(), bytes.data(), bytes.size()))
        throw FileError(kWriteError);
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
        throw FileError(kWriteError);
    // The file being replaced is held open across the rename: freeing its pages and blocks
    // (about 0.6 ms a megabyte) then happens when it is closed, off the caller's way.
    UniqueFd old(::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        failCreate(path_);
    committed_ = true;
    if (old.valid())
        closeInBackground(old.release());
    // The data is on the disk: nothing is left for the close to report. The lock is held up
    // to here, so no clean-up takes the file before the rename.
    fd_.reset();
    // Make the rename itself durable; the file is complete either way.
    const UniqueFd folder(::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        (void)::fsync(folder.get());
}

void replaceFileContent(const std::string& path, std::string_view bytes) {
    FileReplacement file(path);
    file.write(bytes);
    file.commit();
}

} // namespace tovrin
