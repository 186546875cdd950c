// The data-file parsers on hostile input: a mirror may send any bytes, and one
// long line or digit run must not hold the update (each must stay far below
// 50 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "HardcodedGameStuff.hpp"

namespace {

constexpr std::size_t kLineBytes = 48 * 1024;

std::string repeated(const std::string& piece) {
    std::string line;
    while (line.size() + piece.size() <= kLineBytes) line += piece;
    return line;
}

void runSemirare(benchmark::State& state, const std::string& line) {
    for (auto _ : state) benchmark::DoNotOptimize(HardcodedGameStuff::parseSemirareLine(line));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}

void runSpoiler(benchmark::State& state, const std::string& line) {
    for (auto _ : state) benchmark::DoNotOptimize(HardcodedGameStuff::parseSpoilerLine(line));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}

// 48 KB of `{ "`: every brace opens a candidate and none closes.
void BM_ParseHostileSemirareLine(benchmark::State& state) { runSemirare(state, repeated("{ \"")); }
BENCHMARK(BM_ParseHostileSemirareLine)->Unit(benchmark::kMicrosecond);

// The same with a closing entry at the end: the longest match spans the line.
void BM_ParseHostileSemirareLineWithEntry(benchmark::State& state) {
    runSemirare(state, repeated("{ \"") + "\", SEMIRARE }");
}
BENCHMARK(BM_ParseHostileSemirareLineWithEntry)->Unit(benchmark::kMicrosecond);

// 48 KB of `1:[`, bare and with one "]," at the end.
void BM_ParseHostileSpoilerLine(benchmark::State& state) { runSpoiler(state, repeated("1:[")); }
BENCHMARK(BM_ParseHostileSpoilerLine)->Unit(benchmark::kMicrosecond);

void BM_ParseHostileSpoilerLineWithEnd(benchmark::State& state) { runSpoiler(state, repeated("1:[") + "],"); }
BENCHMARK(BM_ParseHostileSpoilerLineWithEnd)->Unit(benchmark::kMicrosecond);

// A pulverize script whose worthless block holds a 300,000-digit run that no
// ":1" follows, with a group list and names around it as the real script has.
void BM_ParsePulverizeDigitRun(benchmark::State& state) {
    const std::string script = "var worthless = ({ " + std::string(300000, '7') + ":2, 5:1\n});\n" +
                               "var groupList = ({ 1:[0], 2:[1]\n});\n" +
                               "var groupNames = [\"Worthless\", \"Gems\"];\n";
    for (auto _ : state) benchmark::DoNotOptimize(HardcodedGameStuff::parsePulverizeGroups(script));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(script.size()));
}
BENCHMARK(BM_ParsePulverizeDigitRun)->Unit(benchmark::kMillisecond);

}  // namespace
