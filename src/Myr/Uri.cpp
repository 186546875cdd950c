/*
 * Turns text into Uri values and back, resolves references, and encodes and decodes form data.
 * uriparser decides whether a text is a valid reference, then split cuts the original text into
 * substrings that keep their delimiters, so toString is plain concatenation. Resolution goes the
 * other way round: both sides are written to text, joined by uriparser and split again. The form
 * functions stand apart from this and work on bytes; formDecode undoes what formEncode writes.
 */
#include "Myr/Uri.hpp"

#include <algorithm>

#include <uriparser/Uri.h>

#include "Myr/Failure.hpp"

namespace Myr {
namespace {

// Owner of a uriparser record.
struct ParsedUri {
    UriUriA uri{};
    // Set after a successful parse or resolution, when the record holds memory that the destructor
    // must release.
    bool filled = false;
    ~ParsedUri() {
        if (filled) uriFreeUriMembersA(&uri);
    }
};

bool uriparserAccepts(const std::string& text, ParsedUri& out) {
    if (text.find('\0') != std::string::npos) return false;
    const char* errorPos = nullptr;
    const char* first = text.data();
    const int rc = uriParseSingleUriExA(&out.uri, first, first + text.size(), &errorPos);
    out.filled = (rc == URI_SUCCESS);
    return rc == URI_SUCCESS;
}

// RFC 3986 appendix B splits a text already known to be a URI reference.
Uri split(const std::string& text) {
    Uri u;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // scheme: letters etc. up to ":" that comes before any of "/?#"
    std::size_t stop = text.find_first_of(":/?#");
    // The first delimiter decides: "http:" ends at a colon and is a scheme, while "a/b:c" stops at
    // the slash first and stays a path.
    if (stop != std::string::npos && text[stop] == ':' && stop > 0) {
        u.scheme = text.substr(0, stop + 1);
        i = stop + 1;
    }
    if (text.compare(i, 2, "//") == 0) {
        i += 2;
        std::size_t end = text.find_first_of("/?#", i);
        if (end == std::string::npos) end = n;
        std::string auth = text.substr(i, end - i);
        UriAuthority a;
        std::size_t at = auth.rfind('@');
        if (at != std::string::npos) {
            a.userInfo = auth.substr(0, at + 1);
            auth = auth.substr(at + 1);
        }
        std::size_t colon = auth.rfind(':');
        std::size_t bracket = auth.rfind(']');
        // A colon before the closing bracket belongs to an IPv6 address, so "[::1]" has no port.
        if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
            a.port = auth.substr(colon);
            auth = auth.substr(0, colon);
        }
        a.regName = auth;
        u.authority = a;
        i = end;
    }
    std::size_t pathEnd = text.find_first_of("?#", i);
    if (pathEnd == std::string::npos) pathEnd = n;
    u.path = text.substr(i, pathEnd - i);
    i = pathEnd;
    // Reached with i at "?", at "#" or at the end. In "#x?y" the path search already stopped at
    // "#", so the question mark stays in the fragment.
    if (i < n && text[i] == '?') {
        std::size_t qEnd = text.find('#', i);
        if (qEnd == std::string::npos) qEnd = n;
        u.query = text.substr(i, qEnd - i);
        i = qEnd;
    }
    if (i < n && text[i] == '#') u.fragment = text.substr(i);
    return u;
}

bool keptByFormEncoding(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case ':': case '/': case '?': case '[': case ']': case '@':
        case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';':
            return true;
        default:
            return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string formUnescape(const std::string& s) {
    // Plus signs are replaced before the escapes are decoded, so an escaped plus survives:
    // "a+b%2Bc" gives "a b+c".
    std::string plus = s;
    for (char& c : plus)
        if (c == '+') c = ' ';
    std::string out;
    out.reserve(plus.size());
    for (std::size_t i = 0; i < plus.size(); ++i) {
        // An escape needs two hex digits after the percent sign. Otherwise the percent sign is
        // copied as it is, so "%zz" and a trailing "%4" come out unchanged.
        if (plus[i] == '%' && i + 2 < plus.size()) {
            int h = hexValue(plus[i + 1]), l = hexValue(plus[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(plus[i]);
    }
    return out;
}

}  // namespace

std::optional<Uri> Uri::parseReference(const std::string& text) {
    ParsedUri parsed;
    if (!uriparserAccepts(text, parsed)) return std::nullopt;
    // The uriparser record serves as a verdict alone; the parts are cut from the text itself, so
    // nothing is normalised.
    return split(text);
}

std::optional<Uri> Uri::parseAbsolute(const std::string& text) {
    auto u = parseReference(text);
    if (!u || !u->isAbsolute()) return std::nullopt;
    return u;
}

std::string Uri::toString() const {
    std::string s = scheme;
    if (authority) {
        s += "//";
        s += authority->userInfo;
        s += authority->regName;
        s += authority->port;
    }
    s += path;
    s += query;
    s += fragment;
    return s;
}

Uri Uri::resolvedAgainst(const Uri& base) const {
    ParsedUri rel, abs, result;
    // The parsed records point into these two strings, so they must stay alive and unchanged until
    // the result has been written out.
    const std::string relText = toString();
    const std::string baseText = base.toString();
    if (!uriparserAccepts(relText, rel) || !uriparserAccepts(baseText, abs))
        throw Failure("cannot resolve " + relText + " against " + baseText);
    if (uriAddBaseUriA(&result.uri, &rel.uri, &abs.uri) != URI_SUCCESS)
        throw Failure("cannot resolve " + relText + " against " + baseText);
    result.filled = true;
    int chars = 0;
    if (uriToStringCharsRequiredA(&result.uri, &chars) != URI_SUCCESS)
        throw Failure("cannot write resolved address");
    // The required count leaves out the terminating NUL that uriToStringA also writes, hence one
    // extra char here and the resize afterwards.
    std::string out(static_cast<std::size_t>(chars) + 1, '\0');
    if (uriToStringA(out.data(), &result.uri, chars + 1, nullptr) != URI_SUCCESS)
        throw Failure("cannot write resolved address");
    out.resize(static_cast<std::size_t>(chars));
    return split(out);
}

std::string formEscape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps the shift below within 0 to 15 for bytes above 127: 0xC3 becomes
    // "%C3".
    for (unsigned char c : text) {
        if (c == ' ') {
            out.push_back('+');
        } else if (keptByFormEncoding(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string formEncode(const FormPairs& pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out.push_back('&');
        out += formEscape(pairs[i].first);
        out.push_back('=');
        out += formEscape(pairs[i].second);
    }
    return out;
}

FormPairs formDecode(const std::string& text) {
    FormPairs pairs;
    if (text.empty()) return pairs;
    std::size_t start = 0;
    // Empty pieces count too: "a=1&" gives ("a","1") and ("",""). formFieldCount relies on this
    // when it adds one to the number of "&", so the two must change together.
    while (true) {
        std::size_t amp = text.find('&', start);
        std::string piece = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(formUnescape(piece), "");
        else
            pairs.emplace_back(formUnescape(piece.substr(0, eq)), formUnescape(piece.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return pairs;
}

std::size_t formFieldCount(std::string_view text) {
    if (text.empty()) return 0;
    return std::size_t(std::count(text.begin(), text.end(), '&')) + 1;
}

std::string escapeBrackets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[')
            out += "%5B";
        else if (c == ']')
            out += "%5D";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace Myr
