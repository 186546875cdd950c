#include "Myr/Util.hpp"

#include <openssl/evp.h>
#include <regex.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
        if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
            const char kind = p[i + 1];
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
        if (c == '\\' && i + 1 < p.size()) {
            const char next = p[i + 1];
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
        if (pattern.find('\0') != std::string::npos)
            throw PatternError("matchGroups: pattern holds a NUL byte: " + pattern);
        const std::string translated = translatePattern(pattern);
        const int rc = ::regcomp(&re_, translated.c_str(), REG_EXTENDED);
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
    auto compiled = std::make_shared<const CompiledPattern>(pattern);  // outside the lock
    std::lock_guard<std::mutex> lock(m);
    if (cache.size() >= maxEntries) cache.clear();
    return cache.emplace(pattern, compiled).first->second;
}

// ---- SQLite ---------------------------------------------------------------------

const char* resultCodeName(int rc) {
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
    throw SqliteError(std::string("SQLite3 returned ") + resultCodeName(rc) + " while attempting to perform " +
                      operation + ": " + (db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(rc)));
}

// Owner of one prepared statement; finalizes it on every path.
class Statement {
public:
    Statement(sqlite3* db, const std::string& text) : db_(db) {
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
            const int n = ::sqlite3_column_bytes(stmt, col);
            return SqlValue(std::optional<std::string>(std::string(text ? text : "", std::size_t(n))));
        }
        case SQLITE_INTEGER:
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
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError(dir + ": createDirectory: " + ec.message());
    return dir;
}

std::string getFilePath(const std::string& kind, const std::string& name) { return getDirectory(kind) + name; }

const std::string& checkPathComponent(const std::string& text) {
    if (text == "." || text == ".." || text.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw UserError("refused as part of a file name: " + printValue(text));
    return text;
}

namespace {

// What every shown "password" value becomes.
const std::string kMask = "********";

}  // namespace

FormPairs maskSecretParams(const FormPairs& params) {
    FormPairs out = params;
    for (auto& [name, value] : out)
        if (name == "password") value = kMask;
    return out;
}

std::optional<FormPairs> maskSecretParams(const std::optional<FormPairs>& params) {
    if (!params) return std::nullopt;
    return maskSecretParams(*params);
}

namespace {

// Calls f(piece, secret) for each "&"-separated piece of a query (with or
// without its "?"), secret telling whether the piece's form-decoded name is
// "password"; gives whether the query had its "?".
template <typename F>
bool forEachQueryPiece(const std::string& query, F&& f) {
    const bool mark = !query.empty() && query[0] == '?';
    std::size_t start = mark ? 1 : 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view piece(query.data() + start, end - start);
        const std::size_t eq = piece.find('=');
        const FormPairs name = eq == std::string_view::npos ? FormPairs{} : formDecode(std::string(piece.substr(0, eq)));
        f(piece, name.size() == 1 && name[0].first == "password");
        if (end == query.size()) break;
        start = end + 1;
    }
    return mark;
}

}  // namespace

std::string maskSecretQuery(const std::string& query) {
    std::string out;
    out.reserve(query.size());
    bool first = true;
    const bool mark = forEachQueryPiece(query, [&](std::string_view piece, bool secret) {
        if (!first) out += '&';
        first = false;
        if (secret) {
            out.append(piece.substr(0, piece.find('=') + 1));
            out += kMask;
        } else {
            out.append(piece);
        }
    });
    return mark ? "?" + out : out;
}

