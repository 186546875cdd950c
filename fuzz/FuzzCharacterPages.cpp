// Feeds arbitrary bytes to the character pane and character sheet readers as
// the page text. Each field either fails alone or gives a value that fits its
// rule (numbers are never negative, a name holds no "<"), and a record whose
// fields all read prints to a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "FuzzFeed.hpp"
#include "Myr/Info.hpp"
#include "Myr/PrintedValue.hpp"

using namespace Myr;

namespace {

template <typename T>
void roundTrip(const T& record) {
    const std::string printed = printValue(record);
    const std::optional<T> back = maybeRead<T>(printed);
    if (!back || !(*back == record) || printValue(*back) != printed) std::abort();
}

bool fieldText(const std::string& text) { return !text.empty() && text.find('<') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietConsole();
    if (size > 20000) return 0;
    const std::string page(reinterpret_cast<const char*>(data), size);

    const CharpaneInfo pane = parseCharpane(page);
    bool whole = true;
    whole &= runsOrFails([&] {
        if (pane.charName() != "?" && !fieldText(pane.charName())) std::abort();
    });
    for (auto field : {&CharpaneInfo::turnsplayed, &CharpaneInfo::turnsthisrun, &CharpaneInfo::rollover})
        whole &= runsOrFails([&] {
            if ((pane.*field)() < 0) std::abort();
        });
    // Printing reads every field again: it works exactly when each field read.
    if (whole != runsOrFails([&] { roundTrip(pane); })) std::abort();

    const CharsheetInfo sheet = parseCharsheet(page);
    whole = runsOrFails([&] {
        if (sheet.ascensionNumber() < 1) std::abort();
    });
    whole &= runsOrFails([&] {
        if (sheet.dayTotal() < 0 || sheet.dayThisRun() < 0) std::abort();
    });
    for (auto field : {&CharsheetInfo::moonSign, &CharsheetInfo::path})
        whole &= runsOrFails([&] {
            const std::optional<std::string>& v = (sheet.*field)();
            if (v && !fieldText(*v)) std::abort();
        });
    if (whole != runsOrFails([&] { roundTrip(sheet); })) std::abort();
    return 0;
}
