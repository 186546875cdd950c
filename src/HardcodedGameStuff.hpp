// Game-specific knowledge: the coloured message box that the request pipeline
// puts into a game page to show a failure to the player; the version check that
// scripts use; the chat-command split and the turn counters of the ascension
// state; and the data-file updater, which downloads the game data tables from
// their sources and keeps them in "cache/data/" for the scripts (at start-up
// and from a background thread at every main request). Safe from any thread;
// the turn counters change one request's state cell; only one data-file update
// runs at a time.
#pragma once

#include <gmpxx.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Myr/Failure.hpp"
#include "Myr/Info.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Uri.hpp"
#include "Myr/Util.hpp"
#include "Myr/UtilTypes.hpp"

namespace HardcodedGameStuff {

// The page with a box holding `message` (inserted unescaped, it may be HTML) in
// the CSS colour `colour`, followed by "<br>", just before the last main-content
// marker that has a character before it and, after it, at least one character
// and then "</body></html>". A page without such a marker gets a plain coloured
// <pre> note at its very top instead.
std::string addColoredMessageToPage(const std::string& colour, const std::string& message,
                                    const std::string& page);

// addColoredMessageToPage in red.
std::string addErrorMessageToPage(const std::string& message, const std::string& page);

// True when the POSIX extended pattern has at least one match in the subject.
bool matchesRegex(const std::string& pattern, const std::string& subject);

// "v" followed by the program version; never fetches anything.
std::string versionTag();

// Fetches the maker's latest-version answer anew (its host is the setting
// Settings::updateHost) and gives the tag it holds, or "?" when the answer is no
// version tag. A failed download is raised.
std::string latestVersion();

// The answer body without any white space when that is a version tag (at most
// 100 characters, "v" then letters, digits, "." and "-"), else "?".
std::string versionFromAnswer(const std::string& body);

// Splits the chat text ("graf" of the query) into a command word and its
// arguments; no command is acted on yet, so the answer is always false.
bool parseChatCommand(const Myr::Uri& address);

// Appends the counter (name, turns this run of the pane, printed length) to the
// ascension set's "turn counters", numbered again from 1, and saves the state.
// Fails without state or when the stored counters do not read.
void addTurnCounterPrinted(const std::string& name, const std::string& printedLength, const Myr::RefType& ref,
                           const Myr::CharpaneInfo& charpane);
template <typename Length>
void addTurnCounter(const std::string& name, const Length& length, const Myr::RefType& ref,
                    const Myr::CharpaneInfo& charpane) {
    addTurnCounterPrinted(name, Myr::printValue(length), ref, charpane);
}

// ---- data-file update ----------------------------------------------------------

// Checks the stamps "cache/data/last_update" and "cache/data/last_attempt" and,
// when both are due, stamps the attempt and runs downloadAllDataFiles under a
// handler that prints "Failed to update data files: " + the error and marks
// "cache/data/last_update" as "failed". Progress goes to standard output. A
// stamp that cannot be read or written raises (at start-up that is fatal).
// When another update is under way it returns at once and does nothing.
void updateDataFiles();

// Starts updateDataFiles on a background thread and returns at once; a failure
// that escapes it is reported on standard error as "quorvex: " + its text. A
// check that cannot start is skipped with a console line (runInBackground).
void startDataFileCheck();

// The refresh chain: items, recipes, semi-rares, choice spoilers, pulverize
// groups, in this order; the first error ends it and is raised.
void downloadAllDataFiles();

// A stamp is due unless it exists, reads as exactly one printed (tag, UTC time)
// pair with this program's tag, and is younger than the limit. `age` (now minus
// the stamp's time) is known whenever the stamp reads.
struct StampCheck {
    bool due = true;
    std::optional<std::chrono::nanoseconds> age;
};
inline constexpr std::chrono::nanoseconds kLastUpdateLimit = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kLastAttemptLimit = std::chrono::minutes(120);
StampCheck checkStamp(const std::string& path, std::chrono::nanoseconds limit, Myr::UtcTime now);

// ---- downloads ---------------------------------------------------------------------

// Base addresses of the data sources, each ending in "/"; hosts from Settings.
std::string mirrorBase();             // the maker's data mirror
std::string upstreamDataDirectory();  // the other client program's data directory
std::string userScriptDirectory();    // the public user-script site

// The text of a data file: the mirror's copy; when that fetch fails in any way
// (an answer with a non-2xx status included), the console line
// "load_data_file exception: " + the error, then the upstream copy, whose
// failure is raised.
std::string load_data_file(const std::string& upstream, const std::string& mirror);

// One line of a tab-separated table: its column texts.
using Row = std::vector<std::string>;
template <typename T>
using RowParser = std::function<std::optional<T>(const Row&)>;

// The rows of a table text, one at a time: its lines without the first (a
// header), without empty lines and lines that start with "#", each cut at
// every tab. Reads the text in place (it must outlive the reader), so a large
// table costs one row beside its text.
class DataTableRows {
public:
    // An empty text (not even a first line) raises.
    explicit DataTableRows(std::string_view text);
    // The next row into `row` (its columns replaced); false after the last.
    bool next(Row& row);

private:
    Myr::LineReader lines_;
};

// The values the parser gives for the rows of a table of the upstream data
// directory, in file order. The download happens at once and fails at once;
// a table that cannot be cut into rows fails where the result is read.
template <typename T>
Myr::Deferred<std::vector<T>> fetchDataTable(const std::string& fileName, const RowParser<T>& parser) {
    const std::string text = load_data_file(upstreamDataDirectory() + fileName, mirrorBase() + fileName);
    return Myr::Deferred<std::vector<T>>::capture([&] {
        std::vector<T> values;
        DataTableRows rows(text);
        for (Row row; rows.next(row);)
            if (auto value = parser(row)) values.push_back(std::move(*value));
        return values;
    });
}

// ---- item tables ("cache/data/items") -----------------------------------------

using ItemDesc = std::pair<mpz_class, std::string>;     // (id, name)
using AmountEntry = std::pair<std::string, mpz_class>;  // (lower-cased name, amount)
using AmountTable = std::vector<AmountEntry>;

// (first column, fourth column) of a row of at least four columns whose first
// column reads as a whole number.
std::optional<ItemDesc> parseItemDescRow(const Row& row);
// (first column lower-cased, second column) of a row of at least two columns
// whose second column reads as a whole number.
std::optional<AmountEntry> parseFullnessRow(const Row& row);
std::optional<AmountEntry> parseSpleenRow(const Row& row);

// Each character (byte) through the simple lower-case mapping of its code.
std::string lowerCaseName(const std::string& name);

// One record per description, in order: "name", "id", then "fullness" and
// "spleen" from the first entry keyed by the lower-cased name, when any.
std::vector<Myr::ItemRecord> buildItemRecords(const AmountTable& fullness, const AmountTable& spleen,
                                              const std::vector<ItemDesc>& descriptions);

// The item step: three tables in, "cache/data/items" out, unless the table
// lacks the item the sanity check looks for (then eight console lines and the
// old file stays).
void updateItemTable();

// ---- recipes ("cache/data/recipes") -------------------------------------------

// (result name, properties): a cocktail's ("type", "cocktailcrafting") and its
// numbered ingredient list, or a still recipe's ("type", "still") and its one
// printed ingredient.
using Recipe = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
std::optional<Recipe> parseRecipeRow(const Row& row);
void updateRecipeTable();

// ---- semi-rare encounters ("cache/data/semirares") ----------------------------

// The name of a `{ "name", SEMIRARE }` table entry in the line: the first
// match of the pattern { *"(.*)", *SEMIRARE *} (leftmost, then longest),
// found in one pass over the line.
std::optional<std::string> parseSemirareLine(const std::string& line);
std::vector<std::string> parseSemirares(const std::string& text);
// Writes the file only when the list holds the encounter the sanity check
// looks for; else prints "Error parsing semirares!".
void updateSemirares();

// ---- choice spoilers ("cache/data/choice-spoilers") ---------------------------

// [("choice number", digits), ("spoilers", printed list of texts)].
using ChoiceEntry = std::vector<std::pair<std::string, std::string>>;
// The entry of a line `<digits>:["text",...],` (the first match of
// ([0-9]+):(\[.*\]), leftmost, then longest, found in one pass): the
// spoilers are the list without its first text; an empty or unreadable list
// gives none.
std::optional<ChoiceEntry> parseSpoilerLine(const std::string& line);
// The entries of the block from the line with "var advOptions" up to the line
// with "};".
std::vector<ChoiceEntry> parseChoiceSpoilers(const std::string& text);
void updateChoiceSpoilers();

// ---- pulverize groups ("cache/data/pulverize-groups") -------------------------

using PulverizeGroup = std::pair<std::string, std::vector<mpz_class>>;  // (label, item ids)
// One group per label of the "var groupNames" line, with the items of the
// group list whose first group number is the label's index (and, for the label
// "Worthless", the worthless items). Raises on a script without exactly one
// such line or with an unreadable group-list entry.
std::vector<PulverizeGroup> parsePulverizeGroups(const std::string& text);
// The matches the engine gives for the script's three patterns, as
// Myr::matchGroups lists them, found in one pass (the engine's own search
// takes time growing with the square of a digit run):
// ([0-9]+):1 in the worthless block,
Myr::CaptureLists worthlessMatches(std::string_view text);
// ([0-9]+:\[[0-9,]+\]) in the group-list block,
Myr::CaptureLists groupEntryMatches(std::string_view text);
// ([0-9]+):\[([0-9]+) in each entry.
Myr::CaptureLists entryPartMatches(std::string_view text);
void updatePulverizeGroups();

}  // namespace HardcodedGameStuff
