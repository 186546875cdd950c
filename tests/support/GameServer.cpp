/*
 * Builds raw HTTP answers for one character, serves them from a table keyed by path, and runs the
 * main request handlers against that server. Server threads look routes up while a test may still
 * be changing them, so both sides take the Game's mutex. A MainContext copies only the base URL
 * out of its Game, so the Game has to stay alive while requests and their background work run. A
 * test adds its routes first, makes the request, then looks at what the server recorded.
 */
#include "support/GameServer.hpp"

#include <chrono>
#include <thread>

#include "Logging.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
#include "QuorvexServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

const std::string kStatus = "{\"status\":{\"turns\":\"5\"},\"inventory\":{}}";
const std::string kCharsheet =
    "<tr><td><a href=x>Ascensions:</a></td><td><b>4</b></td></tr>"
    "<tr><td align=right>Days Played (total):</td><td><b>1,200</b></td></tr>"
    "<tr><td align=right>Days Played (this run):</td><td><b>9</b></td></tr>"
    "<tr><td align=right>Sign:</td><td><b>Wombat</b></td></tr>";

std::string charpanePage(const std::string& name, const std::string& hash) {
    return "<a target=mainpane href=\"charsheet.php\"><b>" + name +
           "</b></a><script>var turnsplayed = 1,050;\nvar turnsthisrun = 50;\nvar rollover = 7;\n"
           "var pwdhash = \"" + hash + "\";</script>";
}

// Content-Length is the byte count of the body, so "hi" gives 2. Extra headers must each end in
// "\r\n", or they run into the length line.
std::string answer200(const std::string& body, const std::string& headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answer302(const std::string& location, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string requestPath(const std::string& raw) {
    // For "GET /api.php?what=x HTTP/1.1" the target starts at 4 and ends before the second space;
    // cutting at '?' leaves "/api.php". Without a '?', find gives npos and substr keeps the whole
    // target.
    const std::size_t from = raw.find(' ') + 1;
    const std::string target = raw.substr(from, raw.find(' ', from) - from);
    return target.substr(0, target.find('?'));
}

// ---- Game ------------------------------------------------------------------------

Game::Game() {
    server.handle([this](const std::string& raw) {
        std::lock_guard<std::mutex> lock(m);
        auto it = routes.find(requestPath(raw));
        // The answer is copied out under the lock, so a route() call for the same path cannot
        // change it while it is being sent.
        return it != routes.end() ? it->second : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
}

void Game::route(const std::string& path, const std::string& raw) {
    std::lock_guard<std::mutex> lock(m);
    routes[path] = raw;
}

void Game::serveCharacter(const std::string& hash) {
    route("/api.php", answer200(kStatus));
    route("/charpane.php", answer200(charpanePage("Bob", hash)));
    route("/charsheet.php", answer200(kCharsheet));
}

std::vector<std::string> Game::requestsFor(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        if (requestPath(r) == path) out.push_back(r);
    return out;
}

bool Game::waitFor(const std::string& path, std::size_t n) const {
    // 500 rounds of 10 ms give up after about five seconds.
    for (int i = 0; i < 500; ++i) {
        if (requestsFor(path).size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- MainContext ------------------------------------------------------------------

MainContext::MainContext(const Game& game, std::optional<std::string> cookie) {
    ConnectionType c;
    c.connCookie = std::move(cookie);
    c.connUserAgent = proxyUserAgent(std::nullopt);
    c.connServerUri = *Uri::parseAbsolute(game.base());
    c.connChannel = newConnChannel(game.base());
    // The lambda shares ownership of the list, so copies of the connection still record into the
    // one that tests read through stored.
    c.connStoreSession = [s = stored](const std::string& id, const Uri& server, const std::string& name) {
        s->push_back({id, server.toString(), name});
    };
    context = RequestContext{c, std::make_shared<SessionDataType>(), std::make_shared<LogChannel>()};
}

MainContext::~MainContext() { waitForBackgroundIdle(); }

void MainContext::storeIn(const DatabasePtr& db) {
    // Replaces the recording callback, so stored gets no further entries from this context; the
    // lambda keeps its own copy of the database pointer.
    context.connection.connStoreSession = [db](const std::string& id, const Uri& server, const std::string& name) {
        connStoreSession(db, id, server, name);
    };
}

RefType MainContext::handle(StateCellPtr cell) const { return mainHandle(context, cell); }

Response MainContext::request(const std::string& uri, OptionalForm form) const {
    Response r = proxyHandler(*Uri::parseReference(uri), form, context);
    drainLogChannel(*context.logChannel);
    return r;
}

// ---- the working directory ------------------------------------------------------------

void defaultScripts() {
    for (const char* name : {"intercept.lua", "automate.lua", "process-page.lua", "printer.lua", "chat.lua"})
        writeFileBytes(std::string("scripts/") + name,
                       readFileBytes(std::string(QUORVEX_SOURCE_DIR) + "/scripts/" + name));
}

void freshDataStamps() {
    // Built once, so both files carry the same program tag and the same time.
    const std::string stamp = printValue(std::make_pair(programTag(), nowUtc()));
    writeFileBytes("cache/data/last_update", stamp);
    writeFileBytes("cache/data/last_attempt", stamp);
}
