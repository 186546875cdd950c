// Masking a failure text that quotes a whole page, for a request whose query
// holds one-letter and star passwords and whose form holds a long one: the
// one pass over the text must cost the same per byte at 1 MiB and at 4 MiB.
#include <benchmark/benchmark.h>

#include "Myr/Util.hpp"

using namespace Myr;

namespace {

// Page-like text of about `size` bytes: markup, words full of the letter "e",
// stars, and now and then a password standing alone.
std::string pageText(std::size_t size) {
    static const char* const pieces[] = {
        "<tr><td class=small><b>Meat</b> (12)</td><td>You feel experienced.</td></tr>\n",
        "<a href=\"inventory.php?which=3&pwd=e\">[use]</a> ** rare ** <font color=red>error</font>\n",
        "<script>var e = 1; if (e * 2 > 1) { see(e); }</script>\n",
        "lua error: bad params: [(\"password\",\"e\"),(\"password\",\"*\"),(\"password\",\"Tr0ub4dor&3x\")]\n",
        "<p>Every tree here seems eerie; the breeze sees everyone.</p>\n",
    };
    std::string text;
    text.reserve(size + 256);
    for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % (sizeof pieces / sizeof *pieces)];
    return text;
}

void maskFailureText(benchmark::State& state, std::size_t size) {
    const Uri uri = *Uri::parseReference("/afterlife.php?password=e&password=*&password=**");
    const std::optional<FormPairs> form = FormPairs{{"a", "1"}, {"password", "Tr0ub4dor&3x"}};
    const std::string text = pageText(size);
    const RequestSecretsScope scope(uri, form);
    for (auto _ : state) benchmark::DoNotOptimize(scope.mask(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_MaskFailureText1MiB(benchmark::State& state) { maskFailureText(state, 1 << 20); }
void BM_MaskFailureText4MiB(benchmark::State& state) { maskFailureText(state, 4 << 20); }

}  // namespace

BENCHMARK(BM_MaskFailureText1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskFailureText4MiB)->Unit(benchmark::kMillisecond);
