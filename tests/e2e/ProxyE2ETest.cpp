// Starts the built program against the loopback game server and talks to it as
// a browser would: start-up lines, the browser start, the chat road, the ends
// by interrupt and by failure with their exit statuses, a game page on the
// script road with the state it loads and stores, a page with an image and a
// stylesheet loaded in a real headless Chromium, a bad server base, the
// clean-up of stale temporary files, many browser connections at once, and
// the pages of many new sessions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Myr/HttpLowlevel.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

extern char** environ;

namespace {

using Myr::Socket;

// A program started in the working directory with the test's environment
// (found on PATH when the name has no "/"); its standard output and error
// are read through one pipe.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = Socket(out[0]);
        if (rc != 0) throw std::runtime_error("posix_spawnp " + args[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Output lines until one equals `line` (true) or the output ends or 10 s pass.
    bool waitForLine(const std::string& line) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (std::size_t pos = 0, end; (end = text_.find('\n', pos)) != std::string::npos; pos = end + 1)
                if (text_.compare(pos, end - pos, line) == 0) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(int(left.count()))) return false;
        }
    }
    // Everything printed until the output ends (at most `limit`); then the exit status.
    int exitStatus(std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(int(left.count()))) break;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void interrupt() const { ::kill(pid_, SIGINT); }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return text_; }
    // Reads what the program printed so far, without waiting; keeps the pipe
    // from filling while the program prints a lot.
    void drainOutput() {
        while (readSome(0)) {
        }
    }

private:
    bool readSome(int timeoutMs) {
        pollfd p{out_.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(out_.fd(), buf, sizeof buf);
        if (n <= 0) return false;
        text_.append(buf, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    Socket out_;
    std::string text_;
};

// The built program.
class Proxy : public Child {
public:
    Proxy() : Child({std::string(QUORVEX_BINARY_DIR) + "/quorvex"}) {}
};

// Whether the port can be bound on the loopback address just now.
bool portIsFree(int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A port for a proxy to bind, picked at random below the kernel's ephemeral
// range: a port from that range can be taken by any outgoing connection of a
// test running beside this one between the pick and the proxy's bind.
int freePort() {
    int ephemeralLow = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
        std::fclose(f);
    }
    const int low = 10000, high = std::max(low + 1000, ephemeralLow);
    std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = std::uniform_int_distribution<int>(low, high - 1)(pick);
        if (portIsFree(port)) return port;
    }
    throw std::runtime_error("no free port below " + std::to_string(high));
}

// Sets QUORVEX_PORT to a free port and QUORVEX_SERVER to the game server;
// gives the port.
int pointProxyAt(const LoopbackServer& game) {
    const int port = freePort();
    ::setenv("QUORVEX_PORT", std::to_string(port).c_str(), 1);
    ::setenv("QUORVEX_SERVER", (game.base() + "/").c_str(), 1);
    return port;
}

std::string gameAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A "cache/data/last_update" stamp of now: the start-up update does nothing.
void freshDataFiles() {
    writeFileBytes("cache/data/last_update", Myr::printValue(std::make_pair(Myr::programTag(), Myr::nowUtc())));
}

// Both data-file stamps of now: neither the start-up update nor a request's
// data-file check downloads anything.
void freshDataStamps() {
    const std::string stamp = Myr::printValue(std::make_pair(Myr::programTag(), Myr::nowUtc()));
    writeFileBytes("cache/data/last_update", stamp);
    writeFileBytes("cache/data/last_attempt", stamp);
}

// The repository's hook scripts in the working directory's scripts/.
void repositoryScripts() {
    for (const char* name : {"intercept.lua", "automate.lua", "process-page.lua", "printer.lua", "chat.lua"})
        writeFileBytes(std::string("scripts/") + name, readFileBytes(std::string(QUORVEX_SOURCE_DIR) + "/scripts/" + name));
}

// The path of a raw request's target, without its query.
std::string requestPath(const std::string& raw) {
    const std::size_t from = raw.find(' ') + 1;
    const std::string target = raw.substr(from, raw.find(' ', from) - from);
    return target.substr(0, target.find('?'));
}

// Every data source answers from this server.
void dataSourcesAt(const LoopbackServer& sources) {
    const std::string host = "127.0.0.1:" + std::to_string(sources.port());
    for (const char* name : {"QUORVEX_UPDATE_HOST", "QUORVEX_MIRROR_HOST", "QUORVEX_DATA_REPO_HOST", "QUORVEX_USERSCRIPT_HOST"})
        ::setenv(name, host.c_str(), 1);
    ::setenv("QUORVEX_SEMIRARE_SOURCE", ("http://" + host + "/semirares").c_str(), 1);
}

const char* const kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// A character's game page road ready to run: the repository's default hook
// scripts and fresh data-file stamps, so that the request's data-file check
// downloads nothing.
void gamePageRoad() {
    repositoryScripts();
    freshDataStamps();
}

// The game's answer to the pages a state load reads (the status, and the pane
// and sheet of Bob, ascension 5, day 9); empty for any other path.
std::string characterAnswer(const std::string& path) {
    if (path == "/api.php") return gameAnswer("{\"status\":{},\"inventory\":{}}");
    if (path == "/charpane.php")
        return gameAnswer("<a target=mainpane href=\"charsheet.php\"><b>Bob</b></a><script>var turnsplayed = 1,050;\n"
                          "var turnsthisrun = 50;\nvar rollover = 7;\nvar pwdhash = \"f00d\";</script>");
    if (path == "/charsheet.php")
        return gameAnswer("<tr><td><a href=x>Ascensions:</a></td><td><b>4</b></td></tr>"
                          "<tr><td align=right>Days Played (total):</td><td><b>1,200</b></td></tr>"
                          "<tr><td align=right>Days Played (this run):</td><td><b>9</b></td></tr>");
    return "";
}

// A game server that knows the character's pages and "/main.php" ("<main
// page>"), and nothing else.
void serveCharacterMainPage(LoopbackServer& game) {
    game.handle([](const std::string& raw) {
        const std::string path = requestPath(raw);
        if (std::string known = characterAnswer(path); !known.empty()) return known;
        if (path == "/main.php") return gameAnswer("<main page>");
        return std::string(kNotFound);
    });
}

// The built program on a character's game-page road: the repository's hook
// scripts, fresh data-file stamps and a game server of the character's pages
// and "/main.php". The program runs from construction on; `listening` waits
// until it has started the browser, which it does once it listens.
struct CharacterRoad {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    LoopbackServer game;
    int port = 0;
    std::unique_ptr<Proxy> proxy;

    CharacterRoad() {
        gamePageRoad();
        serveCharacterMainPage(game);
        port = pointProxyAt(game);
        proxy = std::make_unique<Proxy>();
    }
    // True once the proxy has opened the browser; otherwise reads what it printed, for the failure message.
    bool listening() {
        if (xdg.waitForCalls(1)) return true;
        proxy->drainOutput();
        return false;
    }
};

}  // namespace

