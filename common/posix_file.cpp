#include "common/posix_file.h"

#include "common/error.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace {

constexpr const char* kWriteError = "Stream write error";

[[noreturn]] void failCreate(const std::string& path) {
    throw Error("Unable to create file \"" + path + "\"");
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

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string randomSuffix() {
    static constexpr std::string_view digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    for (int i = 0; i < 8; ++i)
        suffix += digits[random() % digits.size()];
    return suffix;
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

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd)
        (void)::close(fd_);
    fd_ = fd;
}

bool UniqueFd::close() noexcept {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

ssize_t readFull(int fd, void* buffer, std::size_t size) noexcept {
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

bool readToEnd(int fd, std::string& out) {
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = readFull(fd, buffer.data(), buffer.size());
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
    if (path_.empty())
        failCreate(path_);
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    if (exists && !writableInPlace(target_, old))
        failCreate(path_);

    const std::string folder = folderOf(target_);
    const std::size_t slash = target_.rfind('/');
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    const std::string stem = (folder == "/" ? std::string() : folder) + "/." + name + ".tmp-";
    for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
        temp_ = stem + randomSuffix();
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (!fd_.valid() && errno != EEXIST)
            break;
    }
    if (!fd_.valid()) {
        temp_.clear();
        failCreate(path_);
    }
    // The content is new, the file the same: it keeps the permissions it had.
    if (exists)
        (void)::fchmod(fd_.get(), old.st_mode & 07777);
}

FileReplacement::~FileReplacement() {
    fd_.reset();
    if (!committed_ && !temp_.empty())
        (void)::unlink(temp_.c_str());
}

void FileReplacement::write(std::string_view bytes) {
    if (!fd_.valid() || !writeFull(fd_.get(), bytes.data(), bytes.size()))
        throw Error(kWriteError);
}

void FileReplacement::commit() {
    if (!fd_.valid() || ::fsync(fd_.get()) != 0 || !fd_.close())
        throw Error(kWriteError);
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        failCreate(path_);
    committed_ = true;
    // Make the rename itself durable; the file is complete either way.
    UniqueFd folder(::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        (void)::fsync(folder.get());
}

void replaceFileContent(const std::string& path, std::string_view bytes) {
    FileReplacement file(path);
    file.write(bytes);
    file.commit();
}

} // namespace tovrin
