#pragma once
// The query: its statement with `:name` markers, their values, and the rows of its result.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct st_mysql_res;

namespace tovrin::db {

class Connection;
class Transaction;

class Param {
public:
    explicit Param(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void setAsString(const std::string& value) { value_ = value; }
    void clear() { value_.reset(); }
    const std::optional<std::string>& value() const { return value_; }

private:
    std::string name_;
    std::optional<std::string> value_;
};

// Where the markers of a statement stand: found outside quotes and comments.
struct Marker {
    std::size_t begin = 0; // position of the colon
    std::size_t end = 0;   // one past the name
    std::string name;
};
std::vector<Marker> findMarkers(const std::string& text);

class Query {
public:
    Query(std::string name, Connection& connection, Transaction& transaction);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    const std::string& name() const { return name_; }
    // The connection and transaction the query was made with; they outlive it.
    Connection& connection() const { return connection_; }
    Transaction& transaction() const { return transaction_; }

    // SQL as an ordered list of lines. Every change rebuilds Params; earlier values are lost.
    void clearSQL();
    void addSQL(const std::string& line);
    void setSQL(const std::string& statement) {
        clearSQL();
        addSQL(statement);
    }
    const std::vector<std::string>& SQL() const { return sql_; }
    // Off: the text is sent as built, a colon inside it is never taken for a marker.
    void setParamCheck(bool on) { paramCheck_ = on; }
    const std::vector<Param>& Params() const { return params_; }
    // Throws "<name> : Parameter "<name>" not found" for a name the statement lacks.
    Param& ParamByName(const std::string& name);

    void ExecSQL();
    void Open();
    void Close();
    bool Active() const { return result_ != nullptr; }
    // Runs the statement again on the same connection and makes the first row current.
    void Refresh();

    // Rows are read from the stored result in packets of kPacketRows.
    static constexpr int kPacketRows = 10;
    void Next();
    bool Eof() const;
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    int RecNo() const;
    // Total rows of the stored result (all transferred at Open).
    std::size_t resultRowCount() const;
    // Reads the rest of the stored result into the rows, for callers that use every row
    // (RecordCount() is then the result's row count).
    void readAllRows();

    // The named column of the current row (case-insensitive); NULL reads as empty.
    std::string FieldByName(const std::string& name) const;
    // Direct access for the grid model: column index by name, -1 if missing.
    int fieldIndex(const std::string& name) const;
    int fieldCount() const { return static_cast<int>(fieldNames_.size()); }
    // The value at a row already read (0-based) and a column; nullptr for NULL.
    const char* value(int row, int column, std::size_t* length = nullptr) const;

    // The text that ExecSQL/Open would send, markers replaced (needs a live connection).
    std::string boundStatement() const;

private:
    friend class Connection;
    friend class Transaction;
    void prepareToRun();
    void run();
    void releaseResult();
    // Reads the next packet; returns false when nothing more was read.
    bool fetchPacket();

    std::string name_;
    Connection& connection_;
    Transaction& transaction_;
    std::vector<std::string> sql_;
    std::vector<Param> params_;
    st_mysql_res* result_ = nullptr;
    std::vector<std::string> fieldNames_;
    std::vector<char**> rows_;
    std::vector<unsigned long> lengths_; // fieldCount per row
    bool paramCheck_ = true;
    bool allRead_ = true;
    bool eof_ = true;
    bool reopenable_ = false; // opened once: a refresh may reconnect
    int current_ = -1;        // -1: no current row
};

} // namespace tovrin::db
