#include "exchange/import_session.h"

#include "db/answer_watch.h"
#include "db/server_identity.h"
#include "db/statements.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tovrin {

namespace {

// Rows are handed to the server in pieces of about this size: big enough that a million
// items take a few hundred round trips, small enough that memory stays flat.
constexpr std::size_t kPieceTarget = 1 << 20;
// The fewest bytes of the file that can make one more item: an entity reference ("&e;") whose
// text is an item, its attributes given by defaults. A file that makes more items than its
// size allows for this (entities within entities) only meets the column's maximum, which
// fails the import with the table unchanged.
constexpr std::uint64_t kSmallestItemBytes = 3;
constexpr std::array<const char*, 4> kColumnNames = {"nomename", "nomename_s", "sernum", "shtr"};

std::uint64_t toNumber(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

// A session id or a row id the server gave, safe as a number in a statement.
bool isDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A count the server gave; nullopt for no value.
std::optional<std::uint64_t> countIn(const std::string& text) {
    if (!isDigits(text))
        return std::nullopt;
    return toNumber(text);
}

// The largest value of an integer column as COLUMN_TYPE describes it ("int(11)",
// "bigint(20) unsigned"); the station's own int(11) for one the server does not describe.
std::uint64_t integerMaximum(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    const bool isUnsigned = type.find("unsigned") != std::string::npos;
    auto starts = [&](const char* name) {
        return type.rfind(name, 0) == 0;
    };
    int bits = 32;
    if (starts("tinyint"))
        bits = 8;
    else if (starts("smallint"))
        bits = 16;
    else if (starts("mediumint"))
        bits = 24;
    else if (starts("bigint"))
        bits = 64;
    if (bits == 64)
        return isUnsigned ? UINT64_MAX : std::uint64_t(INT64_MAX);
    return isUnsigned ? (std::uint64_t(1) << bits) - 1 : (std::uint64_t(1) << (bits - 1)) - 1;
}

// How LOAD DATA declares the rows: UTF-8 values, each fitted to its column's own set and
// width. Where every column stores UTF-8 they are the stored bytes already: declared binary,
// the server takes them without decoding each character (7 % of its time on the load).
// Otherwise the server converts: from utf8mb4 when a column holds characters beyond U+FFFF;
// else from 3-byte utf8 when the code column is in it (that column then stored without
// converting each value, a sixth of the load's time); else from the session's own set.
std::string loadCharacterSet(const std::string& sessionCharset, const ColumnLimits& limits,
                             const std::vector<std::string>& sets) {
    auto utf8 = [](const std::string& set) {
        return set == "utf8" || set == "utf8mb3" || set == "utf8mb4";
    };
    if (std::all_of(sets.begin(), sets.end(), utf8))
        return "binary";
    if (std::any_of(limits.begin(), limits.end(),
                    [](const auto& l) { return !l.singleByte && !l.threeByteCharset; }))
        return "utf8mb4";
    const std::string& shtr = sets.back();
    if (shtr == "utf8" || shtr == "utf8mb3")
        return shtr;
    return sessionCharset;
}

// What each column holds, in its own character set: a table created before the station's
// button (or by hand) may be latin1 or utf8mb4, or narrower. A column the server does not
// describe keeps the text column of the station's own table (and no set). Gives each
// column's character set as the server names it; notes the id column's maximum.
std::vector<std::string> readColumnLimits(db::WorkCycle& cycle, ImportSession& session) {
    std::vector<std::string> columns(kColumnNames.begin(), kColumnNames.end());
    columns.emplace_back("id");
    std::vector<db::ColumnLimit> limits(columns.size(), db::kText);
    std::vector<std::string> characterSets(columns.size());
    std::vector<std::string> types(columns.size());
    db::readColumnLimits(cycle, kReferenceTable, columns, limits, &characterSets, &types);
    std::copy_n(limits.begin(), session.limits.size(), session.limits.begin());
    session.idMaximum = integerMaximum(types.back().empty() ? "int" : types.back());
    characterSets.pop_back();
    return characterSets;
}

} // namespace

bool isName(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

ImportSession readImportSession(db::WorkCycle& cycle, unsigned readBound, db::AnswerWatch* watch) {
    ImportSession session;
    session.readBound = readBound;
    session.watch = watch;
    // For the look after a lost answer of the rename or the commit.
    cycle.readServerIdentity();
    db::Query& q = cycle.statement(db::sql::kImportSession);
    q.Open();
    auto text = [&](int column) {
        const char* v = q.RecordCount() > 0 ? q.value(0, column) : nullptr;
        return std::string(v ? v : "");
    };
    session.id = text(0);
    session.localData = text(1) == "1" && q.connection().AcceptLocalData;
    const std::size_t packet = toNumber(text(2));
    session.statementTarget = packet == 0 ? kPieceTarget : std::min(kPieceTarget, packet / 2);
    // The command byte and a margin below the server's limit.
    session.statementLimit = packet == 0     ? kPieceTarget
                             : packet > 2048 ? packet - 1024
                                             : packet / 2;
    std::string sessionCharset = text(3);
    session.idStep = toNumber(text(4));
    session.step = std::max<std::uint64_t>(session.idStep, 1);
    q.Close();
    if (!isDigits(session.id))
        throw Error("no session id");
    if (!isName(sessionCharset))
        sessionCharset = "utf8mb4";
    const std::vector<std::string> sets = readColumnLimits(cycle, session);
    session.loadCharset = loadCharacterSet(sessionCharset, session.limits, sets);
    return session;
}

// A MySQL 8 server lists a table's triggers only to an account that holds TRIGGER on it:
// without that right, "no trigger" proves nothing. The rights come from the account's grants,
// global, on the database (a pattern) or on the table; a right the views do not show (a
// role's) only costs the swap.
TableFacts readTableFacts(db::WorkCycle& cycle) {
    db::Query& q = cycle.statement(db::sql::referenceTableFacts());
    q.Open();
    auto text = [&](int column) {
        const char* v = q.RecordCount() > 0 ? q.value(0, column) : nullptr;
        return std::string(v ? v : "");
    };
    const std::optional<std::uint64_t> triggers = countIn(text(0));
    const std::optional<std::uint64_t> swapRights = countIn(text(1));
    const std::optional<std::uint64_t> lookupIndexes = countIn(text(2));
    const std::string transactions = text(3); // the engine's: "YES", "NO"
    q.Close();
    TableFacts facts;
    facts.swappable = triggers == 0u && swapRights == db::sql::kSwapRights.size();
    facts.indexed = lookupIndexes.value_or(0) > 0;
    // No engine named: no such table, which the import's first statement on it reports.
    facts.rollsBack = transactions.empty() || transactions == "YES";
    return facts;
}

// information_schema.TABLES will not do: MySQL 8 serves its AUTO_INCREMENT from a cache up to
// information_schema_stats_expiry old (a day by default). SHOW CREATE TABLE asks the engine on
// both servers; the ids standing are a floor should its table options be hidden (sql_mode
// NO_TABLE_OPTIONS), and the clause is absent while the numbering still stands at 1.
std::uint64_t nextReferenceId(db::WorkCycle& cycle, std::optional<std::uint64_t> lastStanding) {
    std::uint64_t next = lastStanding
                             ? *lastStanding + 1
                             : toNumber(scalar(cycle, db::sql::kNextReferenceId).value_or("1"));
    db::Query& q = cycle.statement(db::sql::kShowCreateReference);
    q.Open();
    std::size_t length = 0;
    const char* text = q.RecordCount() > 0 && q.fieldCount() > 1 ? q.value(0, 1, &length) : nullptr;
    const std::string definition = text ? std::string(text, length) : std::string();
    q.Close();
    // The table's options follow the closing parenthesis of the column list, which stands at
    // the start of its own line; a comment inside the columns cannot reach there.
    const std::size_t options = definition.rfind("\n)");
    const std::size_t at = options == std::string::npos
                               ? std::string::npos
                               : definition.find(" AUTO_INCREMENT=", options);
    if (at != std::string::npos)
        next =
            std::max<std::uint64_t>(next, std::strtoull(definition.c_str() + at + 16, nullptr, 10));
    return next;
}

bool couldPassTheMaximum(const ImportSession& session, std::uint64_t fileSize, std::uint64_t next) {
    const std::uint64_t items = fileSize / kSmallestItemBytes;
    if (items == 0)
        return false;
    return next > session.idMaximum || (items - 1) > (session.idMaximum - next) / session.step;
}

std::optional<std::string> scalar(db::WorkCycle& cycle, const std::string& sql) {
    db::Query& q = cycle.statement(sql);
    q.Open();
    std::optional<std::string> out;
    if (q.RecordCount() > 0) {
        std::size_t length = 0;
        if (const char* v = q.value(0, 0, &length))
            out = std::string(v, length);
    }
    q.Close();
    return out;
}

void executeLong(db::Connection& connection, const ImportSession& session, const std::string& sql) {
    std::optional<db::AnswerWatch::Long> mark;
    if (session.watch)
        mark.emplace(*session.watch);
    connection.execute(sql);
}

FreshLook lookOnFreshConnection(const db::Connection& like, unsigned bound,
                                const std::string& sql) {
    db::Connection c(like.name());
    c.copyAccessFrom(like);
    c.copyBoundsFrom(like);
    db::Transaction t("check", c);
    db::Query q("check", c, t);
    db::WorkCycle cycle(q);
    FreshLook out;
    out.gone = db::endLostSession(c, like.serverIdentity(), bound);
    out.value = scalar(cycle, sql);
    cycle.finish();
    return out;
}

const char* lostSession(const FreshLook& look) {
    return look.gone ? "the lost session ended" : "the lost session not known to have ended";
}

LostAnswerCheck lookFailed() {
    const db::Cause look = db::causeOf(std::current_exception());
    return {ImportOutcome::Unknown,
            "nothing: the look failed" +
                (look.number ? ", error " + std::to_string(look.number) : std::string()) + ": " +
                look.text};
}

} // namespace tovrin
