#pragma once
// File descriptors, whole reads and writes, and the replacement of a file's content as a
// whole. Plain POSIX, no Qt.
#include <cstddef>
#include <optional>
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

// A path walked part by part as the kernel would walk it, except that a symbolic link is
// followed only by the rule for shared folders: in a folder that any account besides this
// one may write (the folder's owner, its group, everybody), only a link that belongs to this
// account or to the folder's owner is followed. Each part is opened beneath the folder that
// was checked (openat with O_NOFOLLOW) and each link read from the link that was checked, so
// nothing swapped in after a check is followed.
struct WalkedPath {
    UniqueFd folder;  // the folder the last part stands in (O_PATH)
    std::string name; // the last part: not a link; it may not exist
    std::string text; // the folder's path as walked, for messages
};
// nullopt with errno set: a part on the way is missing or no folder, or a link may not be
// followed (ELOOP).
std::optional<WalkedPath> walkPath(const std::string& path);

// Opens `path` as open(2) with `flags` would (no O_CREAT), but following links only by the
// rule of walkPath. Invalid with errno set where it cannot (ELOOP: a link the rule refuses).
UniqueFd openFollowingTrustedLinks(const std::string& path, int flags);

// How a file that a FileReplacement creates is made.
enum class NewFile {
    // As any file created there (0666 less the umask, or the folder's default ACL).
    AsCreated,
    // The owner's alone (0600), or the group's as well where the folder is set-group-ID and
    // lets its group read or write (0660 in the package's settings folder, 2770).
    Private,
};

// A new content for a file, written beside it and put in its place only when complete: a
// failure part-way (a full disk, a crash) leaves the former content where it was.
//  - The path is walked by walkPath: a symbolic link is followed (the file it names gets the
//    new content, the link stays) where the rule for shared folders lets it; any other link
//    on the way refuses the path ("Unable to create file"). The temporary file, the rename
//    and the checks all work in the folder the walk opened.
//  - An existing file must be one we could rewrite in place (a directory, or a file we may
//    not write, is refused); it keeps its permission bits.
//  - A new file gets its mode by `newFile`: with AsCreated the temporary file is made with
//    openat(O_CREAT | O_EXCL, 0666), which leaves that to the kernel. Nothing process-wide
//    (the umask) is changed, so threads may replace files at the same time.
//  - The temporary file is ".<file name>.XXXXXX" in the same folder (six random letters and
//    digits, created exclusively) and is locked (flock) while it is written. It is removed on
//    every failure and when the object goes without commit(). Making a replacement removes
//    the temporary files of the same target that one killed half-way left behind: files of
//    that pattern, of this user, that nobody holds locked.
// Failures throw Error("Unable to create file \"<path>\"") for the file and the rename, and
// Error("Stream write error") for writing and flushing.
class FileReplacement {
public:
    explicit FileReplacement(std::string path, NewFile newFile = NewFile::AsCreated);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    void write(std::string_view bytes);
    // Flushes the data to disk, renames the file into place and syncs the folder.
    void commit();

    // The file that commit() replaces (the path, or where its symbolic link points).
    const std::string& target() const noexcept { return target_; }

private:
    void createTemporary(const std::string& prefix, mode_t mode);

    std::string path_;
    std::string target_;
    UniqueFd folder_;  // where the target and the temporary file stand
    std::string name_; // the target's name there
    std::string temp_; // the temporary file's name there
    UniqueFd fd_;
    off_t written_ = 0;
    bool committed_ = false;
};

// The whole content at once, through a FileReplacement.
void replaceFileContent(const std::string& path, std::string_view bytes,
                        NewFile newFile = NewFile::AsCreated);

} // namespace tovrin
