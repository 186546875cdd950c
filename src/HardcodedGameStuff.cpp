#include "HardcodedGameStuff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Myr/Command.hpp"
#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Http.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Uri.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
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

// ---- data files ----------------------------------------------------------------

namespace {

const std::string kItemsFile = "cache/data/items";
const std::string kRecipesFile = "cache/data/recipes";
const std::string kSemiraresFile = "cache/data/semirares";
const std::string kChoiceSpoilersFile = "cache/data/choice-spoilers";
const std::string kPulverizeGroupsFile = "cache/data/pulverize-groups";
const std::string kLastUpdateFile = "cache/data/last_update";
const std::string kLastAttemptFile = "cache/data/last_attempt";

bool contains(std::string_view line, std::string_view literal) { return line.find(literal) != std::string_view::npos; }

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A data-cache file or stamp gets its whole new content at once (text mode;
// the printed values hold no line end), so a script never reads a torn file
// and a failed write keeps the old one.
void writeCacheFile(const std::string& path, const std::string& text) {
    replaceFileAtomic(path, Myr::toTextMode(text));
}

Myr::Uri absoluteAddress(const std::string& address) {
    auto uri = Myr::Uri::parseAbsolute(address);
    if (!uri || !uri->authority) throw Myr::UserError("not an absolute address: " + Myr::printValue(address));
    return *uri;
}

std::string download(const std::string& address) { return Myr::downloadDataFile(absoluteAddress(address)); }

// During the start-up downloads an interrupt that no socket wait took (one
// that came while a table was parsed or written, or between fetches) ends the
// update; the next phase must not see it.
void interruptCheckpoint() {
    if (processPhase() == ProcessPhase::Downloading && takeInterrupt()) throw UserInterrupt();
}

// now - then without overflow for stamps far in the past or the future.
std::chrono::nanoseconds ageOf(Myr::UtcTime now, Myr::UtcTime then) {
    const __int128 d = (__int128)now.time_since_epoch().count() - (__int128)then.time_since_epoch().count();
    const __int128 lo = std::numeric_limits<long long>::min(), hi = std::numeric_limits<long long>::max();
    return std::chrono::nanoseconds((long long)std::clamp(d, lo, hi));
}

std::string stampText(Myr::UtcTime now) {
    return Myr::printValue(std::pair<std::string, Myr::UtcTime>(Myr::programTag(), now));
}

// One update at a time: a run that finds another under way leaves it to that
// one, which has stamped its attempt or will find the stamps as this one would.
std::mutex updateMutex;

}  // namespace

StampCheck checkStamp(const std::string& path, std::chrono::nanoseconds limit, Myr::UtcTime now) {
    if (!fileExists(path)) return {};
    const std::string text = Myr::readTextFile(path);
    auto stamp = Myr::maybeRead<std::pair<std::string, Myr::UtcTime>>(text);
    if (!stamp) return {};
    StampCheck check;
    check.age = ageOf(now, stamp->second);
    check.due = stamp->first != Myr::programTag() || *check.age >= limit;
    return check;
}

void updateDataFiles() {
    std::unique_lock<std::mutex> lock(updateMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const Myr::UtcTime now = Myr::nowUtc();
    const StampCheck lastUpdate = checkStamp(kLastUpdateFile, kLastUpdateLimit, now);
    if (!lastUpdate.due) return;
    if (!checkStamp(kLastAttemptFile, kLastAttemptLimit, now).due) return;
    Myr::consoleLine("Updating data files... [" + Myr::printValue(lastUpdate.age) + "]");
    writeCacheFile(kLastAttemptFile, stampText(now));
    try {
        downloadAllDataFiles();
        interruptCheckpoint();
        writeCacheFile(kLastUpdateFile, stampText(now));
        Myr::consoleLine("Data files updated.");
    } catch (...) {
        Myr::consoleLine("Failed to update data files: " + Myr::maskedForLog(Myr::failureText(std::current_exception())));
        writeCacheFile(kLastUpdateFile, "failed");
    }
}

void startDataFileCheck() {
    runInBackground("data-file check", [] {
        try {
            updateDataFiles();
        } catch (...) {
            Myr::consoleErrorLine("quorvex: " + Myr::failureText(std::current_exception()));
        }
    });
}

void downloadAllDataFiles() {
    updateItemTable();
    updateRecipeTable();
    updateSemirares();
    updateChoiceSpoilers();
    updatePulverizeGroups();
}

// ---- downloads ---------------------------------------------------------------------

std::string mirrorBase() { return "http://" + Settings::mirrorHost() + "/quorvex/files/data-mirror/"; }
std::string upstreamDataDirectory() { return "http://" + Settings::dataRepositoryHost() + "/svnroot/myrtally/src/data/"; }
std::string userScriptDirectory() { return "http://" + Settings::userScriptHost() + "/scripts/source/"; }

std::string load_data_file(const std::string& upstream, const std::string& mirror) {
    interruptCheckpoint();
    try {
        return download(mirror);
    } catch (...) {
        Myr::consoleLine("load_data_file exception: " + Myr::maskedForLog(Myr::failureText(std::current_exception())));
    }
    interruptCheckpoint();
    return download(upstream);
}

DataTableRows::DataTableRows(std::string_view text) : lines_(text) {
    std::string_view header;
    if (!lines_.next(header)) throw Myr::UserError("data table is empty: it has not even a header line");
}

bool DataTableRows::next(Row& row) {
    std::string_view line;
    do {
        if (!lines_.next(line)) return false;
    } while (line.empty() || line[0] == '#');
    // The pieces between tabs: k tabs give k + 1 columns.
    std::size_t columns = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        const std::string_view column = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (columns < row.size()) row[columns].assign(column);
        else row.emplace_back(column);
        ++columns;
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    row.resize(columns);
    return true;
}

// ---- item tables ----------------------------------------------------------------

namespace {

std::optional<AmountEntry> parseAmountRow(const Row& row) {
    if (row.size() < 2) return std::nullopt;
    auto amount = Myr::maybeRead<mpz_class>(row[1]);
    if (!amount) return std::nullopt;
    return AmountEntry(lowerCaseName(row[0]), *amount);
}

// The first amount of each key.
std::map<std::string, mpz_class> firstAmounts(const AmountTable& table) {
    std::map<std::string, mpz_class> first;
    for (const auto& [key, amount] : table) first.emplace(key, amount);
    return first;
}

const std::string kSanityItem = "Orcish Frat House blueprints";
const std::string kRule = "  ---   ";

}  // namespace

std::optional<ItemDesc> parseItemDescRow(const Row& row) {
    if (row.size() < 4) return std::nullopt;
    auto id = Myr::maybeRead<mpz_class>(row[0]);
    if (!id) return std::nullopt;
    return ItemDesc(*id, row[3]);
}

std::optional<AmountEntry> parseFullnessRow(const Row& row) { return parseAmountRow(row); }
std::optional<AmountEntry> parseSpleenRow(const Row& row) { return parseAmountRow(row); }

std::string lowerCaseName(const std::string& name) {
    std::string out = name;
    for (char& ch : out) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // A-Z and the Latin-1 capitals (not the multiplication sign) have
        // their small letter 32 codes above.
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ch = char(c + 32);
    }
    return out;
}

std::vector<Myr::ItemRecord> buildItemRecords(const AmountTable& fullness, const AmountTable& spleen,
                                              const std::vector<ItemDesc>& descriptions) {
    const auto fullnessOf = firstAmounts(fullness);
    const auto spleenOf = firstAmounts(spleen);
    std::vector<Myr::ItemRecord> records;
    records.reserve(descriptions.size());
    for (const auto& [id, name] : descriptions) {
        Myr::ItemRecord record{{"name", name}, {"id", id.get_str(10)}};
        const std::string key = lowerCaseName(name);
        if (auto it = fullnessOf.find(key); it != fullnessOf.end()) record.emplace_back("fullness", it->second.get_str(10));
        if (auto it = spleenOf.find(key); it != spleenOf.end()) record.emplace_back("spleen", it->second.get_str(10));
        records.push_back(std::move(record));
    }
    return records;
}

void updateItemTable() {
    const auto descriptions = fetchDataTable<ItemDesc>("itemdescs.txt", parseItemDescRow);
    const auto fullness = fetchDataTable<AmountEntry>("fullness.txt", parseFullnessRow);
    const auto spleen = fetchDataTable<AmountEntry>("spleenhit.txt", parseSpleenRow);
    const auto records = buildItemRecords(fullness.get(), spleen.get(), descriptions.get());
    const std::string printed = Myr::printValue(records);
    const bool sane = std::any_of(records.begin(), records.end(), [](const Myr::ItemRecord& r) {
        return !r.empty() && r[0].second == kSanityItem;
    });
    if (sane) {
        writeCacheFile(kItemsFile, printed);
        return;
    }
    for (const std::string& line : {kRule, std::string("Error parsing item names!"), kRule,
                                    "  " + std::to_string(records.size()) + " items, data:", "      " + Myr::maskedForLog(printed), kRule,
                                    std::string("Error parsing item names!"), kRule})
        Myr::consoleLine(line);
}

// ---- recipes ----------------------------------------------------------------------

std::optional<Recipe> parseRecipeRow(const Row& row) {
    if (row.size() < 2) return std::nullopt;
    const std::string& type = row[1];
    if (type == "ACOCK" || type == "SCOCK" || type == "MIX") {
        std::vector<std::pair<long long, std::string>> ingredients;
        for (std::size_t i = 2; i < row.size(); ++i) ingredients.emplace_back((long long)(i - 1), row[i]);
        return Recipe(row[0], {{"type", "cocktailcrafting"}, {"ingredients", Myr::printValue(ingredients)}});
    }
    if ((type == "MSTILL" || type == "BSTILL") && row.size() == 3)
        return Recipe(row[0], {{"type", "still"}, {"ingredient", Myr::printValue(row[2])}});
    return std::nullopt;
}

void updateRecipeTable() {
    const auto recipes = fetchDataTable<Recipe>("concoctions.txt", parseRecipeRow);
    writeCacheFile(kRecipesFile, Myr::printValue(recipes.get()));
}

// ---- semi-rare encounters --------------------------------------------------------

namespace {

// The position of the quote of the line's last entry tail `", *SEMIRARE *}`,
// or npos. Tails never overlap (a tail holds one quote, at its start), so one
// pass over them all stays linear.
std::size_t lastSemirareTail(std::string_view line) {
    static constexpr std::string_view kWord = "SEMIRARE";
    std::size_t last = std::string_view::npos;
    for (std::size_t q = line.find("\","); q != std::string_view::npos; q = line.find("\",", q + 1)) {
        std::size_t i = q + 2;
        while (i < line.size() && line[i] == ' ') ++i;
        if (line.compare(i, kWord.size(), kWord) != 0) continue;
        i += kWord.size();
        while (i < line.size() && line[i] == ' ') ++i;
        if (i < line.size() && line[i] == '}') last = q;
    }
    return last;
}

}  // namespace

// The match the engine would give: it starts at the leftmost "{" that can
// begin one (spaces, a quote, then a tail somewhere after it; ".*" takes any
// byte) and, being the longest, ends with the line's last tail.
std::optional<std::string> parseSemirareLine(const std::string& line) {
    const std::string_view text(line);
    const std::size_t tail = lastSemirareTail(text);
    if (tail == std::string_view::npos) return std::nullopt;
    for (std::size_t b = text.find('{'); b != std::string_view::npos && b < tail; b = text.find('{', b + 1)) {
        std::size_t q = b + 1;
        while (q < text.size() && text[q] == ' ') ++q;
        if (q < tail && text[q] == '"') return std::string(text.substr(q + 1, tail - q - 1));
    }
    return std::nullopt;
}

std::vector<std::string> parseSemirares(const std::string& text) {
    std::vector<std::string> names;
    Myr::LineReader lines(text);
    for (std::string_view line; lines.next(line);)
        if (auto name = parseSemirareLine(std::string(line))) names.push_back(std::move(*name));
    return names;
}

void updateSemirares() {
    const std::string text = load_data_file(Settings::semirareSourceAddress(), mirrorBase() + "Myrtally.java");
    const auto names = parseSemirares(text);
    if (std::find(names.begin(), names.end(), "All The Rave") == names.end()) {
        Myr::consoleLine("Error parsing semirares!");
        return;
    }
    writeCacheFile(kSemiraresFile, Myr::printValue(names));
}

// ---- choice spoilers ----------------------------------------------------------------

// The match the engine would give: it starts at the first digit run that a
// colon and "[" follow and after which a "]," stands (a later start inside
// the run would be no further left), and, being the longest, ends with the
// line's last "],".
std::optional<ChoiceEntry> parseSpoilerLine(const std::string& line) {
    const std::string_view text(line);
    const std::size_t close = text.rfind("],");  // the "]" of the line's last "],"
    if (close == std::string_view::npos) return std::nullopt;
    for (std::size_t c = text.find(":["); c != std::string_view::npos && c + 2 <= close; c = text.find(":[", c + 1)) {
        std::size_t s = c;
        while (s > 0 && Myr::isAsciiDigit(text[s - 1])) --s;
        if (s == c) continue;
        auto texts = Myr::maybeRead<std::vector<std::string>>(std::string(text.substr(c + 1, close - c)));
        if (!texts || texts->empty()) return std::nullopt;
        const std::vector<std::string> spoilers(texts->begin() + 1, texts->end());
        return ChoiceEntry{{"choice number", std::string(text.substr(s, c - s))}, {"spoilers", Myr::printValue(spoilers)}};
    }
    return std::nullopt;
}

std::vector<ChoiceEntry> parseChoiceSpoilers(const std::string& text) {
    Myr::LineReader lines(text);
    std::string_view line;
    while (lines.next(line) && !contains(line, "var advOptions")) {
    }
    std::vector<ChoiceEntry> entries;
    if (!contains(line, "var advOptions")) return entries;
    do {
        if (contains(line, "};")) break;
        if (auto entry = parseSpoilerLine(std::string(line))) entries.push_back(std::move(*entry));
    } while (lines.next(line));
    return entries;
}

void updateChoiceSpoilers() {
    const std::string text =
        load_data_file(userScriptDirectory() + "68727.user.js", mirrorBase() + "68727.user.js");
    writeCacheFile(kChoiceSpoilersFile, Myr::printValue(parseChoiceSpoilers(text)));
}

// ---- pulverize groups ------------------------------------------------------------

namespace {

// The lines from the first one that contains the opening text up to (not
// including) the first one from there on that contains "});", joined with
// nothing between them.
std::string joinedBlock(const std::string& text, std::string_view opening) {
    Myr::LineReader lines(text);
    std::string_view line;
    bool open = false;
    while (!open && lines.next(line)) open = contains(line, opening);
    std::string block;
    if (!open) return block;
    do {
        if (contains(line, "});")) break;
        block += line;
    } while (lines.next(line));
    return block;
}

std::size_t skipWhile(std::string_view text, std::size_t i, bool (*accept)(char)) {
    while (i < text.size() && accept(text[i])) ++i;
    return i;
}

// The matches, left to right, of a pattern that opens with ([0-9]+) and goes
// on with a non-digit, as the engine's leftmost-longest search gives them.
// The digits of a match run to the end of their run, so a run gives one match
// from the search position or none, and the search goes on after the match or
// after the run: one pass. `rest(text, digitsEnd)` is the end of the match
// whose digits end there, or npos; `captures` gives the match's groups.
template <typename Rest, typename Captures>
Myr::CaptureLists digitRunMatches(std::string_view text, Rest rest, Captures captures) {
    Myr::CaptureLists out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!Myr::isAsciiDigit(text[pos])) {
            ++pos;
            continue;
        }
        const std::size_t digitsEnd = skipWhile(text, pos, Myr::isAsciiDigit);
        const std::size_t end = rest(text, digitsEnd);
        if (end == std::string_view::npos) {
            pos = digitsEnd;
            continue;
        }
        out.push_back(captures(text, pos, digitsEnd, end));
        pos = end;
    }
    return out;
}

}  // namespace

