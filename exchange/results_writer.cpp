#include "exchange/results_writer.h"

#include "common/codepage.h"
#include "common/error.h"
#include "exchange/stable_text.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace {

constexpr std::size_t kFlushAt = 1 << 20;
constexpr const char* kWriteError = "Stream write error";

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

} // namespace

ResultsFileWriter::ResultsFileWriter(std::string path, std::string codePage)
    : path_(std::move(path)), target_(resolveTarget(path_)), text_(codePage) {
    if (path_.empty())
        throw Error(cannotCreate(path_));
    // The file as it stands must be one we could have rewritten in place.
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    if (exists && (S_ISDIR(old.st_mode) || ::access(target_.c_str(), W_OK) != 0))
        throw Error(cannotCreate(path_));

    std::string folder = folderOf(target_);
    std::string name =
        target_.substr(target_.rfind('/') == std::string::npos ? 0 : target_.rfind('/') + 1);
    temp_ = (folder == "/" ? std::string() : folder) + "/." + name + ".XXXXXX";
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw Error(cannotCreate(path_));
    mode_t mode;
    if (exists) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);

    buffer_.reserve(kFlushAt + 64 * 1024);
    buffer_.append("<?xml version=\"1.0\"?>\r\n");
}

ResultsFileWriter::~ResultsFileWriter() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temp_.empty())
        ::unlink(temp_.c_str());
}

void ResultsFileWriter::value(std::string_view text) {
    if (!text_.unchanged(text)) {
        converted_ = text_.roundTrip(text);
        text = converted_;
    }
    // Characters written as references; every other byte stands as it is.
    static constexpr auto escapes = [] {
        std::array<const char*, 256> t{};
        t['&'] = "&amp;";
        t['<'] = "&lt;";
        t['"'] = "&quot;";
        t['\t'] = "&#x9;";
        t['\n'] = "&#xA;";
        t['\r'] = "&#xD;";
        return t;
    }();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* escaped = escapes[static_cast<unsigned char>(text[i])];
        if (!escaped)
            continue;
        buffer_.append(text.data() + start, i - start);
        buffer_.append(escaped);
        start = i + 1;
    }
    buffer_.append(text.data() + start, text.size() - start);
}

void ResultsFileWriter::addRow(std::string_view cnt, std::string_view shtr, std::string_view sernum,
                               std::string_view nomename, std::string_view nomename_s) {
    if (rows_++ == 0)
        buffer_.append("<tovrin>\r\n");
    buffer_.append("  <base_shtr cnt=\"");
    value(cnt);
    buffer_.append("\" shtr=\"");
    value(shtr);
    buffer_.append("\" sernum=\"");
    value(sernum);
    buffer_.append("\" nomename=\"");
    value(nomename);
    buffer_.append("\" nomename_s=\"");
    value(nomename_s);
    buffer_.append("\"/>\r\n");
    if (buffer_.size() >= kFlushAt)
        flush();
}

void ResultsFileWriter::flush() {
    writeAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
}

void ResultsFileWriter::commit() {
    buffer_.append(rows_ == 0 ? "<tovrin/>\r\n" : "</tovrin>\r\n");
    flush();
    if (::fsync(fd_) != 0)
        throw Error(kWriteError);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        throw Error(kWriteError);
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        throw Error(cannotCreate(path_));
    committed_ = true;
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
