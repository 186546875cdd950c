// A loopback game server with canned pages per path, and a request context of
// the main pipeline that talks to it: the fixture of the pipeline tests and of
// the page benchmarks. Also the canned pages of a logged-in character (Bob,
// ascension 5, day 9, hash "f00d") and the working-directory set-up a game
// page needs (the default hook scripts, fresh data-file stamps).
#pragma once

#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Myr/UtilTypes.hpp"
#include "proxy.hpp"
#include "support/LoopbackServer.hpp"

// The status the game's api answers for Bob.
extern const std::string kStatus;
// The character sheet of Bob: ascension 4 done (5 under way), day 9.
extern const std::string kCharsheet;
// Bob's character pane (turns played 1,050, this run 50, rollover 7).
std::string charpanePage(const std::string& name = "Bob", const std::string& hash = "f00d");

// Raw answers.
std::string answer200(const std::string& body, const std::string& headers = "");
std::string answer302(const std::string& location, const std::string& headers = "", const std::string& body = "");

// The path of a raw request's target, without its query.
std::string requestPath(const std::string& raw);

// The loopback game server with one canned answer per path (404 for others).
struct Game {
    // The routes outlive the server, whose threads read them until it ends.
    std::mutex m;
    std::map<std::string, std::string> routes;
    LoopbackServer server;

    Game();
    void route(const std::string& path, const std::string& raw);
    // The pages loadState reads and the status.
    void serveCharacter(const std::string& hash = "f00d");
    std::string base() const { return server.base() + "/"; }
    std::vector<std::string> requestsFor(const std::string& path) const;
    // Waits until the path was asked for n times (status refreshes run behind the request).
    bool waitFor(const std::string& path, std::size_t n) const;
};

// A request context on the loopback game server; stored sessions are recorded.
// The status refreshes and data-file checks its requests leave behind end
// before it does, so none outlives the test (or reaches the next one).
struct MainContext {
    RequestContext context;
    std::shared_ptr<std::vector<std::vector<std::string>>> stored =
        std::make_shared<std::vector<std::vector<std::string>>>();

    explicit MainContext(const Game& game, std::optional<std::string> cookie = std::string("PHPSESSID=abc123"));
    ~MainContext();
    MainContext(const MainContext&) = delete;
    MainContext& operator=(const MainContext&) = delete;
    // Sessions stored in the session database instead.
    void storeIn(const Myr::DatabasePtr& db);
    Myr::RefType handle(Myr::StateCellPtr cell = std::make_shared<Myr::StateCell>()) const;
    // The main handler's answer; the queued log writes are run before it returns.
    Myr::Response request(const std::string& uri, Myr::OptionalForm form = std::nullopt) const;
};

// The repository's default hook scripts in the working directory's scripts/.
void defaultScripts();
// Fresh data-file stamps, so that the request's data-file check downloads nothing.
void freshDataStamps();
