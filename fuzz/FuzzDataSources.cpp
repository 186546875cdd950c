// Feeds arbitrary bytes to the parsers of the downloaded data files: the
// tab-separated tables with every row parser, the semi-rare source, the
// choice-spoiler script and the pulverize-group script. Whatever a parser
// gives must print to a cache text that reads back to the same value, and the
// one-pass line parsers and pulverize scans must give what their patterns give
// the engine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HardcodedGameStuff.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"

using namespace HardcodedGameStuff;

namespace {

template <typename T>
void roundTrip(const T& value) {
    const std::string printed = Myr::printValue(value);
    auto back = Myr::maybeRead<T>(printed);
    if (!back || Myr::printValue(*back) != printed) std::abort();
}

// The engine's first match of the pattern, or nothing.
std::optional<std::vector<std::string>> firstMatch(const std::string& pattern, const std::string& line) {
    const Myr::CaptureLists m = Myr::matchGroups(pattern, line);
    if (m.empty()) return std::nullopt;
    return m[0];
}

void compareWithPatterns(const std::string& line) {
    const auto semirare = firstMatch("{ *\"(.*)\", *SEMIRARE *}", line);
    if (parseSemirareLine(line) != (semirare ? std::optional<std::string>((*semirare)[0]) : std::nullopt)) std::abort();

    std::optional<ChoiceEntry> spoiler;
    if (const auto m = firstMatch("([0-9]+):(\\[.*\\]),", line)) {
        auto texts = Myr::maybeRead<std::vector<std::string>>((*m)[1]);
        if (texts && !texts->empty())
            spoiler = ChoiceEntry{{"choice number", (*m)[0]},
                                  {"spoilers", Myr::printValue(std::vector<std::string>(texts->begin() + 1, texts->end()))}};
    }
    if (parseSpoilerLine(line) != spoiler) std::abort();
}

// The pulverize scans over any text, and over each entry the group-list scan finds.
void comparePulverizeScans(const std::string& text) {
    if (worthlessMatches(text) != Myr::matchGroups("([0-9]+):1", text)) std::abort();
    const Myr::CaptureLists entries = groupEntryMatches(text);
    if (entries != Myr::matchGroups("([0-9]+:\\[[0-9,]+\\])", text)) std::abort();
    for (const auto& entry : entries)
        if (entryPartMatches(entry[0]) != Myr::matchGroups("([0-9]+):\\[([0-9]+)", entry[0])) std::abort();
    if (entryPartMatches(text) != Myr::matchGroups("([0-9]+):\\[([0-9]+)", text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        std::vector<ItemDesc> descs;
        AmountTable amounts;
        std::vector<Recipe> recipes;
        DataTableRows rows(text);
        for (Row row; rows.next(row);) {
            if (auto d = parseItemDescRow(row)) descs.push_back(*d);
            if (auto a = parseFullnessRow(row)) amounts.push_back(*a);
            if (auto r = parseRecipeRow(row)) recipes.push_back(*r);
        }
        roundTrip(buildItemRecords(amounts, amounts, descs));
        roundTrip(recipes);
    } catch (const Myr::UserError&) {
        // the empty text: no header line
    }
    roundTrip(parseSemirares(text));
    roundTrip(parseChoiceSpoilers(text));
    try {
        roundTrip(parsePulverizeGroups(text));
    } catch (const Myr::UserError&) {
    }
    // The engine's own scan grows with the square of a line: short lines only.
    if (text.size() <= 2000) {
        compareWithPatterns(text);  // line feeds inside: "." takes them
        comparePulverizeScans(text);
    }
    Myr::LineReader lines(text);
    for (std::string_view line; lines.next(line);)
        if (line.size() <= 2000) compareWithPatterns(std::string(line));
    return 0;
}
