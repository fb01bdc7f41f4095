#pragma once
// File descriptors, whole reads and writes, and the replacement of a file's content as a
// whole. Plain POSIX, no Qt.
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tovrin {

// Owns one open file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now; false when close() reports an error (a delayed write error shows only here).
    bool close() noexcept;

private:
    int fd_ = -1;
};

// Reads until `size` bytes are in or the file ends, going on after a signal and after short
// reads. Returns the bytes read (fewer than `size` only at the end of the file), or -1 with
// errno set.
ssize_t readBlock(int fd, void* buffer, std::size_t size) noexcept;

// Appends what is left of the file to `out`. false with errno set on a read error.
bool appendRest(int fd, std::string& out);

// Writes all `size` bytes, going on after a signal and after short writes. false with errno
// set on an error.
bool writeFull(int fd, const void* data, std::size_t size) noexcept;

// Makes a write past the file size limit (RLIMIT_FSIZE) fail with EFBIG, reported like a full
// disk, instead of ending the process with SIGXFSZ. A handler someone installed is left
// alone. Process-wide: call it once at start, before any thread exists.
void ignoreFileSizeSignal() noexcept;

// A new content for a file, written beside it and put in its place only when complete: a
// failure part-way (a full disk, a crash) leaves the former content where it was.
//  - A symbolic link is followed: the file it names gets the new content, the link stays.
//    As the kernel's rule for shared folders has it (fs.protected_symlinks), a link in a
//    sticky folder that others may write is followed only when it belongs to this user or to
//    the folder's owner; any other link on the way refuses the path ("Unable to create file").
//  - An existing file must be one we could rewrite in place (a directory, or a file we may
//    not write, is refused); it keeps its permission bits.
//  - A new file gets the mode any file created there gets (0666 less the umask, or the
//    folder's default ACL): the temporary file is made with open(O_CREAT | O_EXCL, 0666),
//    which leaves that to the kernel. Nothing process-wide (the umask) is changed, so threads
//    may replace files at the same time.
//  - The temporary file is ".<file name>.XXXXXX" in the same folder (six random letters and
//    digits, created exclusively) and is locked (flock) while it is written. It is removed on
//    every failure and when the object goes without commit(). Making a replacement removes
//    the temporary files of the same target that one killed half-way left behind: files of
//    that pattern, of this user, that nobody holds locked.
// Failures throw Error("Unable to create file \"<path>\"") for the file and the rename, and
// Error("Stream write error") for writing and flushing.
class FileReplacement {
public:
    explicit FileReplacement(const std::string& path);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    void write(std::string_view bytes);
    // Flushes the data to disk, renames the file into place and syncs the folder.
    void commit();

    // The file that commit() replaces (the path, or where its symbolic link points).
    const std::string& target() const noexcept { return target_; }

private:
    void createTemporary(const std::string& prefix);

    std::string path_;
    std::string target_;
    std::string temp_;
    UniqueFd fd_;
    off_t written_ = 0;
    bool committed_ = false;
};

// The whole content at once, through a FileReplacement.
void replaceFileContent(const std::string& path, std::string_view bytes);

} // namespace tovrin
