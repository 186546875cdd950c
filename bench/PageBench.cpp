// One game page through the main handler (a logged-in character, the default
// hook scripts, state load and saves, turn record and logs) against the same
// 75 KB page fetched from the same loopback game server by the HTTP client
// alone: what the full script road adds to a page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "Logging.hpp"
#include "Myr/Network.hpp"
#include "Myr/Util.hpp"
#include "State.hpp"
#include "proxy.hpp"
#include "support/GameServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

std::string pageOf75Kb() {
    std::string page = "<html><body><table>";
    while (page.size() < 75 * 1024) page += "<tr><td><a href=\"adventure.php?snarfblat=9\">a zone</a></td></tr>\n";
    return page + "</table></body></html>";
}

// A working directory with the default scripts and a logged-in Bob whose state
// files exist, and the game server with his pages and the 75 KB main page.
struct PageFixture {
    TempWorkdir dir;
    ConsoleCapture console;
    Game game;
    std::string page = pageOf75Kb();

    PageFixture() {
        defaultScripts();
        freshDataStamps();
        game.serveCharacter();
        game.route("/main.php", answer200(page));
        const std::string id = *hashedSessionId(std::string("PHPSESSID=abc123"));
        writeStateFile(sessionStateFile(id),
                       StateMap{{"character", "Bob"}, {"ascension number", "5"}, {"day", "9"}, {"pwd", "f00d"}});
        StateMap character;
        for (int i = 0; i < 50; ++i) character["setting " + std::to_string(i)] = "value " + std::to_string(i);
        writeStateFile(characterStateFile("Bob"), character);
        writeStateFile(ascensionStateFile("Bob", "5"), StateMap{{"path", "none"}});
        writeStateFile(dayStateFile("Bob", "5", "9"), StateMap{{"fight.round", "2"}});
    }
};

// Waits until the status refresh a page started has filled the cache, so that
// no refresh of one page runs into the next.
void awaitRefresh(const MainContext& m) {
    while (!m.context.sessionData->statusCache.get().text) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void BM_FullScriptRoadPage(benchmark::State& bench) {
    PageFixture fixture;
    const MainContext m(fixture.game);
    m.request("/main.php");  // the first page also fetches the status
    awaitRefresh(m);
    for (auto _ : bench) {
        const Response r = m.request("/main.php");  // the log writes run inside the call
        if (r.body != fixture.page) bench.SkipWithError("the page came back changed");
        bench.PauseTiming();
        awaitRefresh(m);
        drainLogChannel(*m.context.logChannel);
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_FullScriptRoadPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectFetchPage(benchmark::State& bench) {
    PageFixture fixture;
    const MainContext m(fixture.game);
    const ConnectionType& c = m.context.connection;
    const ConnectionConfig config{c.connCookie, c.connUserAgent, c.connServerUri.get(), c.connChannel};
    const Uri main = *Uri::parseReference("/main.php");
    for (auto _ : bench) {
        const PageResult r = connRequest(main, std::nullopt, config);
        if (r.pageText != fixture.page) bench.SkipWithError("the page came back changed");
    }
}
BENCHMARK(BM_DirectFetchPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
