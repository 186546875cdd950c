#include "Myr/Mask.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

namespace Myr {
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

// Calls f(written, decoded) for the value of each "password" piece of a query:
// as the query wrote it and form-decoded. A query that holds neither the name
// nor an escape (which could spell it) has none.
template <typename F>
void forEachQueryPassword(const std::string& query, F&& f) {
    if (query.find("password") == std::string::npos && query.find('%') == std::string::npos) return;
    forEachQueryPiece(query, [&](std::string_view piece, bool secret) {
        if (secret) f(piece.substr(piece.find('=') + 1), formDecode(std::string(piece)).at(0).second);
    });
}

}  // namespace

std::size_t passwordBytes(const std::string& query, const std::optional<FormPairs>& form) {
    std::size_t bytes = 0;
    forEachQueryPassword(query, [&](std::string_view, const std::string& value) { bytes += value.size(); });
    if (form)
        for (const auto& [name, value] : *form)
            if (name == "password") bytes += value.size();
    return bytes;
}

namespace {

// Every form a password of the request may take in a text: as decoded, as
// the query wrote it, as a printed value, as a Lua literal and as form
// encoding writes it; and the mask itself when there is any, so that a mask
// already in the text (written by an earlier mask) is written over by itself.
// Sorted, each once.
std::vector<std::string> requestSecrets(const Uri& uri, const std::optional<FormPairs>& form) {
    std::vector<std::string> secrets;
    const auto add = [&](const std::string& value) {
        if (value.empty()) return;
        secrets.push_back(value);
        const std::string printed = printValue(value);
        secrets.push_back(printed.substr(1, printed.size() - 2));
        const std::string literal = luaStringLiteral(value);
        secrets.push_back(literal.substr(1, literal.size() - 2));
        secrets.push_back(formEscape(value));
    };
    forEachQueryPassword(uri.query, [&](std::string_view written, const std::string& value) {
        secrets.emplace_back(written);
        add(value);
    });
    if (form)
        for (const auto& [name, value] : *form)
            if (name == "password") add(value);
    std::erase(secrets, std::string());
    if (!secrets.empty()) secrets.push_back(kMask);
    std::sort(secrets.begin(), secrets.end());
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return secrets;
}

// A form shorter than this is a password only where it stands alone: a
// one-letter password must not mask that letter in every word.
constexpr std::size_t kStandAloneBelow = 4;

// What a short form may not touch to stand alone: an ASCII letter or digit,
// or a byte of a multi-byte UTF-8 character (a one-byte password above 0x7F
// must not cut a character of a word in two).
bool isWordByte(unsigned char c) {
    return c >= 0x80 || isAsciiDigit(char(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

}  // namespace

// An automaton over a request's password forms (a trie with failure links):
// one forward pass over a text reports at each place the longest form that
// ends there, in time linear in the text whatever the forms are. A node finds
// its child for a byte in constant time: from a table when it has many
// children, else among at most kTableAbove. Built once per request.
class SecretFinder {
public:
    // The forms sorted and each once, as requestSecrets gives them.
    explicit SecretFinder(const std::vector<std::string>& forms) {
        build(forms);
        link();
    }

    // The text with each run of bytes covered by found forms (overlapping or
    // touching) written as one mask, in one pass over the text as it was.
    std::string mask(std::string text) const {
        if (nodes_.size() == 1) return text;
        if (text.size() <= std::numeric_limits<std::uint32_t>::max())
            return maskWithKeptRuns<std::uint32_t>(std::move(text));
        return maskWithKeptRuns<std::size_t>(std::move(text));
    }

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);
    static constexpr std::uint32_t kTableAbove = 16;
    struct Node {
        std::uint32_t fail = 0;     // the longest proper suffix in the trie
        // This or the nearest node on the fail chain that ends a form (while
        // the trie is built: this node when a form ends here).
        std::uint32_t out = kNone;
        std::uint32_t depth = 0;
        std::uint32_t firstEdge = 0, edges = 0;
        std::uint32_t table = kNone;  // index into tables_, for a node with many children
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t to;
    };

    std::uint32_t child(std::uint32_t node, unsigned char c) const {
        const Node& n = nodes_[node];
        if (n.table != kNone) return tables_[n.table][c];
        for (std::uint32_t e = n.firstEdge, end = n.firstEdge + n.edges; e < end; ++e)
            if (edges_[e].byte == c) return edges_[e].to;
        return kNone;
    }

    // Each failure link taken shortens the match, so a pass follows at most
    // as many links as it reads bytes.
    std::uint32_t step(std::uint32_t state, unsigned char c) const {
        for (;;) {
            const std::uint32_t next = child(state, c);
            if (next != kNone) return next;
            if (state == 0) return 0;
            state = nodes_[state].fail;
        }
    }

    // The trie of sorted forms: the child a form needs is its node's latest
    // child or a new one, so insertion never searches. The edges are then laid
    // out node by node, in byte order.
    void build(const std::vector<std::string>& forms) {
        struct Made {
            std::uint32_t parent;
            unsigned char byte;
        };
        std::vector<Made> made{{kNone, 0}};  // what made each node; the root first
        std::vector<std::uint32_t> latest{kNone};
        nodes_.emplace_back();
        for (const std::string& form : forms) {
            std::uint32_t node = 0;
            for (const char ch : form) {
                const unsigned char c = (unsigned char)ch;
                std::uint32_t next = latest[node];
                if (next == kNone || made[next].byte != c) {
                    next = std::uint32_t(nodes_.size());
                    Node n;
                    n.depth = nodes_[node].depth + 1;
                    nodes_.push_back(n);
                    made.push_back({node, c});
                    latest.push_back(kNone);
                    latest[node] = next;
                    ++nodes_[node].edges;
                }
                node = next;
            }
            nodes_[node].out = node;
        }
        std::uint32_t first = 0;
        for (Node& n : nodes_) {
            n.firstEdge = first;
            first += n.edges;
            n.edges = 0;
        }
        edges_.resize(first);
        for (std::uint32_t i = 1; i < made.size(); ++i) {
            Node& parent = nodes_[made[i].parent];
            edges_[parent.firstEdge + parent.edges++] = {made[i].byte, i};
        }
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            Node& n = nodes_[i];
            if (i != 0 && n.edges <= kTableAbove) continue;
            n.table = std::uint32_t(tables_.size());
            tables_.emplace_back();
            tables_.back().fill(kNone);
            for (std::uint32_t e = n.firstEdge; e < n.firstEdge + n.edges; ++e) tables_.back()[edges_[e].byte] = edges_[e].to;
        }
    }

    // Failure links breadth first, so that a node's links are set before its
    // children's.
    void link() {
        std::vector<std::uint32_t> queue{0};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t parent = queue[head];
            const Node& p = nodes_[parent];
            for (std::uint32_t e = p.firstEdge; e < p.firstEdge + p.edges; ++e) {
                const std::uint32_t n = edges_[e].to;
                nodes_[n].fail = parent == 0 ? 0 : step(nodes_[parent].fail, edges_[e].byte);
                if (nodes_[n].out == kNone) nodes_[n].out = nodes_[nodes_[n].fail].out;
                queue.push_back(n);
            }
        }
    }

