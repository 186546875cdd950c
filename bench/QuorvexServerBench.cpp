// The hand-off of browser requests to the main worker: 10,000 jobs through
// the main job cell, put by one connection thread or by 200 queued at once.
// Each putter waits for its reply before it puts its next job, as a
// connection thread does; the time runs from the start signal to the last
// reply. With wake-ups only for the putter whose turn it is, the two stay
// close; waking every queued putter per hand-off makes the second one crawl.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "QuorvexServer.hpp"

namespace {

constexpr int kJobs = 10000;

void handOff(benchmark::State& state, int putters) {
    const Myr::Uri uri = *Myr::Uri::parseReference("/main.php");
    const Myr::Response answer = plainResponse("ok", uri, {});
    for (auto _ : state) {
        JobCell jobs;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < putters; ++p)
            threads.emplace_back([&, share = kJobs / putters] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < share; ++i) {
                    auto reply = Myr::newReplySlot<Myr::Response>();
                    jobs.put(RequestJob{uri, std::nullopt, RequestContext{}, reply});
                    benchmark::DoNotOptimize(reply->get());
                }
            });
        const auto start = std::chrono::steady_clock::now();
        go = true;
        for (int i = 0; i < kJobs; ++i) jobs.take().reply->setValue(answer);
        const auto end = std::chrono::steady_clock::now();
        for (auto& t : threads) t.join();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_HandOff1Waiter(benchmark::State& state) { handOff(state, 1); }
void BM_HandOff200Waiters(benchmark::State& state) { handOff(state, 200); }

}  // namespace

BENCHMARK(BM_HandOff1Waiter)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOff200Waiters)->UseManualTime()->Unit(benchmark::kMillisecond);
