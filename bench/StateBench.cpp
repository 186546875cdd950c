// A request's state work against the bare file work it rests on: loading the
// state sets from existing files and saving them once, beside reading and
// atomically rewriting the same four files' bytes without parsing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Myr/Command.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
#include "State.hpp"

using namespace Myr;

namespace {

// A data directory of its own holding a session with a 2,000-key character set.
class StateFixture {
public:
    // Points QUORVEX_DIRECTORY at a new temporary directory before any state file is written. The
    // variable stays set after the fixture is gone, and the next fixture overwrites it.
    StateFixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-bench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        ::setenv("QUORVEX_DIRECTORY", (dir_ + "/").c_str(), 1);
        cookie_ = "PHPSESSID=bench0123";
        // The id comes from the same cookie that handle() puts in the connection, which ties the
        // session file to the handle's session.
        const std::string id = *hashedSessionId(cookie_);
        StateMap character, ascension, day;
        // Each value holds two quotation marks, so printing and reading must deal with escapes.
        // The largest product, 1999 * 7919 = 15,830,081, fits in an int.
        for (int i = 0; i < 2000; ++i)
            character["setting " + std::to_string(i)] = "value \"" + std::to_string(i * 7919) + "\" of the character";
        for (int i = 0; i < 40; ++i) ascension["flag" + std::to_string(i)] = std::to_string(i);
        for (int i = 0; i < 20; ++i) day["fight.k" + std::to_string(i)] = "x";
        // The order is session, character, ascension, day, and the writes below rely on these
        // indexes.
        files_ = {sessionStateFile(id), characterStateFile("Bench Bob"), ascensionStateFile("Bench Bob", "12"),
                  dayStateFile("Bench Bob", "12", "34")};
        // The name, ascension number 12 and day 34 must match those used for the other three file
        // names, or the session would point to files that were not written.
        writeStateFile(files_[0], StateMap{{"character", "Bench Bob"}, {"pwd", "0123abcd"},
                                           {"ascension number", "12"}, {"day", "34"}});
        writeStateFile(files_[1], character);
        writeStateFile(files_[2], ascension);
        writeStateFile(files_[3], day);
    }
    ~StateFixture() { std::filesystem::remove_all(dir_); }

    // The page callbacks throw, so a state load or save that tried to fetch a page would fail at
    // once instead of adding network time. Each call gives the handle new, separate state, session
    // and log objects.
    RefType handle() const {
        auto unused = [](const RefType&, const Uri&, const OptionalForm&) -> PageResult {
            throw UserError("no page fetches expected");
        };
        ConnectionType conn;
        conn.connCookie = cookie_;
        return RefType([](const RefType&, const Uri&, const OptionalForm&) -> ProcessResult {
                           throw UserError("no page fetches expected");
                       },
                       unused, unused, [](const RefType&) { return std::string("{}"); }, [](const RefType&) {},
                       conn, std::make_shared<StateCell>(), std::make_shared<SessionDataType>(),
                       std::make_shared<LogChannel>());
    }
    const std::vector<std::string>& files() const { return files_; }

private:
    std::string dir_;
    std::string cookie_;
    std::vector<std::string> files_;
};

void BM_LoadSaveState(benchmark::State& bench) {
    StateFixture fixture;
    const RefType ref = fixture.handle();
    for (auto _ : bench) {
        // The loaded state goes into the handle's cell first, because saveState is given only the
        // handle. Every pass loads from the files again, so parsing is timed along with the save.
        ref.state()->set(loadState(ref));
        saveState(ref);
    }
}
BENCHMARK(BM_LoadSaveState)->Unit(benchmark::kMicrosecond);

void BM_ReadWriteFilesRaw(benchmark::State& bench) {
    StateFixture fixture;
    // Looked up after the fixture is built, since its constructor sets the data directory.
    const std::string dir = getDirectory("state");
    for (auto _ : bench) {
        for (const std::string& name : fixture.files()) {
            std::string text = readTextFile(getFilePath("state", name));
            // Drops at most one final newline; the empty check comes first because back() on an
            // empty string is undefined.
            if (!text.empty() && text.back() == '\n') text.pop_back();
            writeFileAtomic(getFilePath("state", name), dir, text);
        }
    }
}
BENCHMARK(BM_ReadWriteFilesRaw)->Unit(benchmark::kMicrosecond);

}  // namespace