TEST(ProxyE2E, ServesTheChatRoadAndEndsOnInterrupt) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    LoopbackServer game;
    game.answer(gameAnswer("<new messages>"));
    writeFileBytes("scripts/process-page.lua", "return text");
    writeFileBytes("scripts/chat.lua", "return '[' .. text .. '] ' .. params");
    freshDataFiles();
    const int port = pointProxyAt(game);

    Proxy proxy;
    ASSERT_TRUE(proxy.waitForLine("Starting...")) << proxy.output();
    ASSERT_TRUE(xdg.waitForCalls(1));
    EXPECT_EQ(xdg.calls()[0], (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"}));

    const std::string chat = browse(port, "GET /newchatmessages.php?lasttime=7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Cookie: PHPSESSID=e2e\r\nUser-Agent: e2e-browser\r\n\r\n");
    EXPECT_EQ(chat.rfind("HTTP/1.1 200", 0), 0u) << chat;
    EXPECT_NE(chat.find("\r\n\r\n[<new messages>] [(\"lasttime\",\"7\"),(\"lasttime\",\"7\")]"), std::string::npos) << chat;
    ASSERT_EQ(game.requests().size(), 1u);
    const std::string sent = game.requests()[0];
    EXPECT_EQ(sent.rfind("GET /newchatmessages.php?lasttime=7 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("User-Agent: quorvex/2.16b-sablecut (linux) e2e-browser\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Cookie: PHPSESSID=e2e\r\n"), std::string::npos) << sent;

    // The favicon passes through unchanged, without headers of its own.
    const std::string icon = browse(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(icon.find("\r\n\r\n<new messages>"), std::string::npos) << icon;
    EXPECT_EQ(icon.find("Content-Type"), std::string::npos) << icon;

    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    const std::string& out = proxy.output();
    EXPECT_NE(out.find("mainError: user interrupt\nDone! (main finished)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("e2e"), std::string::npos) << "the cookie value is never printed";
    EXPECT_TRUE(fileExists(dir.dataDir() + "state/sessionmap.sqlite3"));
}

// A chat script whose finaliser raises once the run is over: a collection
// step outside the run's protection would end the process.
TEST(ProxyE2E, AChatScriptsRaisingFinaliserLeavesTheProxyServing) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    LoopbackServer game;
    game.answer(gameAnswer("<new messages>"));
    writeFileBytes("scripts/process-page.lua", "return text");
    writeFileBytes("scripts/chat.lua",
                   "local quiet = 1\n"
                   "local function arm() local p = newproxy(true) getmetatable(p).__gc = function()\n"
                   "  if quiet > 0 then quiet = quiet - 1 arm() else error('x') end end return p end\n"
                   "local p = arm()\n"
                   "collectgarbage('setpause', 0) collectgarbage('setstepmul', 1000000) collectgarbage('restart')\n"
                   "return #text");
    freshDataFiles();
    const int port = pointProxyAt(game);

    Proxy proxy;
    ASSERT_TRUE(proxy.waitForLine("Starting...")) << proxy.output();
    ASSERT_TRUE(xdg.waitForCalls(1));  // the server listens
    const std::string poll = "GET /newchatmessages.php?lasttime=7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Cookie: PHPSESSID=e2e\r\n\r\n";
    const std::string chat = browse(port, poll);
    EXPECT_EQ(chat.rfind("HTTP/1.1 200", 0), 0u) << chat << proxy.output();
    EXPECT_NE(chat.find("\r\n\r\n14"), std::string::npos) << chat;
    const std::string next = browse(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(next.find("\r\n\r\n<new messages>"), std::string::npos) << next << proxy.output();

    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    EXPECT_EQ(proxy.output().find("PANIC"), std::string::npos) << proxy.output();
}

TEST(ProxyE2E, FailuresEndTheServerWithStatusOne) {
    TempWorkdir dir;  // without scripts
    XdgOpenRecorder xdg;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    LoopbackServer sources;
    sources.answer(kNotFound);
    dataSourcesAt(sources);
    {
        // Text after the number: the warning, the data-file update, then the
        // failure at the binding.
        ::setenv("QUORVEX_PORT", "1234 ", 1);
        Proxy proxy;
        EXPECT_EQ(proxy.exitStatus(), 1);
        const std::string& out = proxy.output();
        EXPECT_EQ(out.rfind("WARNING: Trying to start without required files in the \"scripts\" directory.\n"
                            "         Did you unzip the files correctly?\n"
                            "Updating data files... [Nothing]\n", 0), 0u) << out;
        const std::size_t failed = out.find("\nFailed to update data files: ");
        EXPECT_NE(failed, std::string::npos) << out;
        EXPECT_NE(out.find("\nmainError: user error (QUORVEX_PORT is not a whole number: \"1234 \")\n"
                           "Done! (main finished)\n", failed), std::string::npos) << out;
    }
    freshDataFiles();
    {
        // A port already in use.
        Socket taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(taken.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(taken.fd(), 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(taken.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        // Wrapped modulo 65536, the port named with 65536 added is the same port.
        ::setenv("QUORVEX_PORT", std::to_string(ntohs(a.sin_port) + 65536).c_str(), 1);
        Proxy proxy;
        EXPECT_EQ(proxy.exitStatus(), 1);
        EXPECT_NE(proxy.output().find("mainError: bind: Address already in use\nDone! (main finished)\n"),
                  std::string::npos)
            << proxy.output();
    }
    EXPECT_TRUE(xdg.calls().empty());
}

TEST(ProxyE2E, AGamePageGoesThroughTheScriptsWithTheCharactersState) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    gamePageRoad();
    writeFileBytes("scripts/printer.lua", "return '<printed>' .. text");

    LoopbackServer game;
    serveCharacterMainPage(game);
    const int port = pointProxyAt(game);

    Proxy proxy;
    ASSERT_TRUE(proxy.waitForLine("Starting...")) << proxy.output();
    ASSERT_TRUE(xdg.waitForCalls(1));
    const std::string page = browse(port, "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\r\n\r\n<printed><main page>"), std::string::npos) << page;

    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    EXPECT_EQ(proxy.output().find("e2e"), std::string::npos) << proxy.output();

    // The state sets of the session, character, ascension and day were stored.
    const std::string state = dir.dataDir() + "state/";
    EXPECT_TRUE(fileExists(state + "session-" + Myr::md5Hex("e2e") + ".state")) << proxy.output();
    EXPECT_TRUE(fileExists(state + "char-Bob.state"));
    EXPECT_TRUE(fileExists(state + "day-Bob-5-9.state"));
    int mainFetches = 0;
    for (const auto& r : game.requests())
        if (r.rfind("GET /main.php ", 0) == 0) {
            ++mainFetches;
            EXPECT_NE(r.find("Cookie: PHPSESSID=e2e\r\n"), std::string::npos) << r;
        }
    EXPECT_EQ(mainFetches, 1);
}

TEST(ProxyE2E, StartUpUpdateFailuresAndInterrupts) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    LoopbackServer sources;
    sources.setMode(LoopbackServer::Mode::Stall);
    dataSourcesAt(sources);
    writeFileBytes("scripts/process-page.lua", "return text");
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    ::setenv("QUORVEX_PORT", std::to_string(freePort()).c_str(), 1);
    {
        // An interrupt during a stalled download fails that download only:
        // the update reports it and the server starts; a second one ends it.
        Proxy proxy;
        ASSERT_TRUE(proxy.waitForLine("Updating data files... [Nothing]")) << proxy.output();
        ASSERT_TRUE(sources.waitForRequests(1));
        sources.setMode(LoopbackServer::Mode::Answer);
        sources.answer(kNotFound);
        proxy.interrupt();
        ASSERT_TRUE(xdg.waitForCalls(1)) << proxy.output();
        proxy.interrupt();
        EXPECT_EQ(proxy.exitStatus(), 0);
        const std::string& out = proxy.output();
        const std::size_t interrupted = out.find("load_data_file exception: user interrupt\n");
        EXPECT_NE(interrupted, std::string::npos) << out;
        EXPECT_NE(out.find("Failed to update data files: ", interrupted), std::string::npos) << out;
        EXPECT_NE(out.find("mainError: user interrupt\nDone! (main finished)\n", interrupted), std::string::npos) << out;
        EXPECT_EQ(readFileBytes("cache/data/last_update"), "failed");
    }
    {
        // Without "cache/data" the update cannot stamp its attempt: a fatal
        // error before the server starts.
        std::filesystem::remove_all("cache");
        Proxy proxy;
        EXPECT_EQ(proxy.exitStatus(), 1);
        const std::string& out = proxy.output();
        EXPECT_EQ(out.rfind("Starting...\nUpdating data files... [Nothing]\nquorvex: ", 0), 0u) << out;
        EXPECT_EQ(out.find("mainError"), std::string::npos) << out;
        EXPECT_EQ(xdg.calls().size(), 1u);
    }
}

TEST(ProxyE2E, AGamePageWithAnImageAndAStylesheetInHeadlessChromium) {
    // The browser and its driver come from tools/install-deps.
    const std::string driver = std::string(QUORVEX_SOURCE_DIR) + "/tests/e2e/browser/load-page.mjs";
    ASSERT_TRUE(fileExists(std::string(QUORVEX_SOURCE_DIR) + "/tests/e2e/browser/node_modules/playwright-core/package.json"))
        << "playwright-core is missing: run tools/install-deps";

    TempWorkdir dir;
    XdgOpenRecorder xdg;
    gamePageRoad();

    // A PNG of 3 x 2 pixels: zero bytes from its ninth byte on.
    const std::string png(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x06"
        "\x00\x00\x00\x9d\x74\x66\x1a\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x86\x19\x90"
        "\x39\x00\x9b\x7e\x0b\xf5\x72\xb0\xb9\x3c\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        74);
    LoopbackServer game;
    game.handle([&png](const std::string& raw) {
        const std::string path = requestPath(raw);
        auto typed = [](const std::string& type, const std::string& body) {
            return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
        };
        if (std::string known = characterAnswer(path); !known.empty()) return known;
        // A standards-mode page: a stylesheet labelled text/html would be dropped.
        if (path == "/main.php")
            return typed("text/html; charset=UTF-8",
                         "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"/styles/main.css\"></head>"
                         "<body><img id=\"picture\" src=\"/images/main.png\"><p id=\"styled\">x</p></body></html>");
        if (path == "/styles/main.css") return typed("text/css", "#styled { color: rgb(1, 2, 3); }");
        if (path == "/images/main.png") return typed("image/png", png);
        return std::string(kNotFound);
    });
    const int port = pointProxyAt(game);

    Proxy proxy;
    ASSERT_TRUE(proxy.waitForLine("Starting...")) << proxy.output();
    ASSERT_TRUE(xdg.waitForCalls(1));
    Child browser({"node", driver, "http://127.0.0.1:" + std::to_string(port) + "/main.php", "PHPSESSID=e2e"});
    EXPECT_EQ(browser.exitStatus(std::chrono::seconds(100)), 0) << browser.output();
    EXPECT_NE(browser.output().find("{\"naturalWidth\":3,\"color\":\"rgb(1, 2, 3)\"}\n"), std::string::npos)
        << browser.output();

    // Each went through the proxy to the game, the page with the session's state.
    for (const char* path : {"/main.php", "/styles/main.css", "/images/main.png"}) {
        const auto requests = game.requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
            return r.rfind(std::string("GET ") + path + " ", 0) == 0;
        })) << path;
    }
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    EXPECT_TRUE(fileExists(dir.dataDir() + "state/char-Bob.state")) << proxy.output();
}

TEST(ProxyE2E, ABadServerBaseIsAnsweredWithTheErrorPage) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    writeFileBytes("scripts/process-page.lua", "return text");
    freshDataStamps();
    ::setenv("QUORVEX_SERVER", "not-a-uri", 1);
    ::setenv("QUORVEX_PORT", std::to_string(freePort()).c_str(), 1);

    Proxy proxy;
    ASSERT_TRUE(xdg.waitForCalls(1)) << proxy.output();
    const int port = std::stoi(xdg.calls()[0][0].substr(std::string("http://127.0.0.1:").size()));
    const std::string failure = "user error (the game server address \"not-a-uri\" is not an absolute URI)";
    for (const char* path : {"/main.php", "/newchatmessages.php"}) {
        const std::string page = browse(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(page.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << path << ": " << page;
        EXPECT_NE(page.find("\r\n\r\nquorvex could not answer this request: " + failure + "\n"), std::string::npos) << page;
    }
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    const std::string& out = proxy.output();
    EXPECT_NE(out.find("\nmseq Some: " + failure + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nmsw Some: " + failure + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("proxyError"), std::string::npos) << out;
}

TEST(ProxyE2E, StaleTemporaryFilesAreRemovedAtStartUp) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    writeFileBytes("scripts/process-page.lua", "return text");
    freshDataFiles();
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    ::setenv("QUORVEX_PORT", std::to_string(freePort()).c_str(), 1);
    const std::string state = dir.dataDir() + "state/";
    const auto now = std::filesystem::file_time_type::clock::now();
    const struct {
        std::string path;
        bool old;
    } files[] = {
        {state + "temp-fileKilled.tmp", true},
        {"cache/data/temp-fileKilld2.tmp", true},
        {state + "temp-fileFresh1.tmp", false},
        {"cache/data/temp-fileFresh2.tmp", false},
        {state + "char-Bob.state", true},
    };
    for (const auto& f : files) {
        writeFileBytes(f.path, "x");
        if (f.old) std::filesystem::last_write_time(f.path, now - std::chrono::minutes(5));
    }
    Proxy proxy;
    ASSERT_TRUE(xdg.waitForCalls(1)) << proxy.output();
    EXPECT_FALSE(fileExists(files[0].path));
    EXPECT_FALSE(fileExists(files[1].path));
    EXPECT_TRUE(fileExists(files[2].path));
    EXPECT_TRUE(fileExists(files[3].path));
    EXPECT_TRUE(fileExists(files[4].path));
}

namespace {

// The program's thread and descriptor counts once they have held for longer
// than an idle thread lives (a second): the threads left idle by the pages
// before are gone, so a later count above these is a thread or descriptor
// kept. False when they do not settle within 30 s.
bool settledCounts(Proxy& proxy, int& threads, int& descriptors) {
    threads = -1;
    descriptors = -1;
    auto since = std::chrono::steady_clock::now();
    return waitUntil([&] {
        proxy.drainOutput();
        const int t = threadCount(proxy.pid()), d = descriptorCount(proxy.pid());
        const auto now = std::chrono::steady_clock::now();
        if (t != threads || d != descriptors) {
            threads = t;
            descriptors = d;
            since = now;
        }
        return now - since > std::chrono::milliseconds(1500);
    }, std::chrono::seconds(30));
}

// Sends the requests as browseMany does and expects a 200 answer to each
// (reporting the first few others). The program prints a few lines per
// request; they are read meanwhile, so that its pipe never fills.
void expectAllAnswered(Proxy& proxy, int port, const std::vector<std::string>& requests, std::size_t concurrent,
                       std::chrono::seconds limit) {
    std::vector<std::string> answers;
    std::atomic<bool> done{false};
    std::thread client([&] {
        answers = browseMany(port, requests, concurrent, limit);
        done = true;
    });
    while (!done) {
        proxy.drainOutput();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    int failed = 0;
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i].rfind("HTTP/1.1 200", 0) != 0 && failed++ < 5) ADD_FAILURE() << "request " << i << ": " << answers[i];
    EXPECT_EQ(failed, 0);
}

}  // namespace

TEST(ProxyE2E, ManyConnectionsAtOnceAreAllAnsweredAndLeaveNothingBehind) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    repositoryScripts();
    freshDataStamps();
    LoopbackServer game;
    game.handle([](const std::string& raw) {
        const std::string path = requestPath(raw);
        if (path == "/api.php") return gameAnswer("{\"status\":{},\"inventory\":{}}");
        return gameAnswer("<page " + path + ">");
    });
    const int port = pointProxyAt(game);

    Proxy proxy;
    ASSERT_TRUE(xdg.waitForCalls(1)) << proxy.output();
    // Each on a connection of its own: chat requests through the chat script,
    // passed-through chat-class requests and, one in ten, a game page on the
    // main road (which asks the game three times per page).
    std::vector<std::string> requests;
    for (int i = 0; i < 2000; ++i) {
        const char* path = i % 10 == 1 ? "/main.php" : i % 2 ? "/favicon.ico" : "/newchatmessages.php";
        requests.push_back(std::string("GET ") + path + "?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // The baseline once both roads have run: the session's channels exist.
    for (const std::string& r : {requests[0], requests[1]}) ASSERT_EQ(browse(port, r).rfind("HTTP/1.1 200", 0), 0u);
    int threads = 0, descriptors = 0;
    ASSERT_TRUE(settledCounts(proxy, threads, descriptors));

    expectAllAnswered(proxy, port, requests, 200, std::chrono::seconds(120));
    // Idle threads end a second after their last job; the wait is for a busy
    // machine: a kept thread or descriptor never goes.
    EXPECT_TRUE(waitUntil([&] {
        proxy.drainOutput();
        return threadCount(proxy.pid()) <= threads && descriptorCount(proxy.pid()) <= descriptors;
    }, std::chrono::seconds(30))) << "threads " << threadCount(proxy.pid()) << " (baseline " << threads << "), descriptors "
                                 << descriptorCount(proxy.pid()) << " (baseline " << descriptors << ")";
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
}

namespace {

const char* const kWorkingDirectoryLogs[] = {"debug-log.txt", "timing-log.txt", "http-log.txt", "lua-log.txt",
                                             "files-downloaded.txt"};

// The bytes of the five working-directory logs together.
std::size_t workingDirectoryLogBytes() {
    std::size_t bytes = 0;
    for (const char* name : kWorkingDirectoryLogs)
        if (fileExists(name)) bytes += readFileBytes(name).size();
    return bytes;
}

// Expects the text in none of the five working-directory logs and none of
// the detailed logs.
void expectInNoLog(const TempWorkdir& dir, const std::string& text) {
    std::vector<std::string> logs(std::begin(kWorkingDirectoryLogs), std::end(kWorkingDirectoryLogs));
    for (const std::string& name : listDirectory(dir.dataDir() + "logs/detailed"))
        logs.push_back(dir.dataDir() + "logs/detailed/" + name);
    for (const std::string& log : logs) {
        const std::string bytes = fileExists(log) ? readFileBytes(log) : std::string();
        EXPECT_EQ(bytes.find(text), std::string::npos) << log;
    }
    EXPECT_TRUE(fileExists("debug-log.txt"));
}

// Waits until the logs have stopped growing (the writer and the status
// refresh behind a page are done); gives their size.
std::size_t settledLogBytes() {
    std::size_t last = workingDirectoryLogBytes();
    for (int quiet = 0, round = 0; quiet < 5 && round < 200; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = workingDirectoryLogBytes();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

// n short form fields "f0=v&f1=v&...".
std::string shortFields(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "&f" : "f") + std::to_string(i) + "=v";
    return out;
}

std::string postMain(const std::string& body) {
    return "POST /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of the raw request.
std::string bodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

}  // namespace

// Forms on the script road: up to 10,000 fields go to the game whole while
// each printed list in the logs is cut, so the logs grow by little; beyond
// that the request is refused, and the game never sees it.
TEST(ProxyE2E, FormFieldsAreRelayedWholeUpTo10000AndTheirLogLinesStayShort) {
    CharacterRoad road;
    Proxy& proxy = *road.proxy;
    const LoopbackServer& game = road.game;
    const int port = road.port;
    ASSERT_TRUE(road.listening()) << proxy.output();
    // The state is loaded and stored once before what is measured.
    ASSERT_EQ(browse(port, "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

    const auto mainPosts = [&] {
        std::vector<std::string> bodies;
        for (const std::string& r : game.requests())
            if (r.rfind("POST /main.php ", 0) == 0) bodies.push_back(bodyOf(r));
        return bodies;
    };
    const struct {
        std::size_t fields;
        bool relayed;
    } cases[] = {{9000, true}, {10000, true}, {200000, false}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.fields) + " fields";
        const std::string body = shortFields(c.fields);
        const std::size_t posts = mainPosts().size();
        const std::size_t logsBefore = settledLogBytes();
        const std::string answer = browse(port, postMain(body));
        proxy.drainOutput();
        const std::size_t grown = settledLogBytes() - logsBefore;
        if (c.relayed) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << what << ": " << answer.substr(0, 200);
            const std::vector<std::string> bodies = mainPosts();
            ASSERT_EQ(bodies.size(), posts + 1) << what;
            EXPECT_EQ(bodies.back(), body) << what;
            std::printf("the five logs grew by %zu bytes for a POST of %s\n", grown, what.c_str());
            EXPECT_LT(grown, std::size_t(100) << 10) << what;
        } else {
            const std::string failure = "too many form fields: " + std::to_string(c.fields) + " (at most 10000)";
            EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << what << ": " << answer.substr(0, 200);
            EXPECT_NE(answer.find("\r\n\r\nquorvex could not answer this request: " + failure + "\n"), std::string::npos) << what;
            EXPECT_TRUE(proxy.waitForLine("mseq Some: " + failure)) << proxy.output();
            EXPECT_EQ(mainPosts().size(), posts) << what;
        }
    }
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
}

// A post whose password values hold 4 KiB in all is relayed whole; one more
// byte and it is refused with the error page, nothing reaches the game, and
// no console line or log shows a byte of its passwords.
TEST(ProxyE2E, PasswordValuesPast4KiBAreRefusedAndNeverReachTheGame) {
    CharacterRoad road;
    Proxy& proxy = *road.proxy;
    const LoopbackServer& game = road.game;
    ASSERT_TRUE(road.listening()) << proxy.output();
    const auto mainPosts = [&] {
        std::size_t n = 0;
        for (const std::string& r : game.requests()) n += r.rfind("POST /main.php ", 0) == 0;
        return n;
    };
    // 64 values of 64 letters: 4 KiB; the refused post has one letter more.
    const auto passwords = [](std::size_t extra) {
        std::string body = "a=1";
        for (int i = 0; i < 64; ++i)
            body += "&password=" + std::string(63, char('a' + i % 26)) + char('A' + i % 26) + (i == 0 ? std::string(extra, 'Q') : "");
        return body;
    };
    const std::size_t before = mainPosts();
    const std::string served = browse(road.port, postMain(passwords(0)));
    EXPECT_EQ(served.rfind("HTTP/1.1 200", 0), 0u) << served.substr(0, 300);
    EXPECT_EQ(mainPosts(), before + 1);

    const std::string refused = browse(road.port, postMain(passwords(1)));
    const std::string failure = "too many password bytes: 4097 (at most 4096)";
    EXPECT_EQ(refused.rfind("HTTP/1.1 500", 0), 0u) << refused.substr(0, 300);
    EXPECT_NE(refused.find("\r\n\r\nquorvex could not answer this request: " + failure + "\n"), std::string::npos);
    EXPECT_TRUE(proxy.waitForLine("mseq Some: " + failure)) << proxy.output();
    EXPECT_EQ(mainPosts(), before + 1);
    settledLogBytes();
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    EXPECT_EQ(proxy.output().find(std::string(63, 'b') + "B"), std::string::npos) << proxy.output().substr(0, 2000);
    expectInNoLog(road.dir, std::string(63, 'b') + "B");
}

// The log viewer reads its log name from the raw query, so a password there
// is part of the name and of the file error that names the file: its value
// shows on no console line, in no log and on no answer page.
TEST(ProxyE2E, TheLogViewerAskedWithAQueryPasswordShowsItNowhere) {
    CharacterRoad road;
    Proxy& proxy = *road.proxy;
    const int port = road.port;
    ASSERT_TRUE(road.listening()) << proxy.output();

    const struct {
        const char* query;
        const char* shown;  // on the page
    } cases[] = {
        // The file of the log named "Bob-5&password=secret" is missing.
        {"which=Bob-5&password=secret", "Bob-5&password=********-detailed.txt"},
        // The name is decoded before it names the file.
        {"which=Bob-5&password=se%63ret", "Bob-5&password=********-detailed.txt"},
        // A name no file may have: refused with the name printed.
        {"which=Bob-5&password=secret/x", "\"Bob-5&password=********-detailed.txt.bz2\""},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases) {
        const std::string answer = browse(port, std::string("GET /custom-logs?") + c.query +
                                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << c.query << ": " << answer;
        EXPECT_NE(answer.find(c.shown), std::string::npos) << c.query << ": " << answer;
        EXPECT_EQ(answer.find("secret"), std::string::npos) << c.query << ": " << answer;
    }
    settledLogBytes();
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    EXPECT_NE(proxy.output().find("mseq Some: "), std::string::npos) << proxy.output();
    EXPECT_EQ(proxy.output().find("secret"), std::string::npos) << proxy.output();
    expectInNoLog(road.dir, "secret");
}

namespace {

// browse with the whole exchange bounded: every wait on the socket (connect,
// send, each read) is given what is left of `limit` as its time-out. An
// answer not whole by then comes back as "no whole answer within N ms: " and
// what came, which no check of an answer's start takes for one, so a proxy
// that stops answering fails the test instead of holding it.
std::string browseWithin(int port, const std::string& raw, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string late = "no whole answer within " + std::to_string(limit.count()) + " ms: ";
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // False once the limit has passed (a zero time-out would mean none).
    const auto boundNextWait = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const timeval tv{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
        return ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
               ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(in_port_t(port));
    if (!boundNextWait()) return late;
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return errno == EINPROGRESS ? late : "connect failed";
    if (!boundNextWait()) return late;
    ::send(s.fd(), raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
        if (!boundNextWait()) return late + out;
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? late + out : out;
        }
    }
}

}  // namespace

// One-letter and star passwords, which any web page can make the browser
// send: the failure page comes at once and reads as for any other password,
// and a printer's failure box keeps the script's own letters.
TEST(ProxyE2E, OneLetterAndStarPasswordsAreMaskedWhereTheyStand) {
    CharacterRoad road;
    Proxy& proxy = *road.proxy;
    ASSERT_TRUE(road.listening()) << proxy.output();
    // No session cookie: the request fails at once with its address quoted.
    const auto afterlife = [&](const std::string& query) {
        return browseWithin(road.port, "GET /afterlife.php?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                            std::chrono::seconds(20));
    };
    const std::string plain = afterlife("password=zzzzzzzz");
    ASSERT_EQ(plain.rfind("HTTP/1.1 500", 0), 0u) << plain;
    for (const char* query : {"password=e", "password=e&password=*", "password=e&password=*&password=*"})
        EXPECT_EQ(afterlife(query), plain) << query;

    writeFileBytes("scripts/printer.lua", "error('every letter here: ' .. params, 0)");
    const std::string form = "password=r";
    const std::string answer =
        browse(road.port, "POST /main.php?password=e HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_NE(answer.find("printer.lua error: error running code (scripts/printer.lua):\n"
                          "every letter here: [(&quot;password&quot;,&quot;********&quot;),"
                          "(&quot;password&quot;,&quot;********&quot;)]"),
              std::string::npos)
        << answer.substr(0, 2000);
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    EXPECT_NE(proxy.output().find("lua error: every letter here: [(\"password\",\"********\"),"
                                  "(\"password\",\"********\")]"),
              std::string::npos)
        << proxy.output();
}

// Scripts whose failure message quotes their params, on a request with a
// password in its query and in its form: the red boxes, the automation
// page's answer, the console and the logs show no password value.
TEST(ProxyE2E, AScriptFailureQuotingTheParamsShowsNoPassword) {
    CharacterRoad road;
    Proxy& proxy = *road.proxy;
    ASSERT_TRUE(road.listening()) << proxy.output();
    const char* const failing = "error('bad params: ' .. params, 0)";
    const std::string form = "password=SECRETF&a=1";
    const auto post = [&](const std::string& target) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
    };
    const struct {
        const char* script;
        const char* code;
        const char* target;
        const char* shown;  // on the answer page, with "********" after it; empty: the page is the game's
    } cases[] = {
        {"intercept.lua", failing, "/main.php?password=SECRETQ", "intercept.lua error: "},
        // Host functions that fail on the params: the script gets the text as
        // raised, their console lines are masked.
        {"intercept.lua",
         "local _, e = pcall(get_state, params, 'x') pcall(submit_page, 'GET', params)"
         " parse_table_string(params .. 'x') error(e, 0)",
         "/main.php?password=SECRETQ", "user error (cannot read stateset "},
        {"process-page.lua", failing, "/main.php?password=SECRETQ", "process-page.lua error: "},
        {"automate.lua", failing, "/main.php?password=SECRETQ", "automate.lua error: "},
        {"printer.lua", failing, "/main.php?password=SECRETQ", "printer.lua error: "},
        // Values that are not the one text asked for are shown as the failure.
        {"printer.lua", "return params, 1", "/main.php?password=SECRETQ", "Lua call error, return values = "},
        {"automate.lua", failing, "/custom-automate-page?pwd=f00d&password=SECRETQ", "Error: "},
        {"chat.lua", failing, "/newchatmessages.php?password=SECRETQ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + ": " + c.code);
        repositoryScripts();
        writeFileBytes(std::string("scripts/") + c.script, c.code);
        const std::string answer = browseWithin(road.port, post(c.target), std::chrono::seconds(20));
        proxy.drainOutput();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
        const std::size_t shown = answer.find(c.shown);
        EXPECT_NE(shown, std::string::npos) << answer;
        if (*c.shown) {
            EXPECT_NE(answer.find("********", shown), std::string::npos) << answer;
        }
        for (const char* secret : {"SECRETQ", "SECRETF"}) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
    }
    // Each script's failure reached the console, masked.
    for (const char* line : {"intercept.lua error: ", "Error processing page: ", "automate.lua error: ",
                             "lua error: bad params: ", "chat error: ", "lua error: user error (submit_page error: unknown url ",
                             "parse_table_string error: "})
        EXPECT_NE(proxy.output().find(line), std::string::npos) << line << "\n" << proxy.output();
    settledLogBytes();
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
    for (const char* secret : {"SECRETQ", "SECRETF"}) {
        EXPECT_EQ(proxy.output().find(secret), std::string::npos) << proxy.output();
        expectInNoLog(road.dir, secret);
    }
    // The game got both passwords: the masking is the proxy's own texts' only.
    const std::vector<std::string> sent = road.game.requests();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& r) {
        return r.find("SECRETQ") != std::string::npos && r.find("SECRETF") != std::string::npos;
    }));
}

TEST(ProxyE2E, PagesOfManyNewSessionsLeaveNoThreadsBehind) {
    CharacterRoad road;
    Proxy& proxy = *road.proxy;
    const int port = road.port;
    const auto page = [](int session) {
        return "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=s" + std::to_string(session) + "\r\n\r\n";
    };
    ASSERT_TRUE(road.listening()) << proxy.output();
    // The baseline once one session's page has gone the whole road.
    ASSERT_EQ(browse(port, page(0)).rfind("HTTP/1.1 200", 0), 0u) << proxy.output();
    int baseline = 0, descriptors = 0;
    ASSERT_TRUE(settledCounts(proxy, baseline, descriptors));

    // Every page comes with a session cookie of its own: a new server session
    // with its two channels each time.
    std::vector<std::string> requests;
    for (int i = 1; i <= 300; ++i) requests.push_back(page(i));
    expectAllAnswered(proxy, port, requests, 20, std::chrono::seconds(120));
    // The connection, background and channel threads end a second after
    // their last job: no session keeps one. The wait is for a busy machine;
    // a kept thread never ends.
    EXPECT_TRUE(waitUntil([&] {
        proxy.drainOutput();
        return threadCount(proxy.pid()) <= baseline;
    }, std::chrono::seconds(30))) << "threads " << threadCount(proxy.pid()) << " (baseline " << baseline << ")";
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0);
}

// The program under a file-size limit (ulimit -f) that its debug log has
// reached: each write past it fails and is reported, and the program goes on
// serving pages instead of being ended by SIGXFSZ.
TEST(ProxyE2E, ALogFileAtTheFileSizeLimitLeavesTheProxyServing) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    gamePageRoad();
    LoopbackServer game;
    serveCharacterMainPage(game);
    const int port = pointProxyAt(game);
    // A log 20 bytes short of the limit: no debug line (a 38-byte time field
    // first) fits in what is left.
    constexpr rlim_t kLimit = rlim_t(1) << 20;
    const std::string full = std::string(kLimit - 22, 'x') + "\r\n";
    writeFileBytes("debug-log.txt", full);

    // The limit is set here only while the program starts, which inherits it.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < kLimit) GTEST_SKIP() << "a lower file-size limit is set";
    std::unique_ptr<Proxy> started;
    {
        rlimit limited = saved;
        limited.rlim_cur = kLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const Myr::ScopeExit restore([&] { ::setrlimit(RLIMIT_FSIZE, &saved); });
        started = std::make_unique<Proxy>();
    }
    Proxy& proxy = *started;
    ASSERT_TRUE(xdg.waitForCalls(1)) << proxy.output();
    const std::string page = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=e2e\r\n\r\n";
    const std::string first = browse(port, page);
    EXPECT_NE(first.find("\r\n\r\n<main page>"), std::string::npos) << first << proxy.output();
    ASSERT_TRUE(proxy.waitForLine("log_debug_msg error:debug-log.txt: write: File too large")) << proxy.output();
    // After the failed writes, the next page is served as well.
    const std::string second = browse(port, page);
    EXPECT_NE(second.find("\r\n\r\n<main page>"), std::string::npos) << second << proxy.output();
    settledLogBytes();
    const std::string log = readFileBytes("debug-log.txt");
    EXPECT_TRUE(log == full) << log.size() << " bytes, ending " << log.substr(log.size() - std::min<std::size_t>(log.size(), 200));
    EXPECT_TRUE(fileExists("http-log.txt"));
    proxy.interrupt();
    EXPECT_EQ(proxy.exitStatus(), 0) << proxy.output();
}
