// The masking of a request's passwords in its failure texts. A failure text
// that quotes a whole page, for a request whose query holds one-letter and
// star passwords and whose form holds a long one, must cost the same per byte
// at 1 MiB and at 4 MiB; forms crafted so that one node has 255 children must
// cost about what one form does; and the many texts of one request that holds
// 4 KiB of passwords must cost about what they cost with one password (the
// finder is built once per request).
#include <benchmark/benchmark.h>

#include <random>

#include "Myr/Mask.hpp"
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

// A 4 MiB text of "z" masked under one request whose form holds these values.
void maskZText(benchmark::State& state, const FormPairs& passwords) {
    const Uri uri = *Uri::parseReference("/main.php");
    const std::optional<FormPairs> form = passwords;
    const std::string text(4 << 20, 'z');
    const RequestSecretsScope scope(uri, form);
    for (auto _ : state) benchmark::DoNotOptimize(scope.mask(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

// The 255 values <b>zzzz (every byte b but "z"), or zzzz<b> with tail set.
FormPairs craftedForms(bool tail) {
    FormPairs out;
    for (int b = 0; b < 256; ++b)
        if (b != 'z') out.emplace_back("password", tail ? "zzzz" + std::string(1, char(b)) : std::string(1, char(b)) + "zzzz");
    return out;
}

void BM_MaskOneForm4MiB(benchmark::State& state) { maskZText(state, {{"password", "yzzzz"}}); }
void BM_MaskCraftedForms4MiB(benchmark::State& state) { maskZText(state, craftedForms(false)); }
// The same shape the other way round: here the node that every byte of the
// text reaches is the one with 255 children.
void BM_MaskOneTailForm4MiB(benchmark::State& state) { maskZText(state, {{"password", "zzzzy"}}); }
void BM_MaskCraftedTailForms4MiB(benchmark::State& state) { maskZText(state, craftedForms(true)); }

// One request per iteration: a scope holding these passwords, then 100
// texts of 8 KiB (page-like, with the passwords now and then) masked under it.
void maskTexts(benchmark::State& state, const FormPairs& passwords) {
    const Uri uri = *Uri::parseReference("/main.php");
    const std::optional<FormPairs> form = passwords;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 100; ++i) {
        std::string text = pageText(8 << 10);
        text.resize(8 << 10);
        const std::string& value = passwords[i % passwords.size()].second;
        text.replace(i * 37 % (text.size() - value.size()), value.size(), value);
        texts.push_back(std::move(text));
    }
    for (auto _ : state) {
        const RequestSecretsScope scope(uri, form);
        for (const std::string& text : texts) benchmark::DoNotOptimize(scope.mask(text));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 100 * (8 << 10));
}

void BM_MaskTextsOnePassword(benchmark::State& state) { maskTexts(state, {{"password", "Tr0ub4dor&3x"}}); }
void BM_MaskTextsManyPasswords(benchmark::State& state) {
    // 4 KiB of password values, the most a request may hold: 64 random values of 64 letters.
    std::mt19937 random(1);
    FormPairs passwords;
    for (int i = 0; i < 64; ++i) {
        std::string value;
        for (int j = 0; j < 64; ++j) value += char('a' + random() % 26);
        passwords.emplace_back("password", value);
    }
    maskTexts(state, passwords);
}

}  // namespace

BENCHMARK(BM_MaskFailureText1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskFailureText4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskOneForm4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskCraftedForms4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskOneTailForm4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskCraftedTailForms4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskTextsOnePassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskTextsManyPasswords)->Unit(benchmark::kMillisecond);
