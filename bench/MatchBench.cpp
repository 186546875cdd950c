// Benchmarks live in this directory; each file adds its own BM_ functions to quorvex-bench.
#include <benchmark/benchmark.h>