Myr::CaptureLists worthlessMatches(std::string_view text) {
    return digitRunMatches(
        text,
        [](std::string_view t, std::size_t i) {
            return t.compare(i, 2, ":1") == 0 ? i + 2 : std::string_view::npos;
        },
        [](std::string_view t, std::size_t start, std::size_t digitsEnd, std::size_t) {
            return std::vector<std::string>{std::string(t.substr(start, digitsEnd - start))};
        });
}

Myr::CaptureLists groupEntryMatches(std::string_view text) {
    return digitRunMatches(
        text,
        [](std::string_view t, std::size_t i) {
            if (t.compare(i, 2, ":[") != 0) return std::string_view::npos;
            // [0-9,]+ holds no "]", so it runs to the end of its run.
            const std::size_t close = skipWhile(t, i + 2, [](char c) { return Myr::isAsciiDigit(c) || c == ','; });
            if (close == i + 2 || close == t.size() || t[close] != ']') return std::string_view::npos;
            return close + 1;
        },
        [](std::string_view t, std::size_t start, std::size_t, std::size_t end) {
            return std::vector<std::string>{std::string(t.substr(start, end - start))};
        });
}

Myr::CaptureLists entryPartMatches(std::string_view text) {
    return digitRunMatches(
        text,
        [](std::string_view t, std::size_t i) {
            if (t.compare(i, 2, ":[") != 0 || i + 2 == t.size() || !Myr::isAsciiDigit(t[i + 2]))
                return std::string_view::npos;
            return skipWhile(t, i + 2, Myr::isAsciiDigit);
        },
        [](std::string_view t, std::size_t start, std::size_t digitsEnd, std::size_t end) {
            return std::vector<std::string>{std::string(t.substr(start, digitsEnd - start)),
                                            std::string(t.substr(digitsEnd + 2, end - digitsEnd - 2))};
        });
}

