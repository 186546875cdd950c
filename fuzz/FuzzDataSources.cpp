// Feeds arbitrary bytes to the parsers of the downloaded data files: the
// tab-separated tables with every row parser, the semi-rare source, the
// choice-spoiler script and the pulverize-group script. Whatever a parser
// gives must print to a cache text that reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "HardcodedGameStuff.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"

using namespace HardcodedGameStuff;

namespace {

template <typename T>
void roundTrip(const T& value) {
    const std::string printed = Myr::printValue(value);
    auto back = Myr::maybeRead<T>(printed);
    if (!back || Myr::printValue(*back) != printed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        std::vector<ItemDesc> descs;
        AmountTable amounts;
        std::vector<Recipe> recipes;
        for (const Row& row : splitDataTable(text)) {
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
    return 0;
}
