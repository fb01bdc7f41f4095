#pragma once
// The configuration file held in memory while ReadConfig or SaveConfig works: an ordered list
// of sections, each with its lines. Bytes are kept as they stand (no BOM, no conversion).
// Every write rewrites the whole file at once, through a temporary file and a rename, and then
// rebuilds the document from what was written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

class IniDocument {
public:
    // Loads the file at the path; no file there gives an empty document and creates nothing.
    // Throws Error("Unable to open file \"<path>\"") for a file that exists but cannot be read.
    void open(const std::string& path);

    // The stored value (one pair of matching quotes removed), or the default when the section
    // or the key is missing. Names are compared without regard to ASCII letter case.
    std::string read(std::string_view section, std::string_view key,
                     const std::string& defaultValue) const;
    // Like read, but tells a missing section or key apart from a stored value.
    std::optional<std::string> find(std::string_view section, std::string_view key) const;

    // A non-empty value replaces the found entry in place (keeping its key's letter case) or is
    // appended, to a new section at the end if need be; an empty value removes the found entry
    // and creates nothing. Then the whole file is rewritten, even if nothing changed.
    // Throws Error("Unable to create file \"<path>\"") or Error("Stream write error").
    void write(std::string_view section, std::string_view key, const std::string& value);

    // Drops the document; writes nothing.
    void release();

    // The file's bytes as the next rewrite would produce them.
    std::string serialize() const;

private:
    struct Line {
        bool comment = false;
        std::string key;   // entries only
        std::string value; // an entry's value, or a comment's whole text
    };
    struct Section {
        bool commentBlock = false;
        std::string name; // a section's name, or a comment block's opening line
        std::vector<Line> lines;
    };

    void load(std::string_view text);
    Section* findSection(std::string_view name);
    const Section* findSection(std::string_view name) const;

    std::string path_;
    std::vector<Section> sections_;
};

} // namespace tovrin
