// The cost of a typed host function beside a plain lua_CFunction doing the
// same work: a Lua loop of 100,000 calls with two text arguments and one text
// result.
#include <benchmark/benchmark.h>

#include "Scripting/LuaModded.hpp"

using namespace LuaModded;

namespace {

// The local copy of f spares a global lookup on each call, leaving the call itself as the main
// cost. The second text is longer (6 bytes against 4), so both functions return it.
constexpr const char* loop = "local f = f for i = 1, 100000 do f('left', 'right!') end";

int plainLonger(lua_State* L) {
    std::size_t na = 0, nb = 0;
    const char* a = lua_tolstring(L, 1, &na);
    const char* b = lua_tolstring(L, 2, &nb);
    if (!a || !b) return luaL_error(L, "two strings expected");
    // On equal lengths the first argument wins, as in the typed function's lambda.
    if (na >= nb)
        lua_pushlstring(L, a, na);
    else
        lua_pushlstring(L, b, nb);
    return 1;
}

void runLoop(benchmark::State& bench, lua_State* L) {
    if (loadstring(L, loop) != 0) bench.SkipWithError("loop does not compile");
    for (auto _ : bench) {
        // A protected call consumes the function it runs, so each pass calls a copy and the
        // compiled chunk stays on top for the next one.
        pushvalue(L, -1);
        if (pcall(L, 0, 0, 0) != 0) {
            bench.SkipWithError(tostring(L, -1).value_or("?").c_str());
            break;
        }
    }
    // The factor must equal the loop count in the Lua text for the rate to mean calls per second.
    bench.SetItemsProcessed(bench.iterations() * 100000);
}

void BM_PlainCFunctionCall(benchmark::State& bench) {
    LuaState state;
    openlibs(state);
    registerFunction(state, "f", plainLonger);
    runLoop(bench, state);
}
BENCHMARK(BM_PlainCFunctionCall)->Unit(benchmark::kMillisecond);

void BM_TypedHostCall(benchmark::State& bench) {
    LuaState state;
    openlibs(state);
    registerHostFunction<LuaSignature<std::string(std::string, std::string)>>(
        state, "f", [](std::string a, std::string b) { return a.size() >= b.size() ? a : b; });
    runLoop(bench, state);
}
BENCHMARK(BM_TypedHostCall)->Unit(benchmark::kMillisecond);

}  // namespace