std::vector<PulverizeGroup> parsePulverizeGroups(const std::string& text) {
    std::vector<mpz_class> worthless;
    for (const auto& groups : worthlessMatches(joinedBlock(text, "var worthless")))
        worthless.emplace_back(groups[0], 10);

    // (item id, first group number); a group number too large for any label
    // index simply reaches no group.
    std::vector<std::pair<mpz_class, mpz_class>> entries;
    for (const auto& entry : groupEntryMatches(joinedBlock(text, "var groupList"))) {
        const auto parts = entryPartMatches(entry[0]);
        if (parts.size() != 1)
            throw Myr::UserError("pulverize groups: unreadable group-list entry " + Myr::printValue(entry[0]));
        entries.emplace_back(mpz_class(parts[0][0], 10), mpz_class(parts[0][1], 10));
    }

    std::string_view nameLine;
    int nameLines = 0;
    Myr::LineReader lines(text);
    for (std::string_view line; lines.next(line);)
        if (contains(line, "var groupNames")) {
            nameLine = line;
            ++nameLines;
        }
    if (nameLines != 1)
        throw Myr::UserError("pulverize groups: " + std::to_string(nameLines) +
                             " lines hold \"var groupNames\", expected exactly one");

    std::vector<PulverizeGroup> groups;
    const auto labels = Myr::matchGroups("\"([^\"]+)\"", std::string(nameLine));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        PulverizeGroup group{labels[i][0], {}};
        for (const auto& [item, number] : entries)
            if (number == mpz_class((unsigned long)i)) group.second.push_back(item);
        if (group.first == "Worthless") group.second.insert(group.second.end(), worthless.begin(), worthless.end());
        groups.push_back(std::move(group));
    }
    return groups;
}

void updatePulverizeGroups() {
    const std::string text =
        load_data_file(userScriptDirectory() + "67792.user.js", mirrorBase() + "67792.user.js");
    writeCacheFile(kPulverizeGroupsFile, Myr::printValue(parsePulverizeGroups(text)));
}

}  // namespace HardcodedGameStuff
