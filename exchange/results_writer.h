#pragma once
// Writing the results file: UTF-8, CR LF after every line, one base_shtr line per entry with
// the five attributes in the attribute name order. The bytes are fixed, so the writer is our
// own: one buffer, no document tree.
#include "exchange/stable_text.h"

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
// so a failure at any point leaves an existing results file as it was. Each text value goes
// through `codePage` and back before it is escaped.
class ResultsFileWriter {
public:
    // Creates the temporary file; throws Error("Unable to create file \"<path>\"").
    ResultsFileWriter(std::string path, std::string codePage);
    // Removes the temporary file unless commit() succeeded.
    ~ResultsFileWriter();
    ResultsFileWriter(const ResultsFileWriter&) = delete;
    ResultsFileWriter& operator=(const ResultsFileWriter&) = delete;

    // One row, the values UTF-8; a null `cnt` is passed as an empty view.
    void addRow(std::string_view cnt, std::string_view shtr, std::string_view sernum,
                std::string_view nomename, std::string_view nomename_s);
    // Writes the end, flushes to the disk and renames over the path. Throws Error on a failed
    // write ("Stream write error") or rename ("Unable to create file ...").
    void commit();

private:
    void value(std::string_view text);
    void flush();

    std::string path_;
    std::string target_; // where the rename goes (a symbolic link's target)
    std::string temp_;
    StableText text_;
    int fd_ = -1;
    std::size_t rows_ = 0;
    bool committed_ = false;
    std::string buffer_;
    std::string converted_; // reused for text outside ASCII
};

// Writes all `rows` as the results file at `path`.
void writeResultsFile(const std::string& path, const std::vector<ResultRow>& rows,
                      const std::string& codePage);
void writeResultsFile(const std::string& path, const std::vector<ResultRow>& rows);

} // namespace tovrin
