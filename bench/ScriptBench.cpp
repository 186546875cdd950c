// One printer-hook run against the bare Lua work it is built on: a new state
// with the standard libraries, the "text" global, the same chunk loaded and run.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "LuaRunner.hpp"
#include "Myr/UtilTypes.hpp"

namespace {

const char* kChunk = "return text";

std::string fiftyKbPage() {
    std::string page = "<html><body>";
    while (page.size() < 50 * 1024) page += "<tr><td>row of the inventory table</td></tr>\n";
    return page + "</body></html>";
}

// A working directory with scripts/printer.lua, made current for the benchmark.
struct ScriptDir {
    // Initialised before the constructor body changes the current directory, so it keeps the path
    // to go back to.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::path dir;
    ScriptDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "quorvex-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and the
        // string cannot be const.
        dir = ::mkdtemp(templ.data());
        std::filesystem::create_directories(dir / "scripts");
        const auto script = dir / "scripts" / "printer.lua";
        // The temporary stream closes at the end of this statement. The text is thus on file
        // before the modification time is set back; a later flush would make the script look new
        // again.
        std::ofstream(script) << kChunk;
        // A script edited an hour ago, as the runner finds one between pages.
        std::filesystem::last_write_time(script,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        std::filesystem::current_path(dir);
    }
    ~ScriptDir() {
        // Leaves the directory before deleting it, so the process is not left in a removed working
        // directory.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
};

// Builds a handle whose callbacks do no work: pages come back empty under the address asked for
// and the status is an empty JSON object, so no network time enters the measurement.
Myr::RefType benchHandle(const Myr::LogChannelPtr& log) {
    auto page = [](const Myr::RefType&, const Myr::Uri& u, const Myr::OptionalForm&) {
        return Myr::PageResult{"", u, {}};
    };
    return Myr::RefType(
        [](const Myr::RefType&, const Myr::Uri& u, const Myr::OptionalForm&) -> Myr::ProcessResult {
            return Myr::ProcessSuccess{"", u};
        },
        page, page, [](const Myr::RefType&) { return std::string("{}"); }, [](const Myr::RefType&) {},
        Myr::ConnectionType{}, std::make_shared<Myr::StateCell>(), std::make_shared<Myr::SessionDataType>(), log);
}

void BM_PrinterHookRun(benchmark::State& st) {
    ScriptDir dir;
    const std::string page = fiftyKbPage();
    auto log = std::make_shared<Myr::LogChannel>();
    const Myr::RefType ref = benchHandle(log);
    const Myr::Uri uri = *Myr::Uri::parseReference("/inventory.php");
    for (auto _ : st) {
        auto r = Lua::runPrinterScript(ref, uri, uri, page, {});
        benchmark::DoNotOptimize(r);
        // Empties the log channel after each run so that entries do not pile up over the
        // iterations; this draining is part of the measured time.
        while (log->tryTake()) {
        }
    }
}
BENCHMARK(BM_PrinterHookRun);

void BM_BareLuaRun(benchmark::State& st) {
    const std::string page = fiftyKbPage();
    for (auto _ : st) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushlstring(L, page.data(), page.size());
        lua_setglobal(L, "text");
        luaL_loadstring(L, kChunk);
        lua_pcall(L, 0, LUA_MULTRET, 0);
        // Copies the result out before lua_close, which frees the Lua string behind the pointer.
        std::string out = lua_tostring(L, -1);
        benchmark::DoNotOptimize(out);
        lua_close(L);
    }
}
BENCHMARK(BM_BareLuaRun);

}  // namespace
