// Printing and reading a state map of 10,000 entries in the printed-value form,
// beside nlohmann::json dumping and parsing the same map.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "Myr/PrintedValue.hpp"

namespace {

using StateMap = std::map<std::string, std::string>;

// 10 to 60 bytes: mostly printable ASCII, with quotes, backslashes, a few
// control characters and UTF-8 sequences (bytes above 127) mixed in; valid
// UTF-8 throughout so that the JSON side accepts the same texts.
std::string randomText(std::mt19937& rng) {
    std::uniform_int_distribution<int> length(10, 60), pick(0, 99), ascii(32, 126);
    const int n = length(rng);
    std::string s;
    while (int(s.size()) < n) {
        const int k = pick(rng);
        if (k < 6) s += "\xc3\xa9";               // 2-byte sequence
        else if (k < 8) s += "\xe2\x82\xac";      // 3-byte sequence
        else if (k < 9) s += '"';
        else if (k < 10) s += '\n';
        else s += char(ascii(rng));
    }
    return s;
}

const StateMap& stateMap() {
    static const StateMap m = [] {
        std::mt19937 rng(20111);
        StateMap out;
        while (out.size() < 10000) out.emplace(randomText(rng), randomText(rng));
        return out;
    }();
    return m;
}

void BM_PrintStateMap(benchmark::State& state) {
    const StateMap& m = stateMap();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = Myr::printValue(m);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PrintStateMap)->Unit(benchmark::kMillisecond);

void BM_ReadStateMap(benchmark::State& state) {
    const std::string text = Myr::printValue(stateMap()) + "\n";
    for (auto _ : state) {
        auto m = Myr::readStateFileValue<StateMap>(text);
        if (!m || m->size() != 10000) state.SkipWithError("state map does not read back");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStateMap)->Unit(benchmark::kMillisecond);

void BM_JsonDumpStateMap(benchmark::State& state) {
    const nlohmann::json j = stateMap();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = j.dump();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_JsonDumpStateMap)->Unit(benchmark::kMillisecond);

void BM_JsonParseStateMap(benchmark::State& state) {
    const std::string text = nlohmann::json(stateMap()).dump();
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(text);
        if (j.size() != 10000) state.SkipWithError("JSON map does not parse back");
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseStateMap)->Unit(benchmark::kMillisecond);

}  // namespace
