// Small services every module uses: version and product tag, environment, data
// directories, regular-expression captures, MD5 and the hashed session id, query
// parameters, the state test, SQLite statements with text parameters, the path-
// component check, the masking of secret parameters, HTML escaping, line
// splitting and the ZoneUrl pair. Every function is safe from any thread.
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

// The parameter list with the value of every parameter named "password"
// replaced by "********": the form every logged or shown list takes.
FormPairs maskSecretParams(const FormPairs& params);
std::optional<FormPairs> maskSecretParams(const std::optional<FormPairs>& params);

// A query text (with or without its "?") with the value of every piece whose
// form-decoded name is "password" written as "********"; the other bytes stay.
std::string maskSecretQuery(const std::string& query);
// While it lives, this thread serves the request of that address and form,
// and the failure texts made for it (a script's failure, the failed job's
// page) are shown through mask or maskServedRequestSecrets. The secrets are
// gathered at the first mask, so a request that fails nothing pays nothing.
// The address and form must outlive the scope; scopes nest.
class RequestSecretsScope {
public:
    RequestSecretsScope(const Uri& uri, const std::optional<FormPairs>& form);
    // Both are kept by reference: a temporary would be gone before the masks.
    RequestSecretsScope(Uri&&, const std::optional<FormPairs>&) = delete;
    RequestSecretsScope(const Uri&, std::optional<FormPairs>&&) = delete;
    RequestSecretsScope(Uri&&, std::optional<FormPairs>&&) = delete;
    ~RequestSecretsScope();
    RequestSecretsScope(const RequestSecretsScope&) = delete;
    RequestSecretsScope& operator=(const RequestSecretsScope&) = delete;

    // The text with every value of a "password" parameter of the request
    // (its query and its form) written as "********", in whatever form the
    // text carries it: decoded, as the query wrote it, printed or form-encoded.
    std::string mask(std::string text) const;

private:
    const Uri& uri_;
    const std::optional<FormPairs>& form_;
    mutable std::optional<std::vector<std::string>> secrets_;
    const RequestSecretsScope* outer_;
};
// The text with the passwords of the request that this thread serves masked
// (the innermost RequestSecretsScope); unchanged outside every scope.
std::string maskServedRequestSecrets(std::string text);

// The address as every log and console line shows it: the printed URI (a
// user-part password as ":...@") with its query masked as above.
std::string maskedAddress(const Uri& uri);
// An address text as it was read, which need not parse (a rejected request
// line's word, a location the game sent), shown the same way: from its first
// "?" on masked by maskSecretQuery; before it, a user part's password (what
// follows the first ":" of the user part, up to its last "@") as "...". The
// user part is that of an authority: after a "//" that starts the text or
// follows a ":", up to the next "/", "?" or "#". The other bytes stay.
std::string maskAddressText(std::string_view text);

// The most bytes of one value (a parameter, an address, a page text) that the
// console and the diagnostic logs show; the turn records keep values whole.
inline constexpr std::size_t kLoggedValueLimit = 4096;
// The text whole up to the limit, else its first 4 KiB and " ... (N bytes)",
// N being the whole text's length.
std::string cutForLog(std::string_view text);
// A value that a console line quotes (a failure's text, a reply, a page, a
// script's value): the served request's passwords masked, then cut.
std::string maskedForLog(std::string text);
// maskedAddress, cut.
std::string loggedAddress(const Uri& uri);
// A parameter list printed as every log and console line shows it: each
// "password" value masked, each name and value cut, and the printed list cut
// as a whole ("Nothing" or "Just " and the list for an optional one).
std::string loggedParamsText(const FormPairs& params);
std::string loggedParamsText(const std::optional<FormPairs>& params);

// While a scope lives, loggedParamsText of a list kept in it (that very
// object, on this thread) gives the text printed when it was kept: a request
// prints its lists once, however many lines show them. A kept list must stay
// unchanged and outlive the scope.
class LoggedParamsScope {
public:
    LoggedParamsScope();
    ~LoggedParamsScope();
    LoggedParamsScope(const LoggedParamsScope&) = delete;
    LoggedParamsScope& operator=(const LoggedParamsScope&) = delete;

    // Prints the list, or takes the text kept for it or for an equal list, and
    // keeps the text for it until the scope ends.
    const std::string& keep(const FormPairs& params);
    const std::string& keep(const std::optional<FormPairs>& params);

private:
    std::size_t depth_;
};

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
