// URI references as the rest of the system sees them: parsed by uriparser
// (RFC 3986), kept as the exact substrings of the text they came from, resolved
// against a base, written back unchanged. Also the one form encoder and decoder.
// Values only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Myr {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct UriAuthority {
    std::string userInfo;  // "name:password@" or ""
    std::string regName;   // host as written ("[::1]" keeps its brackets)
    std::string port;      // ":18481" or ""
    bool operator==(const UriAuthority&) const = default;
};

// The parts are stored with their delimiters, so that writing them one after
// another gives the text back: scheme "http:", query "?a=1" (the empty text
// when there is no "?", "?" alone for an empty query), fragment "#x".
struct Uri {
    std::string scheme;
    std::optional<UriAuthority> authority;
    std::string path;
    std::string query;
    std::string fragment;

    // A URI reference (absolute or relative); nullopt when the text is none.
    static std::optional<Uri> parseReference(const std::string& text);
    // An absolute URI (with a scheme); nullopt otherwise.
    static std::optional<Uri> parseAbsolute(const std::string& text);

    std::string toString() const;
    bool isAbsolute() const { return !scheme.empty(); }
    std::string host() const { return authority ? authority->regName : std::string(); }

    // This reference resolved against an absolute base (RFC 3986 section 5).
    Uri resolvedAgainst(const Uri& base) const;

    bool operator==(const Uri&) const = default;
};

// application/x-www-form-urlencoded: name=value pairs joined by "&"; a blank
// becomes "+", letters, digits and -_.~:/?[]@!$'()*,; stay, every other byte
// (among them "#", "&", "=", "+", "%") becomes %XX with upper-case digits.
std::string formEncode(const FormPairs& pairs);
std::string formEscape(const std::string& text);

// Form decoding of a query without its "?": split at "&", each piece at its
// first "="; "+" becomes a blank, then %XX is decoded. "" gives no pairs.
FormPairs formDecode(const std::string& text);
// How many pairs formDecode gives for the text, counted without decoding it.
std::size_t formFieldCount(std::string_view text);

// Every "[" and "]" replaced by %5B and %5D.
std::string escapeBrackets(const std::string& text);

}  // namespace Myr