namespace {

// Every form a password of the request may take in a text: as decoded, as
// the query wrote it, as a printed value and as form encoding writes it; each
// once.
std::vector<std::string> requestSecrets(const Uri& uri, const std::optional<FormPairs>& form) {
    std::vector<std::string> secrets;
    const auto add = [&](const std::string& value) {
        if (value.empty()) return;
        secrets.push_back(value);
        const std::string printed = printValue(value);
        secrets.push_back(printed.substr(1, printed.size() - 2));
        secrets.push_back(formEscape(value));
    };
    if (uri.query.find("password") != std::string::npos || uri.query.find('%') != std::string::npos)
        forEachQueryPiece(uri.query, [&](std::string_view piece, bool secret) {
            if (!secret) return;
            secrets.emplace_back(piece.substr(piece.find('=') + 1));
            add(formDecode(std::string(piece)).at(0).second);
        });
    if (form)
        for (const auto& [name, value] : *form)
            if (name == "password") add(value);
    std::erase(secrets, std::string());
    std::sort(secrets.begin(), secrets.end());
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return secrets;
}

// A form shorter than this is a password only where it stands alone: a
// one-letter password must not mask that letter in every word.
constexpr std::size_t kStandAloneBelow = 4;

bool isAsciiAlnum(unsigned char c) {
    return isAsciiDigit(char(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Finds, in one backward pass over a text, the longest form that begins at
// each place: an automaton over the reversed forms (a trie with failure
// links) reports at each place every form that starts there, in time linear
// in the text and the forms together.
class FormFinder {
public:
    // The forms no longer than maxLength (a longer one cannot occur), and
    // the mask as a form of its own when there is any: a mask already in the
    // text (one written by an earlier mask) is then written over by itself,
    // so no mask is searched again, however often a text is masked.
    FormFinder(const std::vector<std::string>& forms, std::size_t maxLength) {
        nodes_.emplace_back();
        for (const std::string& form : forms)
            if (!form.empty() && form.size() <= maxLength) add(form);
        if (nodes_.size() > 1 && kMask.size() <= maxLength) add(kMask);
        link();
    }

    // The places of a text where a form begins and the longest such form's
    // length (a short one only where it stands alone), the last place first.
    // Pos holds a place of the text: the narrowest type that does keeps the
    // list small, since a page-long text can hold a form in every word.
    template <typename Pos>
    void findAll(std::string_view text, std::vector<std::pair<Pos, Pos>>& found) const {
        found.clear();
        if (nodes_.size() == 1) return;
        std::uint32_t state = 0;
        for (std::size_t i = text.size(); i-- > 0;) {
            state = step(state, (unsigned char)text[i]);
            for (std::uint32_t n = nodes_[state].out; n != kNone; n = nodes_[nodes_[n].fail].out) {
                const std::size_t length = nodes_[n].depth;
                if (length >= kStandAloneBelow || standsAlone(text, i, length)) {
                    found.emplace_back(Pos(i), Pos(length));
                    break;
                }
            }
        }
    }

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);
    struct Node {
        std::uint32_t firstChild = kNone, sibling = kNone;
        std::uint32_t fail = 0;     // the longest proper suffix in the trie
        std::uint32_t out = kNone;  // this or the nearest node on the fail chain that ends a form
        std::uint32_t depth = 0;
        unsigned char byte = 0;
        bool ends = false;
    };

    static bool standsAlone(std::string_view text, std::size_t at, std::size_t length) {
        const std::size_t end = at + length;
        return (at == 0 || !isAsciiAlnum((unsigned char)text[at - 1])) &&
               (end == text.size() || !isAsciiAlnum((unsigned char)text[end]));
    }

    std::uint32_t child(std::uint32_t node, unsigned char c) const {
        if (node == 0) return root_[c];
        for (std::uint32_t n = nodes_[node].firstChild; n != kNone; n = nodes_[n].sibling)
            if (nodes_[n].byte == c) return n;
        return kNone;
    }

    std::uint32_t step(std::uint32_t state, unsigned char c) const {
        for (;;) {
            const std::uint32_t next = child(state, c);
            if (next != kNone) return next;
            if (state == 0) return 0;
            state = nodes_[state].fail;
        }
    }

    void add(const std::string& form) {
        std::uint32_t node = 0;
        for (std::size_t i = form.size(); i-- > 0;) {
            const unsigned char c = (unsigned char)form[i];
            std::uint32_t next = child(node, c);
            if (next == kNone) {
                next = std::uint32_t(nodes_.size());
                Node n;
                n.depth = nodes_[node].depth + 1;
                n.byte = c;
                if (node == 0) {
                    root_[c] = next;
                } else {
                    n.sibling = nodes_[node].firstChild;
                    nodes_[node].firstChild = next;
                }
                nodes_.push_back(n);
            }
            node = next;
        }
        nodes_[node].ends = true;
    }

    // Failure links breadth first, so that a node's links are set before its
    // children's.
    void link() {
        std::vector<std::uint32_t> queue;
        for (std::uint32_t n : root_)
            if (n != kNone) {
                nodes_[n].out = nodes_[n].ends ? n : kNone;
                queue.push_back(n);
            }
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t parent = queue[head];
            for (std::uint32_t n = nodes_[parent].firstChild; n != kNone; n = nodes_[n].sibling) {
                nodes_[n].fail = step(nodes_[parent].fail, nodes_[n].byte);
                nodes_[n].out = nodes_[n].ends ? n : nodes_[nodes_[n].fail].out;
                queue.push_back(n);
            }
        }
    }

    std::vector<Node> nodes_;
    std::array<std::uint32_t, 256> root_ = [] {
        std::array<std::uint32_t, 256> a{};
        a.fill(kNone);
        return a;
    }();
};

// One pass over the text as it was: at each place the longest form found
// there is written as the mask and the scan goes on after its bytes, so no
// mask is searched again and the text grows by the masks alone.
template <typename Pos>
std::string maskFound(const std::string& text, std::vector<std::pair<Pos, Pos>>& found) {
    if (found.empty()) return text;
    // The places where a mask is written, first to last; a form that begins
    // inside one already masked is dropped.
    std::reverse(found.begin(), found.end());
    std::size_t kept = 0, size = text.size(), end = 0;
    for (const auto& [at, length] : found) {
        if (at < end) continue;
        found[kept++] = {at, length};
        size = size - length + kMask.size();
        end = std::size_t(at) + length;
    }
    std::string out;
    out.reserve(size);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        const auto [at, length] = found[i];
        out.append(text, copied, at - copied);
        out += kMask;
        copied = std::size_t(at) + length;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// The places found in a text, kept by the thread from one mask to the next:
// a worker that masks long texts again and again takes no new memory for
// them. A list of more than kKeptPlaces places (2 MiB) is given back after
// its mask.
constexpr std::size_t kKeptPlaces = std::size_t(1) << 18;
template <typename Pos>
std::string maskWithKeptList(const FormFinder& finder, const std::string& text) {
    thread_local std::vector<std::pair<Pos, Pos>> found;
    finder.findAll(text, found);
    std::string out = maskFound(text, found);
    if (found.capacity() > kKeptPlaces) std::vector<std::pair<Pos, Pos>>().swap(found);
    return out;
}

std::string maskSecrets(const std::string& text, const std::vector<std::string>& secrets) {
    const FormFinder finder(secrets, text.size());
    if (text.size() <= std::numeric_limits<std::uint32_t>::max()) return maskWithKeptList<std::uint32_t>(finder, text);
    return maskWithKeptList<std::size_t>(finder, text);
}

thread_local const RequestSecretsScope* servedRequest = nullptr;

}  // namespace

RequestSecretsScope::RequestSecretsScope(const Uri& uri, const std::optional<FormPairs>& form)
    : uri_(uri), form_(form), outer_(servedRequest) {
    servedRequest = this;
}

RequestSecretsScope::~RequestSecretsScope() { servedRequest = outer_; }

std::string RequestSecretsScope::mask(std::string text) const {
    if (!secrets_) secrets_ = requestSecrets(uri_, form_);
    return maskSecrets(text, *secrets_);
}

std::string maskServedRequestSecrets(std::string text) {
    return servedRequest ? servedRequest->mask(std::move(text)) : text;
}

std::string maskedAddress(const Uri& uri) {
    if (uri.query.find("password") == std::string::npos && uri.query.find('%') == std::string::npos)
        return printUri(uri);
    Uri shown = uri;
    shown.query = maskSecretQuery(uri.query);
    return printUri(shown);
}

std::string maskAddressText(std::string_view text) {
    const std::size_t mark = std::min(text.find('?'), text.size());
    const std::string_view head = text.substr(0, mark);
    std::string out;
    out.reserve(text.size());
    std::size_t slashes = head.find("//");
    while (slashes != std::string_view::npos && slashes > 0 && head[slashes - 1] != ':')
        slashes = head.find("//", slashes + 1);
    if (slashes == std::string_view::npos) {
        out.append(head);
    } else {
        const std::size_t start = slashes + 2;
        const std::string_view authority = head.substr(start, head.find_first_of("/#", start) - start);
        const std::size_t at = authority.rfind('@');
        const std::size_t colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
        if (at == std::string_view::npos || colon == std::string_view::npos || colon + 1 == at) {
            out.append(head);
        } else {
            out.append(head.substr(0, start + colon + 1));
            out += "...";
            out.append(head.substr(start + at));
        }
    }
    if (mark < text.size()) out += maskSecretQuery(std::string(text.substr(mark)));
    return out;
}

namespace {

// The first kLoggedValueLimit bytes of a text of `whole` bytes, and the cut's mark.
std::string markedCut(std::string kept, std::size_t whole) {
    kept += " ... (" + std::to_string(whole) + " bytes)";
    return kept;
}

}  // namespace

std::string cutForLog(std::string_view text) {
    if (text.size() <= kLoggedValueLimit) return std::string(text);
    return markedCut(std::string(text.substr(0, kLoggedValueLimit)), text.size());
}

std::string maskedForLog(std::string text) { return cutForLog(maskServedRequestSecrets(std::move(text))); }

std::string loggedAddress(const Uri& uri) {
    const std::string shown = maskedAddress(uri);
    return shown.size() <= kLoggedValueLimit ? shown : cutForLog(shown);
}

namespace {

// A logged text built piece by piece and cut as cutForLog cuts: only its first
// kLoggedValueLimit bytes are kept and the rest is counted, so a long text
// (a printed parameter list) is never held whole.
class LoggedText {
public:
    void append(std::string_view piece) {
        if (kept_.size() < kLoggedValueLimit) kept_.append(piece.substr(0, kLoggedValueLimit - kept_.size()));
        size_ += piece.size();
    }
    // The text, cut as cutForLog would cut the whole of it.
    std::string take() {
        if (size_ <= kLoggedValueLimit) return std::move(kept_);
        return markedCut(std::move(kept_), size_);
    }

private:
    std::string kept_;
    std::size_t size_ = 0;
};

// One text of a logged pair, in printed form, cut first.
void printCut(std::string& out, const std::string& text) {
    if (text.size() <= kLoggedValueLimit) printText(out, text);
    else printText(out, cutForLog(text));
}

void appendLoggedList(LoggedText& out, const FormPairs& params) {
    out.append("[");
    std::string pair;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& [name, value] = params[i];
        pair.clear();
        if (i) pair += ',';
        pair += '(';
        printCut(pair, name);
        pair += ',';
        printCut(pair, name == "password" ? kMask : value);
        pair += ')';
        out.append(pair);
    }
    out.append("]");
}

// The lists the live scopes of this thread keep, innermost last (a deque:
// the texts stay where they are while later ones are added).
struct KeptList {
    const void* list;
    bool optional;
    std::string text;
};
thread_local std::deque<KeptList> keptLists;

const std::string* keptText(const void* list, bool optional) {
    for (auto it = keptLists.rbegin(); it != keptLists.rend(); ++it)
        if (it->list == list && it->optional == optional) return &it->text;
    return nullptr;
}

// The text kept for this list or for an equal one (a copy of a kept list
// prints the same): comparing costs no allocation, printing does.
template <typename List>
const std::string* keptTextOfEqual(const List& list, bool optional) {
    for (auto it = keptLists.rbegin(); it != keptLists.rend(); ++it)
        if (it->optional == optional && (it->list == &list || *static_cast<const List*>(it->list) == list))
            return &it->text;
    return nullptr;
}

}  // namespace

std::string loggedParamsText(const FormPairs& params) {
    if (const std::string* kept = keptText(&params, false)) return *kept;
    LoggedText out;
    appendLoggedList(out, params);
    return out.take();
}

std::string loggedParamsText(const std::optional<FormPairs>& params) {
    if (const std::string* kept = keptText(&params, true)) return *kept;
    if (!params) return "Nothing";
    LoggedText out;
    out.append("Just ");
    appendLoggedList(out, *params);
    return out.take();
}

LoggedParamsScope::LoggedParamsScope() : depth_(keptLists.size()) {}

LoggedParamsScope::~LoggedParamsScope() {
    while (keptLists.size() > depth_) keptLists.pop_back();
}

const std::string& LoggedParamsScope::keep(const FormPairs& params) {
    const std::string* kept = keptTextOfEqual(params, false);
    keptLists.push_back(KeptList{&params, false, kept ? *kept : loggedParamsText(params)});
    return keptLists.back().text;
}

const std::string& LoggedParamsScope::keep(const std::optional<FormPairs>& params) {
    const std::string* kept = keptTextOfEqual(params, true);
    keptLists.push_back(KeptList{&params, true, kept ? *kept : loggedParamsText(params)});
    return keptLists.back().text;
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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
    std::vector<regmatch_t> m(groups + 1);
    CaptureLists out;
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        m[0].rm_so = regoff_t(pos);
        m[0].rm_eo = regoff_t(subject.size());
        const int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
        if (::regexec(re->get(), subject.data(), m.size(), m.data(), flags) != 0) break;
        std::vector<std::string> caps;
        caps.reserve(groups);
        for (std::size_t g = 1; g <= groups; ++g) {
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
    return Lazy<std::string>([pattern, subject]() -> std::string {
        const auto ms = matchGroups(pattern, subject);
        if (ms.size() == 1 && ms[0].size() == 1) return ms[0][0];
        consoleErrorLine("getMatchStr error: " + pattern);
        return "?";
    });
}

Lazy<std::pair<std::string, std::string>> getTwoMatchStr(const std::string& pattern, const std::string& subject) {
    return Lazy<std::pair<std::string, std::string>>([pattern, subject]() -> std::pair<std::string, std::string> {
        const auto ms = matchGroups(pattern, subject);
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
        if (last && last->first == *cookie) return last->second;
    }
    const auto ms = matchGroups("PHPSESSID=([0-9a-z]+)", *cookie);
    std::optional<std::string> id;
    if (ms.size() == 1) id = md5Hex(ms[0][0]);
    std::lock_guard<std::mutex> lock(m);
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
    if (uri.query.empty()) return std::nullopt;
    return formDecode(uri.query.substr(1));
}

bool haveState(const RefType& ref) {
    const StateContent c = ref.state()->get();
    if (const auto* e = std::get_if<std::exception_ptr>(&c)) std::rethrow_exception(*e);
    return std::holds_alternative<StateSets>(c);
}

// ---- SQLite ---------------------------------------------------------------------

Database::~Database() {
    if (db_) ::sqlite3_close_v2(db_);
}

DatabasePtr openDatabaseAt(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = ::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    auto owner = std::make_shared<Database>(db);  // closes db on every path, also when the open failed
    if (rc != SQLITE_OK) sqliteFailed(db, rc, "open " + path);
    return owner;
}

DatabasePtr openDatabaseIn(const std::string& kind, const std::string& name) {
    return openDatabaseAt(getFilePath(kind, name));
}

std::vector<SqlRow> sqlQuery(const DatabasePtr& db, const std::string& statement, const SqlParams& params) {
    std::lock_guard<std::mutex> lock(db->mutex());
    sqlite3* h = db->handle();
    Statement stmt(h, statement);
    std::vector<SqlRow> rows;
    if (!stmt.get()) return rows;  // only white space or comments
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = int(i + 1);
        if (params[i]) {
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
    stmt.finalize();
    return rows;
}

void sqlExec(const DatabasePtr& db, const std::string& statement, const SqlParams& params) {
    sqlQuery(db, statement, params);
}

void PrintedForm<ZoneUrl>::print(std::string& out, const ZoneUrl& v, Position pos) {
    printVariant(out, pos, "ZoneUrl", v.zone, v.url);
}

bool PrintedForm<ZoneUrl>::read(ValueReader& in, ZoneUrl& v, Position pos) {
    return in.word("ZoneUrl") && readVariantPayload(in, pos, v.zone, v.url);
}

}  // namespace Myr
