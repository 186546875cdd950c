// Small services every module uses: version and product tag, environment, data
// directories, regular-expression captures, MD5 and the hashed session id, query
// parameters, the state test, SQLite statements with text parameters, the path-
// component check, Lua string literals, HTML escaping, line splitting and the
// ZoneUrl pair. Every function is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"  // maybeRead and read_e are part of this module's interface
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

struct sqlite3;

namespace Myr {

const std::string& programVersion();  // "2.16b-sablecut"
const std::string& programTag();      // "quorvex/" + version

// The value of the environment variable of exactly this name, or nothing.
std::optional<std::string> getEnvVar(const std::string& name);

// The data directory (QUORVEX_DIRECTORY, else the platform's default) followed
// by the subdirectory of the kind: "detailed log" -> "logs/detailed/", "log" ->
// "logs/", "state" -> "state/". Creates it with its parents. Ends in "/".
std::string getDirectory(const std::string& kind);
// getDirectory(kind) followed directly by the name.
std::string getFilePath(const std::string& kind, const std::string& name);

// Refuses a text meant to be one component of a file name: one holding "/",
// "\", a NUL byte, or being "." or ".." raises UserError naming it. Gives the
// text back unchanged otherwise.
const std::string& checkPathComponent(const std::string& text);

// A Lua string literal that Lua 5.1 reads back as exactly these bytes: the
// form scripts are handed texts in (and so a form a password may take).
std::string luaStringLiteral(std::string_view text);

// "0" to "9", whatever the locale: what the patterns and the parsers of
// downloaded files call a digit.
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The text with "<", ">", "&", '"' and "'" written as character references:
// the form logged or remote text takes inside HTML the proxy builds.
std::string escapeHtml(const std::string& text);

// The text cut into lines at line feeds; no empty line after a final one.
std::vector<std::string> splitLines(const std::string& text);

// The lines of a text one at a time, cut as splitLines cuts them, as views
// into the text (which must outlive the reader): a large download is read
// without a copy of each line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // The next line (without its line feed); false after the last.
    bool next(std::string_view& line);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---- regular expressions ------------------------------------------------------

// One element per match, left to right; each the texts of capture groups 1..n
// ("" for a group that took no part).
using CaptureLists = std::vector<std::vector<std::string>>;

// A pattern the engine cannot read.
class PatternError : public Failure {
public:
    using Failure::Failure;
};

// All successive non-overlapping leftmost-longest matches of a POSIX extended
// pattern. Case-sensitive; LF is ordinary ("^"/"$" only at the subject's ends);
// a backslash makes the next character literal; a "{" not followed by a digit
// is literal. Subjects may hold NUL bytes. Compiled patterns are cached.
// Throws PatternError for an unreadable pattern.
CaptureLists matchGroups(const std::string& pattern, const std::string& subject);

// The one group of the one match, else "?" and the line "getMatchStr error: "
// + pattern on standard error. Computed, and the line printed, once, where the
// result is first read; an unreadable pattern fails there.
Lazy<std::string> getMatchStr(const std::string& pattern, const std::string& subject);
// As getMatchStr for exactly two groups; else ("?", "?") and
// "getTwoMatchStr error: " + pattern.
Lazy<std::pair<std::string, std::string>> getTwoMatchStr(const std::string& pattern, const std::string& subject);

// ---- digests, sessions, queries, state ------------------------------------------

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& bytes);

// md5Hex of the value of the one "PHPSESSID=" entry ([0-9a-z]+) of the cookie;
// nothing without a cookie or with no or several entries. The answer for the
// last cookie asked about is kept (safe from any thread).
std::optional<std::string> hashedSessionId(const std::optional<std::string>& cookie);

// A whole number written with thousands commas ("1,234,567"): the commas are
// dropped and the rest read as a printed whole number (white space before it,
// nothing after). A text that is no number fails where the value is read.
Deferred<mpz_class> readCommaNumber(const std::string& text);

// The form-decoded query of the URI; nothing when it has no "?".
std::optional<FormPairs> uriQueryParams(const Uri& uri);

// Whether the handle's state cell holds the state sets; a cell holding a
// failure raises it.
bool haveState(const RefType& ref);

// ---- SQLite ---------------------------------------------------------------------

// An open database; closed when the last owner lets go. Every statement run
// through sqlQuery/sqlExec holds the handle's mutex, so calls never overlap.
class Database {
public:
    explicit Database(sqlite3* db) : db_(db) {}
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    sqlite3* handle() const { return db_; }
    std::mutex& mutex() const { return m_; }

private:
    sqlite3* db_;
    mutable std::mutex m_;
};
using DatabasePtr = std::shared_ptr<Database>;

// A failure reported by SQLite: "SQLite3 returned ErrorConstraint while
// attempting to perform step: <SQLite's message>".
class SqliteError : public Failure {
public:
    using Failure::Failure;
};

using SqlParams = std::vector<std::optional<std::string>>;
// A column value: text, NULL (nothing), or the failure of a column of
// another type, raised where the value is read.
using SqlValue = Deferred<std::optional<std::string>>;
using SqlRow = std::vector<SqlValue>;

// Opens (creating when missing) the database at getFilePath(kind, name).
DatabasePtr openDatabaseIn(const std::string& kind, const std::string& name);
// Opens the database at a path (used by openDatabaseIn).
DatabasePtr openDatabaseAt(const std::string& path);

// Prepares the statement, binds the parameters in order (text or NULL), and
// gives every row in SQLite's order. Throws SqliteError.
std::vector<SqlRow> sqlQuery(const DatabasePtr& db, const std::string& statement, const SqlParams& params);
// sqlQuery with the rows dropped.
void sqlExec(const DatabasePtr& db, const std::string& statement, const SqlParams& params);

// ---- zone addresses -------------------------------------------------------------

// A pair of texts without field names, printed as a named variant:
// ZoneUrl "a" "b". Read back from the same form; equal when both texts are.
struct ZoneUrl {
    std::string zone;
    std::string url;
    bool operator==(const ZoneUrl&) const = default;
};

template <>
struct PrintedForm<ZoneUrl> {
    static void print(std::string& out, const ZoneUrl& v, Position pos);
    static bool read(ValueReader& in, ZoneUrl& v, Position pos);
    static std::string typeName() { return "ZoneUrl"; }
};

}  // namespace Myr
