// Benchmarks live in this directory; each file adds its own BM_ functions to quorvex-bench.
#include <benchmark/benchmark.h>

#include <string>

#include "Myr/Util.hpp"

namespace {

// About 30 KB shaped like a character pane: a table of stat rows among markup.
std::string charpanePage() {
    std::string page = "<html><head><title>Character pane</title></head><body><center><table>\n";
    for (int i = 0; page.size() < 30 * 1024; ++i) {
        page += "<tr><td align=right>Stat" + std::to_string(i) + ":</td><td align=left><b>" +
                std::to_string(i * 37 % 1000) + "</b></td></tr>\n";
        if (i % 10 == 0) page += "<tr><td colspan=2><font size=2>An effect (" + std::to_string(i) + ")</font></td></tr>\n";
    }
    return page + "</table></center></body></html>\n";
}

void BM_MatchGroupsCharpane(benchmark::State& state) {
    const std::string page = charpanePage();
    const std::string pattern = "<td align=right>([^<]*):</td><td align=left><b>([0-9,]+)</b>";
    benchmark::DoNotOptimize(Myr::matchGroups(pattern, page));  // compiled once, then cached
    std::size_t matches = 0;
    for (auto _ : state) {
        auto r = Myr::matchGroups(pattern, page);
        matches = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["matches"] = double(matches);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_MatchGroupsCharpane);

}  // namespace
