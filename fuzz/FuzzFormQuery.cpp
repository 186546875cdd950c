// Feeds arbitrary bytes to the form decoder, as a form body and as the query
// of an address. Whatever decodes must encode to a text that decodes to the
// same pairs and encodes the same again, and that text, brackets escaped as
// the script bridge does, must make an address whose query parameters give the
// pairs back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Myr/Uri.hpp"
#include "Myr/Util.hpp"

using namespace Myr;

namespace {

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only printable characters that need no escape in a query, and "%" before two
// upper-case hexadecimal digits.
bool wellEncoded(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            if (!upperHex(text[i + 1]) || !upperHex(text[i + 2])) return false;
            i += 2;
        } else if (c <= ' ' || c > '~' || std::strchr("#\"<>\\^`{|}", c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const FormPairs pairs = formDecode(text);
    const std::string encoded = formEncode(pairs);
    if (!wellEncoded(encoded)) std::abort();
    if (formDecode(encoded) != pairs) std::abort();
    if (formEncode(formDecode(encoded)) != encoded) std::abort();

    const std::string address = "/p.php?" + escapeBrackets(encoded);
    const auto uri = Uri::parseReference(address);
    if (!uri || uri->toString() != address) std::abort();
    const auto params = uriQueryParams(*uri);
    if (!params || *params != pairs) std::abort();

    // The input itself as a query: absent and empty queries are told apart.
    if (auto raw = Uri::parseReference("/p.php?" + text)) {
        const auto q = uriQueryParams(*raw);
        if (!q || (raw->query == "?" && !q->empty())) std::abort();
    }
    if (auto bare = Uri::parseReference("/p.php"); !bare || uriQueryParams(*bare)) std::abort();
    return 0;
}
