#include "HardcodedGameStuff.hpp"

#include <utility>
#include <vector>

#include "Myr/Command.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Http.hpp"
#include "Myr/Uri.hpp"
#include "Myr/Util.hpp"
#include "Settings.hpp"
#include "State.hpp"

namespace HardcodedGameStuff {

namespace {

// Opens the main content of a game page.
const std::string kContentMarker = "<div style='overflow: auto'><center><table";
const std::string kPageEnd = "</body></html>";

// Where the box goes: the position of the marker occurrence that the pattern
// ^(.+)(marker)(.+)(</body></html>)(.*)$ would give its second group, or npos.
// The longest first group wants the last marker at position >= 1 after which at
// least one character and then "</body></html>" follow; the last page end gives
// every marker its best chance, so only that one need be checked.
std::size_t boxPosition(const std::string& page) {
    const std::size_t end = page.rfind(kPageEnd);
    if (end == std::string::npos || end < kContentMarker.size() + 2) return std::string::npos;
    // The marker must start at p >= 1 with p + |marker| + 1 <= end.
    const std::size_t latest = end - kContentMarker.size() - 1;
    const std::size_t p = page.rfind(kContentMarker, latest);
    if (p == std::string::npos || p == 0) return std::string::npos;
    return p;
}

}  // namespace

std::string addColoredMessageToPage(const std::string& colour, const std::string& message,
                                    const std::string& page) {
    const std::size_t p = boxPosition(page);
    if (p == std::string::npos)
        return "<pre style=\"color: " + colour + "\">" + message + "</pre>" + page;
    std::string out;
    out.reserve(page.size() + message.size() + colour.size() + 100);
    out.append(page, 0, p);
    out += "<center><table width=95%><tr><td><pre style=\"color: ";
    out += colour;
    out += "\">";
    out += message;
    out += "</pre></td></tr></table></center><br>";
    out.append(page, p, std::string::npos);
    return out;
}

std::string addErrorMessageToPage(const std::string& message, const std::string& page) {
    return addColoredMessageToPage("red", message, page);
}

bool matchesRegex(const std::string& pattern, const std::string& subject) {
    return !Myr::matchGroups(pattern, subject).empty();
}

// ---- version check ------------------------------------------------------------

namespace {

// The seven white-space characters a byte text can hold, the no-break space
// (code 160) among them.
bool isWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 160;
}

bool isTagChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '-';
}

}  // namespace

std::string versionTag() { return "v" + Myr::programVersion(); }

std::string versionFromAnswer(const std::string& body) {
    std::string text;
    for (unsigned char c : body)
        if (!isWhite(c)) text += char(c);
    // The length test comes first, so an overlong answer is never scanned.
    if (text.size() > 100 || text.size() < 2 || text[0] != 'v') return "?";
    for (std::size_t i = 1; i < text.size(); ++i)
        if (!isTagChar(static_cast<unsigned char>(text[i]))) return "?";
    return text;
}

std::string latestVersion() {
    const std::string address = "http://" + Settings::updateHost() + "/quorvex/latest-version";
    auto uri = Myr::Uri::parseAbsolute(address);
    if (!uri) throw Myr::UserError("update endpoint address not recognized: " + address);
    return versionFromAnswer(Myr::downloadFile(*uri));
}

bool parseChatCommand(const Myr::Uri& address) {
    const std::optional<Myr::FormPairs> query = Myr::uriQueryParams(address);
    if (!query) return false;
    for (const auto& [name, value] : *query) {
        if (name != "graf") continue;
        const Myr::CaptureLists m = Myr::matchGroups("^/([a-z]+) *(.*)$", value);
        // (command word, arguments): recognised, but no command is handled here.
        (void)m;
        return false;
    }
    return false;
}

void addTurnCounterPrinted(const std::string& name, const std::string& printedLength, const Myr::RefType& ref,
                           const Myr::CharpaneInfo& charpane) {
    using Counters = std::vector<std::pair<mpz_class, Myr::FormPairs>>;
    Myr::StateCell& cell = *ref.state();
    const std::optional<std::string> stored = getState(cell, "ascension", "turn counters").get();
    Counters counters;
    if (stored) {
        auto read = Myr::maybeRead<Counters>(*stored);
        if (!read) throw Myr::UserError("stored turn counters do not read: " + Myr::printValue(*stored));
        counters = std::move(*read);
    }
    counters.push_back({0, {{"name", name}, {"turn", charpane.turnsthisrun().get_str()}, {"length", printedLength}}});
    for (std::size_t i = 0; i < counters.size(); ++i) counters[i].first = mpz_class(std::to_string(i + 1));
    setState(cell, "ascension", "turn counters", Myr::printValue(counters));
    Myr::saveState(ref);
}

}  // namespace HardcodedGameStuff