    static bool standsAlone(std::string_view text, std::size_t at, std::size_t length) {
        const std::size_t end = at + length;
        return (at == 0 || !isWordByte((unsigned char)text[at - 1])) &&
               (end == text.size() || !isWordByte((unsigned char)text[end]));
    }

    // The runs of masked bytes, first to last, as (start, end). The longest
    // form that ends at a place covers every shorter one ending there, so
    // one form a place is enough; a run that a later form reaches back into
    // (or touches) is joined to it.
    template <typename Pos>
    void findRuns(std::string_view text, std::vector<std::pair<Pos, Pos>>& runs) const {
        runs.clear();
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, (unsigned char)text[i]);
            for (std::uint32_t n = nodes_[state].out; n != kNone; n = nodes_[nodes_[n].fail].out) {
                const std::size_t length = nodes_[n].depth, start = i + 1 - length;
                if (length < kStandAloneBelow && !standsAlone(text, start, length)) continue;
                Pos from = Pos(start);
                while (!runs.empty() && from <= runs.back().second) {
                    from = std::min(from, runs.back().first);
                    runs.pop_back();
                }
                runs.emplace_back(from, Pos(i + 1));
                break;
            }
        }
    }

    template <typename Pos>
    static std::string writeRuns(std::string text, const std::vector<std::pair<Pos, Pos>>& runs) {
        if (runs.empty()) return text;
        std::size_t size = text.size();
        for (const auto& [from, to] : runs) size = size - (to - from) + kMask.size();
        std::string out;
        out.reserve(size);
        std::size_t copied = 0;
        for (const auto& [from, to] : runs) {
            out.append(text, copied, from - copied);
            out += kMask;
            copied = to;
        }
        out.append(text, copied, std::string::npos);
        return out;
    }

    // The runs found in a text, kept by the thread from one mask to the next:
    // a worker that masks long texts again and again takes no new memory for
    // them. A list of more than kKeptRuns runs (2 MiB) is given back after
    // its mask.
    static constexpr std::size_t kKeptRuns = std::size_t(1) << 18;
    template <typename Pos>
    std::string maskWithKeptRuns(std::string text) const {
        thread_local std::vector<std::pair<Pos, Pos>> runs;
        findRuns(text, runs);
        std::string out = writeRuns(std::move(text), runs);
        if (runs.capacity() > kKeptRuns) std::vector<std::pair<Pos, Pos>>().swap(runs);
        return out;
    }

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::array<std::uint32_t, 256>> tables_;
};

