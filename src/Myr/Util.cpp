#include "Myr/Util.hpp"

#include <openssl/evp.h>
#include <regex.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "Myr/Console.hpp"
#include "Platform.hpp"

namespace Myr {
namespace {

// ---- patterns -------------------------------------------------------------------

// Copies a bracket expression starting at pattern[i] == '[' unchanged (inside
// brackets a backslash is an ordinary character); returns the index after it.
// An unterminated bracket is copied as it is and left to the engine to refuse.
std::size_t copyBracket(const std::string& p, std::size_t i, std::string& out) {
    const std::size_t start = i++;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
    while (i < p.size() && p[i] != ']') {
        // Classes such as "[:alpha:]" are skipped as a unit, since the "]" that ends them does not
        // end the bracket expression.
        if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
            const char kind = p[i + 1];
            // The braces build a two-character string such as ":]"; with parentheses the arguments
            // would be read as a count and a fill character.
            const std::size_t close = p.find(std::string{kind, ']'}, i + 2);
            if (close == std::string::npos) break;
            i = close + 2;
        } else {
            ++i;
        }
    }
    if (i < p.size()) ++i;  // the closing "]"
    out.append(p, start, i - start);
    return i;
}

// Rewrites the pattern into the C library's dialect so that it matches as
// documented: "\c" is the literal c for every c (the library reads "\w", "\b",
// "\<", "\1" as operators), a "{" that is not followed by a digit is a
// literal brace rather than the start of a repetition count, and "." matches
// every byte.
std::string translatePattern(const std::string& p) {
    static const std::string special = ".[]()*+?{}|^$\\";
    std::string out;
    out.reserve(p.size() + 8);
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        // A lone backslash at the very end fails this test, is copied by the last branch and makes
        // regcomp refuse the pattern.
        if (c == '\\' && i + 1 < p.size()) {
            const char next = p[i + 1];
            // An escaped operator keeps its backslash, any other character loses it: "\." stays
            // "\.", while "\w" becomes a plain "w".
            if (special.find(next) != std::string::npos) {
                out.push_back('\\');
                out.push_back(next);
            } else {
                out.push_back(next);
            }
            i += 2;
        } else if (c == '[') {
            i = copyBracket(p, i, out);
        } else if (c == '.') {
            // Every byte, NUL included (the library's "." skips NUL).
            out += "[[:cntrl:][:print:]\x80-\xff]";
            ++i;
        } else if (c == '{' && !(i + 1 < p.size() && isAsciiDigit(p[i + 1]))) {
            out += "\\{";
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// Owner of one compiled pattern.
class CompiledPattern {
public:
    explicit CompiledPattern(const std::string& pattern) {
        // regcomp reads up to the first NUL, so the rest of such a pattern would be ignored
        // without notice.
        if (pattern.find('\0') != std::string::npos)
            throw PatternError("matchGroups: pattern holds a NUL byte: " + pattern);
        const std::string translated = translatePattern(pattern);
        const int rc = ::regcomp(&re_, translated.c_str(), REG_EXTENDED);
        // A constructor that throws never runs the destructor, so regfree is not called on a
        // pattern that failed to compile.
        if (rc != 0) {
            char buf[256];
            ::regerror(rc, &re_, buf, sizeof buf);
            throw PatternError("matchGroups: cannot read pattern " + pattern + ": " + buf);
        }
    }
    ~CompiledPattern() { ::regfree(&re_); }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    const regex_t* get() const { return &re_; }
    // The number of parenthesised groups, without the whole match; matchGroups sizes its result
    // array from it.
    std::size_t groups() const { return re_.re_nsub; }

private:
    regex_t re_;
};

// Compiled patterns by their source text. Kept bounded: scripts may build
// patterns from page text, so the cache starts over when it grows large.
std::shared_ptr<const CompiledPattern> compiledPattern(const std::string& pattern) {
    static std::mutex m;
    static std::map<std::string, std::shared_ptr<const CompiledPattern>> cache;
    constexpr std::size_t maxEntries = 2000;
    {
        std::lock_guard<std::mutex> lock(m);
        auto it = cache.find(pattern);
        if (it != cache.end()) return it->second;
    }
    // Two threads may compile the same pattern at once. The emplace below keeps whichever entry
    // came first and hands that one to both. A pattern that throws here is never stored, so it
    // fails again on the next use.
    auto compiled = std::make_shared<const CompiledPattern>(pattern);  // outside the lock
    std::lock_guard<std::mutex> lock(m);
    // Callers still matching hold their own shared_ptr, so clearing the map does not free a
    // pattern in use.
    if (cache.size() >= maxEntries) cache.clear();
    return cache.emplace(pattern, compiled).first->second;
}

// ---- SQLite ---------------------------------------------------------------------

const char* resultCodeName(int rc) {
    // Extended result codes carry the primary code in their low byte: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xff is 5, which gives "ErrorBusy".
    switch (rc & 0xff) {
        case SQLITE_OK: return "ErrorOK";
        case SQLITE_ERROR: return "ErrorError";
        case SQLITE_INTERNAL: return "ErrorInternal";
        case SQLITE_PERM: return "ErrorPermission";
        case SQLITE_ABORT: return "ErrorAbort";
        case SQLITE_BUSY: return "ErrorBusy";
        case SQLITE_LOCKED: return "ErrorLocked";
        case SQLITE_NOMEM: return "ErrorNoMemory";
        case SQLITE_READONLY: return "ErrorReadOnly";
        case SQLITE_INTERRUPT: return "ErrorInterrupt";
        case SQLITE_IOERR: return "ErrorIO";
        case SQLITE_CORRUPT: return "ErrorCorrupt";
        case SQLITE_NOTFOUND: return "ErrorNotFound";
        case SQLITE_FULL: return "ErrorFull";
        case SQLITE_CANTOPEN: return "ErrorCan'tOpen";
        case SQLITE_PROTOCOL: return "ErrorProtocol";
        case SQLITE_EMPTY: return "ErrorEmpty";
        case SQLITE_SCHEMA: return "ErrorSchema";
        case SQLITE_TOOBIG: return "ErrorTooBig";
        case SQLITE_CONSTRAINT: return "ErrorConstraint";
        case SQLITE_MISMATCH: return "ErrorMismatch";
        case SQLITE_MISUSE: return "ErrorMisuse";
        case SQLITE_NOLFS: return "ErrorNoLargeFileSupport";
        case SQLITE_AUTH: return "ErrorAuthorization";
        case SQLITE_FORMAT: return "ErrorFormat";
        case SQLITE_RANGE: return "ErrorRange";
        case SQLITE_NOTADB: return "ErrorNotADatabase";
        case SQLITE_NOTICE: return "ErrorNotice";
        case SQLITE_WARNING: return "ErrorWarning";
        case SQLITE_ROW: return "ErrorRow";
        case SQLITE_DONE: return "ErrorDone";
        default: return "ErrorUnknown";
    }
}

[[noreturn]] void sqliteFailed(sqlite3* db, int rc, const std::string& operation) {
    // The message belongs to the latest call on the connection, so this has to run before another
    // call replaces it. Without a connection the general text for the code is used.
    throw SqliteError(std::string("SQLite3 returned ") + resultCodeName(rc) + " while attempting to perform " +
                      operation + ": " + (db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(rc)));
}

// Owner of one prepared statement; finalizes it on every path.
class Statement {
public:
    Statement(sqlite3* db, const std::string& text) : db_(db) {
        // A text of nothing but white space or comments prepares successfully and leaves stmt_
        // null, which sqlQuery checks for. No tail pointer is asked for, so just the first
        // statement of the text is compiled.
        const int rc = ::sqlite3_prepare_v2(db, text.data(), int(text.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) sqliteFailed(db, rc, "prepare " + text);
    }
    ~Statement() {
        if (stmt_) ::sqlite3_finalize(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    void finalize() {
        sqlite3_stmt* s = stmt_;
        // Cleared before the call, so that the destructor does not finalize the statement a second
        // time when sqliteFailed throws.
        stmt_ = nullptr;
        const int rc = ::sqlite3_finalize(s);
        if (rc != SQLITE_OK) sqliteFailed(db_, rc, "finalize");
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

SqlValue readColumn(sqlite3_stmt* stmt, int col) {
    switch (::sqlite3_column_type(stmt, col)) {
        case SQLITE_NULL:
            return SqlValue(std::optional<std::string>{});
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(stmt, col));
            // The byte count is read after the text, because fetching the text may convert the
            // value and change its length. The count also keeps NUL bytes inside the text.
            const int n = ::sqlite3_column_bytes(stmt, col);
            return SqlValue(std::optional<std::string>(std::string(text ? text : "", std::size_t(n))));
        }
        case SQLITE_INTEGER:
            // The failure is returned as the column's value instead of being thrown, so the
            // remaining columns and rows are still read. Columns are numbered from 1 in the
            // message.
            return SqlValue::failedWith(Failure("sqlQuery: column " + std::to_string(col + 1) + " holds an integer, not a text"));
        case SQLITE_FLOAT:
            return SqlValue::failedWith(Failure("sqlQuery: column " + std::to_string(col + 1) + " holds a real, not a text"));
        default:
            return SqlValue::failedWith(Failure("sqlQuery: column " + std::to_string(col + 1) + " holds a blob, not a text"));
    }
}

}  // namespace

const std::string& programVersion() {
    static const std::string v = "2.16b-sablecut";
    return v;
}

const std::string& programTag() {
    static const std::string t = "quorvex/" + programVersion();
    return t;
}

std::optional<std::string> getEnvVar(const std::string& name) {
    // getenv would stop at the NUL and look up a shorter name.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string getDirectory(const std::string& kind) {
    std::string base = getEnvVar("QUORVEX_DIRECTORY").value_or(defaultDataDirectory());
    if (base.empty() || base.back() != '/') base.push_back('/');
    std::string dir;
    if (kind == "detailed log")
        dir = base + "logs/detailed/";
    else if (kind == "log")
        dir = base + "logs/";
    else if (kind == "state")
        dir = base + "state/";
    else
        throw UserError("getDirectory: unknown directory kind: " + kind);
    std::error_code ec;
    // Directories that exist already are no error, so each call may create the path again. With a
    // base of "/srv/q" the kind "log" gives "/srv/q/logs/"; the trailing slash lets getFilePath
    // append a name directly.
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError(dir + ": createDirectory: " + ec.message());
    return dir;
}

std::string getFilePath(const std::string& kind, const std::string& name) { return getDirectory(kind) + name; }

const std::string& checkPathComponent(const std::string& text) {
    // The length 3 is given explicitly so that the NUL becomes part of the searched set. The
    // argument itself is returned, which allows the check to sit inside a larger expression.
    if (text == "." || text == ".." || text.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw UserError("refused as part of a file name: " + printValue(text));
    return text;
}

std::string luaStringLiteral(std::string_view text) {
    static const char* const shortEscapes[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 7 && c <= 13) {
            out += shortEscapes[c - 7];
        } else if (c >= ' ' && c <= '~') {
            out += char(c);
        } else {
            // Always three digits, so a digit after the escape is never taken into it.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
            out += buf;
        }
    }
    return out + "\"";
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A single pass over the input, so the "&" of an entity just written is not escaped again:
    // "a<b" gives "a&lt;b". Both kinds of quotes are covered, so the result also fits inside a
    // quoted attribute.
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    LineReader reader(text);
    for (std::string_view line; reader.next(line);) lines.emplace_back(line);
    return lines;
}

bool LineReader::next(std::string_view& line) {
    // A final line break does not open another line: "a\n\nb\n" gives "a", "" and "b". After a
    // last line without a break pos_ is one past the size, hence the test with >=. A carriage
    // return stays in the line.
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
}

CaptureLists matchGroups(const std::string& pattern, const std::string& subject) {
    const auto re = compiledPattern(pattern);
    const std::size_t groups = re->groups();
    // Slot 0 is the whole match and slots 1 to groups are the parenthesised parts.
    std::vector<regmatch_t> m(groups + 1);
    CaptureLists out;
    std::size_t pos = 0;
    // The bound includes the end of the subject, so a pattern that can match nothing may still
    // match there. For "([0-9]+)" on "a1b22" the matches are at 1 to 2 and 3 to 5, giving {"1"}
    // and {"22"}.
    while (pos <= subject.size()) {
        // REG_STARTEND takes the range to search from slot 0, which regexec overwrites with its
        // result, so it is set anew on each round. An explicit end also lets the subject contain
        // NUL bytes.
        m[0].rm_so = regoff_t(pos);
        m[0].rm_eo = regoff_t(subject.size());
        // Without REG_NOTBOL a "^" would match again at each position where the search resumes.
        const int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
        if (::regexec(re->get(), subject.data(), m.size(), m.data(), flags) != 0) break;
        std::vector<std::string> caps;
        caps.reserve(groups);
        for (std::size_t g = 1; g <= groups; ++g) {
            // A group that took no part in the match has offset -1 and becomes an empty string, so
            // each list has the same length and fixed positions.
            if (m[g].rm_so < 0)
                caps.emplace_back();
            else
                caps.emplace_back(subject, std::size_t(m[g].rm_so), std::size_t(m[g].rm_eo - m[g].rm_so));
        }
        out.push_back(std::move(caps));
        // After an empty match the search resumes one character further on.
        const auto end = std::size_t(m[0].rm_eo);
        pos = end > std::size_t(m[0].rm_so) ? end : end + 1;
    }
    return out;
}

Lazy<std::string> getMatchStr(const std::string& pattern, const std::string& subject) {
    // Pattern and subject are captured by value, because the function may run after the caller's
    // strings are gone.
    return Lazy<std::string>([pattern, subject]() -> std::string {
        const auto ms = matchGroups(pattern, subject);
        // Exactly one match with exactly one group counts as success. No match, several matches or
        // another number of groups gives a console line and "?".
        if (ms.size() == 1 && ms[0].size() == 1) return ms[0][0];
        consoleErrorLine("getMatchStr error: " + pattern);
        return "?";
    });
}

Lazy<std::pair<std::string, std::string>> getTwoMatchStr(const std::string& pattern, const std::string& subject) {
    return Lazy<std::pair<std::string, std::string>>([pattern, subject]() -> std::pair<std::string, std::string> {
        const auto ms = matchGroups(pattern, subject);
        // The same rule as in getMatchStr, with two groups instead of one.
        if (ms.size() == 1 && ms[0].size() == 2) return {ms[0][0], ms[0][1]};
        consoleErrorLine("getTwoMatchStr error: " + pattern);
        return {"?", "?"};
    });
}

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (::EVP_Digest(bytes.data(), bytes.size(), digest, &len, ::EVP_md5(), nullptr) != 1)
        throw Failure("md5Hex: the digest could not be computed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // MD5 yields 16 bytes, so the result has 32 lower-case digits; the buffer is sized for the
    // largest digest OpenSSL offers.
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::optional<std::string> hashedSessionId(const std::optional<std::string>& cookie) {
    if (!cookie) return std::nullopt;
    // Every step of a request asks for the id of the same cookie: the last
    // answer is kept.
    static std::mutex m;
    static std::optional<std::pair<std::string, std::optional<std::string>>> last;
    {
        std::lock_guard<std::mutex> lock(m);
        // A cookie without a usable id is remembered as well, so the inner nullopt is a valid
        // cached answer.
        if (last && last->first == *cookie) return last->second;
    }
    const auto ms = matchGroups("PHPSESSID=([0-9a-z]+)", *cookie);
    std::optional<std::string> id;
    // "lang=en; PHPSESSID=ab12" gives the digest of "ab12". With no match, or with more than one,
    // there is no id.
    if (ms.size() == 1) id = md5Hex(ms[0][0]);
    std::lock_guard<std::mutex> lock(m);
    // Computed outside the lock, so two threads may do the same work; the later one simply
    // replaces the entry.
    last.emplace(*cookie, id);
    return id;
}

Deferred<mpz_class> readCommaNumber(const std::string& text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != ',') digits.push_back(c);
    return read_e<mpz_class>(digits);
}

std::optional<FormPairs> uriQueryParams(const Uri& uri) {
    // No "?" at all gives nullopt, while a bare "?" gives an empty list, since the query text
    // keeps its delimiter.
    if (uri.query.empty()) return std::nullopt;
    return formDecode(uri.query.substr(1));
}

bool haveState(const RefType& ref) {
    // One snapshot is taken and both tests look at it. A stored exception is rethrown to the
    // caller; content other than StateSets gives false.
    const StateContent c = ref.state()->get();
    if (const auto* e = std::get_if<std::exception_ptr>(&c)) std::rethrow_exception(*e);
    return std::holds_alternative<StateSets>(c);
}

// ---- SQLite ---------------------------------------------------------------------

Database::~Database() {
    // sqlite3_close_v2 accepts a connection with unfinished statements and defers the release
    // until they are finalized.
    if (db_) ::sqlite3_close_v2(db_);
}

DatabasePtr openDatabaseAt(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = ::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    auto owner = std::make_shared<Database>(db);  // closes db on every path, also when the open failed
    // The owner still holds the connection at this point, so its error message can be read before
    // unwinding closes it.
    if (rc != SQLITE_OK) sqliteFailed(db, rc, "open " + path);
    return owner;
}

DatabasePtr openDatabaseIn(const std::string& kind, const std::string& name) {
    // getFilePath creates the directory first; SQLite creates a missing file but not a missing
    // directory.
    return openDatabaseAt(getFilePath(kind, name));
}

std::vector<SqlRow> sqlQuery(const DatabasePtr& db, const std::string& statement, const SqlParams& params) {
    // Held until the rows are read and the statement is finalized, so that error messages belong
    // to this statement. Stmt is declared later and therefore destroyed before the lock is
    // released.
    std::lock_guard<std::mutex> lock(db->mutex());
    sqlite3* h = db->handle();
    Statement stmt(h, statement);
    std::vector<SqlRow> rows;
    if (!stmt.get()) return rows;  // only white space or comments
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] fills the first one. Too many values fail
        // with a range error; parameters left without a value read as NULL.
        const int index = int(i + 1);
        if (params[i]) {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
            const int rc = ::sqlite3_bind_text(stmt.get(), index, params[i]->data(), int(params[i]->size()),
                                               SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) sqliteFailed(h, rc, "bind text");
        } else {
            const int rc = ::sqlite3_bind_null(stmt.get(), index);
            if (rc != SQLITE_OK) sqliteFailed(h, rc, "bind null");
        }
    }
    for (;;) {
        const int rc = ::sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) sqliteFailed(h, rc, "step");
        const int cols = ::sqlite3_column_count(stmt.get());
        SqlRow row;
        row.reserve(std::size_t(cols));
        for (int c = 0; c < cols; ++c) row.push_back(readColumn(stmt.get(), c));
        rows.push_back(std::move(row));
    }
    // Finalized by hand to have its result checked; when an exception leaves earlier, the
    // destructor does it.
    stmt.finalize();
    return rows;
}

void sqlExec(const DatabasePtr& db, const std::string& statement, const SqlParams& params) {
    // The statement runs to its end even if it produces rows, which are discarded.
    sqlQuery(db, statement, params);
}

void PrintedForm<ZoneUrl>::print(std::string& out, const ZoneUrl& v, Position pos) {
    printVariant(out, pos, "ZoneUrl", v.zone, v.url);
}

bool PrintedForm<ZoneUrl>::read(ValueReader& in, ZoneUrl& v, Position pos) {
    // Must accept what print writes: the same word and the same order of fields. If the word does
    // not match, the payload is not read.
    return in.word("ZoneUrl") && readVariantPayload(in, pos, v.zone, v.url);
}

}  // namespace Myr
