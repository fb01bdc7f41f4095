#pragma once
// Writing the results file: UTF-8, CR LF after every line, one base_shtr line per entry with
// the five attributes in the attribute name order. The bytes are fixed, so the writer is our
// own: one buffer, no document tree.
#include "common/posix_file.h"
#include "exchange/stable_text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

struct ResultRow {
    std::optional<std::string> cnt; // null is written as an empty value
    std::string shtr;
    std::string sernum;
    std::string nomename;
    std::string nomename_s;
};

// Streams rows into a temporary file beside `path` and renames it over `path` at commit(),
// so a failure at any point leaves an existing results file as it was.
//
// Each text value goes through `codePage` and back, then is escaped; a character that XML
// cannot carry at all (a control character other than tab, LF and CR, U+FFFE, U+FFFF, or a
// byte that is not UTF-8) is written as "?", so the file is always well-formed.
//
// The file is replaced through a FileReplacement (common/posix_file.h): the temporary file is
// named ".<file name>.XXXXXX" and is locked (flock) while it is written; creating a writer
// removes the temporary files of the same target that a writer killed half-way left behind:
// files of that pattern, of this user, that nobody holds locked.
//
// A write past the process's file size limit fails like a full disk once the process ignores
// SIGXFSZ (ignoreFileSizeSignal() in common/posix_file.h, which the station calls at start).
//
// Not thread-safe; one writer may be used from any one thread.
class ResultsFileWriter {
public:
    // Creates the temporary file; throws Error("Unable to create file \"<path>\"").
    ResultsFileWriter(const std::string& path, const std::string& codePage);
    // Removes the temporary file unless commit() succeeded.
    ~ResultsFileWriter();
    ResultsFileWriter(const ResultsFileWriter&) = delete;
    ResultsFileWriter& operator=(const ResultsFileWriter&) = delete;

    // One row, the values UTF-8; a null `cnt` is passed as an empty view. Throws
    // Error("Stream write error") when the file cannot take more.
    void addRow(std::string_view cnt, std::string_view shtr, std::string_view sernum,
                std::string_view nomename, std::string_view nomename_s);
    // Writes the end, makes the file durable and renames it over the path. Throws Error on a
    // failed write ("Stream write error") or rename ("Unable to create file ..."); the
    // results file at the path is then as it was.
    void commit();

    // Bytes handed to the file so far.

private:
    char* room(std::size_t bytes);
    void literal(std::string_view text);
    void value(std::string_view text);
    void flush();

    FileReplacement file_;
    StableText text_;
    bool utf8_;
    std::size_t rows_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::string converted_; // reused for text that the code page changes
};

// Writes all `rows` as the results file at `path`.
void writeResultsFile(const std::string& path, const std::vector<ResultRow>& rows,
                      const std::string& codePage);
void writeResultsFile(const std::string& path, const std::vector<ResultRow>& rows);

} // namespace tovrin