namespace {

thread_local const RequestSecretsScope* servedRequest = nullptr;

// The segment as it stands up to its first "?", then masked as a query.
void appendQueryMasked(std::string& out, std::string_view segment) {
    const std::size_t mark = segment.find('?');
    if (mark == std::string_view::npos) {
        out.append(segment);
        return;
    }
    out.append(segment.substr(0, mark));
    out += maskSecretQuery(std::string(segment.substr(mark)));
}

}  // namespace

RequestSecretsScope::RequestSecretsScope(const Uri& uri, const std::optional<FormPairs>& form)
    : uri_(uri), form_(form), outer_(servedRequest) {
    servedRequest = this;
}

RequestSecretsScope::~RequestSecretsScope() { servedRequest = outer_; }

std::string RequestSecretsScope::mask(std::string text) const {
    if (!finder_) finder_ = std::make_unique<const SecretFinder>(requestSecrets(uri_, form_));
    return finder_->mask(std::move(text));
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
    std::string out;
    out.reserve(text.size());
    const std::string_view head = text.substr(0, std::min(text.find('?'), text.size()));
    std::size_t slashes = head.find("//");
    while (slashes != std::string_view::npos && slashes > 0 && head[slashes - 1] != ':')
        slashes = head.find("//", slashes + 1);
    const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
    const std::size_t authorityEnd = std::min(text.find('/', start), text.size());
    const std::size_t at = slashes == std::string_view::npos || authorityEnd == start
                               ? std::string_view::npos
                               : text.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < start) {
        appendQueryMasked(out, text);
        return out;
    }
    // A user part: its password (after its first ":") hidden; a query that a
    // text which does not parse holds before it is masked too.
    out.append(text.substr(0, start));
    const std::string_view user = text.substr(start, at - start);
    const std::size_t colon = user.find(':');
    if (colon == std::string_view::npos || colon + 1 == user.size()) {
        appendQueryMasked(out, user);
    } else {
        appendQueryMasked(out, user.substr(0, colon));
        out += ":...";
    }
    appendQueryMasked(out, text.substr(at));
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

std::string maskedAddressForLog(std::string_view text) { return maskedForLog(maskAddressText(text)); }

std::string maskedAddressForLog(const Uri& uri) { return maskedForLog(maskedAddress(uri)); }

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

}  // namespace Myr
