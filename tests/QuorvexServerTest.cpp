#include "QuorvexServer.hpp"
#include "Logging.hpp"
#include "Platform.hpp"
#include "Myr/Connection.hpp"
#include "State.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

HeaderList pairs(const Response& r) { return headerPairs(r.headers); }

}  // namespace

TEST(ResponseBuilders, StatusHeadersAndBody) {
    const Uri uri = *Uri::parseReference("/main.php");
    const HeaderList page = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

    Response html = htmlResponse("<p>", uri, {});
    EXPECT_EQ(html.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(html.reason, "");
    EXPECT_EQ(pairs(html), page);
    EXPECT_EQ(html.body, "<p>");

    // The game's own type in place of the HTML one; the given headers first.
    Response typed = typedResponse(std::string("\x89PNG\0", 5), uri, {{"X-A", "1"}}, "image/png");
    EXPECT_EQ(typed.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(pairs(typed), (HeaderList{{"X-A", "1"}, {"Content-Type", "image/png"}, page[1]}));
    EXPECT_EQ(typed.body, std::string("\x89PNG\0", 5));

    Response plain = plainResponse("x", uri, {});
    EXPECT_EQ(plain.code, (StatusCode{2, 0, 0}));
    EXPECT_TRUE(plain.headers.empty());

    Response redirect = redirectResponse("", uri, {{"Set-Cookie", "a=1"}, {"Location", "/main.php"}});
    EXPECT_EQ(redirect.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(redirect.reason, "");
    EXPECT_EQ(pairs(redirect), (HeaderList{{"Set-Cookie", "a=1"}, {"Location", "/main.php"}, page[0], page[1]}));

    // Given names are kept as written, never mapped onto known names, and
    // a given Content-Type stands before the added one.
    Response twice = htmlResponse("", uri, {{"content-type", "text/plain"}, {"Content-Type", "a"}});
    EXPECT_EQ(pairs(twice), (HeaderList{{"content-type", "text/plain"}, {"Content-Type", "a"}, page[0], page[1]}));
    EXPECT_EQ(twice.headers[1].name.kind, HeaderKind::Custom);
    EXPECT_EQ(twice.headers[2].name.kind, HeaderKind::ContentType);

    Response other = htmlResponse("<p>", *Uri::parseAbsolute("http://elsewhere.test/"), {});
    EXPECT_EQ(pairs(other), pairs(html));
    EXPECT_EQ(other.body, html.body);
}

// ---- session database and server choice -----------------------------------------------

namespace {

const std::string kCookie = "PHPSESSID=abc123; other=1";
const std::string kMain = "http://www.myr.test/";
const std::string kDev = "http://dev.myr.test/";

Lazy<Uri> address(const std::string& text) { return Lazy<Uri>::ready(*Uri::parseReference(text)); }

// Rows of the table, each (sessionid, serverurl, charactername); "-" for NULL.
std::vector<std::vector<std::string>> tableRows(const DatabasePtr& db) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : sqlQuery(db, "SELECT sessionid, serverurl, charactername FROM sessionmap ORDER BY sessionid;", {})) {
        std::vector<std::string> r;
        for (const auto& v : row) r.push_back(v.get().value_or("-"));
        out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(SessionDatabase, StoresOneRowPerSessionAndRefusesASecond) {
    TempWorkdir dir;
    DatabasePtr db = openSessionDatabase();
    EXPECT_TRUE(fileExists(dir.dataDir() + "state/sessionmap.sqlite3"));
    const std::string id = *hashedSessionId(kCookie);

    connStoreSession(db, id, *Uri::parseAbsolute("http://game.test:8080/"), "Varnel");
    EXPECT_THROW(connStoreSession(db, id, *Uri::parseAbsolute("http://other.test/"), "Someone"), SqliteError);
    EXPECT_EQ(tableRows(db), (std::vector<std::vector<std::string>>{{id, "http://game.test:8080/", "Varnel"}}));
    // The timestamp is the database's own UTC time of the insert.
    auto stamp = sqlQuery(db, "SELECT timestamp FROM sessionmap;", {});
    EXPECT_EQ(stamp.at(0).at(0).get()->size(), std::string("2026-01-01 00:00:00").size());

    // Reopening keeps the table and its rows.
    db = openSessionDatabase();
    EXPECT_EQ(sessionCharName(db, kCookie, address("/main.php"), std::nullopt), "Varnel");
    ::unsetenv("QUORVEX_SERVER");
    EXPECT_EQ(chooseServerUrl(db, kCookie, address("/main.php"), std::nullopt, "Varnel"), "http://game.test:8080/");
}

TEST(SessionDatabase, CharacterNameAndServerChoice) {
    TempWorkdir dir;
    DatabasePtr db = openSessionDatabase();
    const std::string id = *hashedSessionId(kCookie);
    const std::string nullId = *hashedSessionId(std::string("PHPSESSID=nullserver"));
    connStoreSession(db, id, *Uri::parseAbsolute("http://stored.test/"), "Stored");
    sqlExec(db, "INSERT INTO sessionmap VALUES(?, datetime('now'), NULL, ?);", {nullId, std::string("Tavisel3")});

    const FormPairs login7 = {{"loginname", "tAVISEL7"}, {"password", ""}};
    struct Case {
        const char* what;
        std::optional<std::string> serverVar;
        std::optional<std::string> cookie;
        std::string uri;
        OptionalForm form;
        std::optional<std::string> name;
        std::string server;
    };
    const Case cases[] = {
        {"stored session", {}, kCookie, "/main.php", {}, "Stored", "http://stored.test/"},
        {"login post ignores the stored server", {}, kCookie, "/login.php", login7, "tAVISEL7", kDev},
        {"login post without a cookie", {}, {}, "/login.php", login7, {}, kMain},
        {"cookie without a session id", {}, std::string("other=1"), "/login.php", login7, {}, kMain},
        {"login post without loginname", {}, kCookie, "/login.php", FormPairs{{"a", "b"}}, "Stored", kMain},
        {"login page without a form is no login post", {}, kCookie, "/login.php", {}, "Stored", "http://stored.test/"},
        {"NULL server counts as none", {}, std::string("PHPSESSID=nullserver"), "/main.php", {}, "Tavisel3", kDev},
        {"unknown session", {}, std::string("PHPSESSID=unknown"), "/main.php", {}, {}, kMain},
        {"QUORVEX_SERVER wins", "http://local.test:9/", kCookie, "/login.php", login7, "tAVISEL7",
         "http://local.test:9/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.serverVar) ::setenv("QUORVEX_SERVER", c.serverVar->c_str(), 1);
        else ::unsetenv("QUORVEX_SERVER");
        const auto name = sessionCharName(db, c.cookie, address(c.uri), c.form);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(chooseServerUrl(db, c.cookie, address(c.uri), c.form, name), c.server);
    }
}

TEST(SessionDatabase, NoSessionIdReadsNeitherDatabaseNorAddress) {
    // No database at all and an address that fails when read: without a
    // session id and with QUORVEX_SERVER set, neither is touched.
    ::setenv("QUORVEX_SERVER", "http://local.test/", 1);
    const DatabasePtr db;
    Lazy<Uri> bad([]() -> Uri { throw Failure("address read"); });
    EXPECT_EQ(sessionCharName(db, std::nullopt, bad, std::nullopt), std::nullopt);
    EXPECT_EQ(chooseServerUrl(db, std::nullopt, bad, std::nullopt, std::nullopt), "http://local.test/");
}

TEST(ServerChoice, DevelopmentCharacters) {
    for (const char* yes : {"Tavisel1", "tavisel10", "TAVISEL7"}) EXPECT_TRUE(isDevelopmentCharacter(yes)) << yes;
    for (const char* no : {"Tavisel0", "Tavisel11", "Tavisel07", "Tavisel", "Tavisel7 ", "xTavisel7"})
        EXPECT_FALSE(isDevelopmentCharacter(no)) << no;
}

TEST(RequestRecords, AddressChatClassAndUserAgent) {
    struct Case {
        const char* wire;
        const char* address;
        bool chat;
    };
    const Case cases[] = {
        {"//custom-logs", "/custom-logs", false},
        {"///custom-logs?x=1", "/custom-logs?x=1", false},
        {"/", "/", false},
        {"/newchatmessages.php?lasttime=5", "/newchatmessages.php?lasttime=5", true},
        {"/submitnewchat.php", "/submitnewchat.php", true},
        {"/favicon.ico", "/favicon.ico", true},
        {"/Favicon.ico", "/Favicon.ico", false},
        {"/x/favicon.ico", "/x/favicon.ico", false},
    };
    for (const Case& c : cases) {
        const Uri uri = requestAddress(*Uri::parseReference(c.wire)).get();
        EXPECT_EQ(uri.toString(), c.address);
        EXPECT_EQ(isChatRequest(uri), c.chat) << c.wire;
    }
    EXPECT_EQ(proxyUserAgent(std::nullopt), "quorvex/2.16b-sablecut (linux)");
    EXPECT_EQ(proxyUserAgent(std::string("Mozilla/5.0 (X11)")), "quorvex/2.16b-sablecut (linux) Mozilla/5.0 (X11)");
}

TEST(SessionMapTest, OneServerSessionPerKeyAlsoUnderRace) {
    SessionMap sessions;
    const SessionMap::Key key{std::string("id"), "http://a.test/"};
    std::vector<ServerSessionType> got(8);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = sessions.getOrCreate(key); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.mainConnChannel, got[0].mainConnChannel);
        EXPECT_EQ(g.serverSessionData, got[0].serverSessionData);
    }
    EXPECT_NE(got[0].mainConnChannel, got[0].chatConnChannel);
    EXPECT_EQ(got[0].mainConnChannel->serverUri(), "http://a.test/");
    EXPECT_FALSE(got[0].serverSessionData->statusCache.get().text);

    // Another server base or no session id: further sessions.
    EXPECT_NE(sessions.getOrCreate({std::string("id"), "http://b.test/"}).mainConnChannel, got[0].mainConnChannel);
    EXPECT_NE(sessions.getOrCreate({std::nullopt, "http://a.test/"}).mainConnChannel, got[0].mainConnChannel);
    EXPECT_EQ(sessions.size(), 3u);
}

// ---- the connection handler --------------------------------------------------------------

namespace {

// A connected pair: the handler reads the stream, the test plays the browser.
struct BrowserPair {
    SocketStream stream{Socket()};
    Socket browser;
    BrowserPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        stream = SocketStream(Socket(fds[0]), std::chrono::seconds(5));
        browser = Socket(fds[1]);
    }
    void send(const std::string& bytes) const { ASSERT_EQ(::send(browser.fd(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Everything until the handler's end closes the connection.
    std::string readAll() const {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(browser.fd(), buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
        return out;
    }
};

struct HandlerFixture {
    TempWorkdir dir;
    DatabasePtr db = openSessionDatabase();
    SessionMap sessions;
    JobCell mainJobs, chatJobs;
    LogChannelPtr log = std::make_shared<LogChannel>();
};

}  // namespace

TEST(HandleConnection, MainRequestIsTiedToItsSessionAndAnswered) {
    ::unsetenv("QUORVEX_SERVER");
    HandlerFixture f;
    const std::string id = *hashedSessionId(std::string("PHPSESSID=abc123"));
    connStoreSession(f.db, id, *Uri::parseAbsolute("http://stored.test/"), "Stored");

    BrowserPair b;
    b.send("POST //main.php?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=abc123\r\nUser-Agent: UA/1\r\n"
           "User-Agent: second\r\nContent-Length: 9\r\n\r\nx=1&y=%3D");
    std::thread t([&] { handleConnection(f.db, f.sessions, f.mainJobs, f.chatJobs, b.stream, f.log); });

    RequestJob job = f.mainJobs.take();
    EXPECT_EQ(job.requestUri.toString(), "/main.php?a=1");
    EXPECT_EQ(job.form, (OptionalForm{FormPairs{{"x", "1"}, {"y", "="}}}));
    const ConnectionType& c = job.context.connection;
    EXPECT_EQ(c.connCookie, "PHPSESSID=abc123");
    EXPECT_EQ(c.connUserAgent, "quorvex/2.16b-sablecut (linux) UA/1");
    EXPECT_EQ(c.connServerUri.get().toString(), "http://stored.test/");
    EXPECT_EQ(c.connCharName, "Stored");
    const ServerSessionType session = f.sessions.getOrCreate({id, "http://stored.test/"});
    EXPECT_EQ(c.connChannel, session.mainConnChannel);
    EXPECT_EQ(job.context.sessionData, session.serverSessionData);
    EXPECT_EQ(job.context.logChannel, f.log);
    EXPECT_EQ(f.sessions.size(), 1u);
    EXPECT_TRUE(f.chatJobs.isEmpty());

    // The stored operation records a login in the database.
    c.connStoreSession("otherid", *Uri::parseAbsolute("http://x.test/"), "Other");
    EXPECT_EQ(sessionCharName(f.db, std::string("PHPSESSID=abc123"), Lazy<Uri>::ready(job.requestUri), std::nullopt),
              "Stored");
    EXPECT_EQ(sqlQuery(f.db, "SELECT charactername FROM sessionmap WHERE sessionid = ?;", {std::string("otherid")})
                  .at(0).at(0).get(), "Other");

    job.reply->setValue(htmlResponse("<p>hi</p>", job.requestUri, {}));
    const std::string answer = b.readAll();
    t.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n<p>hi</p>"), std::string::npos) << answer;
}

TEST(HandleConnection, ChatRequestGoesToTheChatWorkerAndChannel) {
    ::setenv("QUORVEX_SERVER", "http://local.test:81/", 1);
    HandlerFixture f;
    BrowserPair b;
    // No cookie; a GET with a body still has form parameters.
    b.send("GET /newchatmessages.php?lasttime=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\na=b");
    std::thread t([&] { handleConnection(f.db, f.sessions, f.mainJobs, f.chatJobs, b.stream, f.log); });

    RequestJob job = f.chatJobs.take();
    EXPECT_EQ(job.requestUri.toString(), "/newchatmessages.php?lasttime=1");
    EXPECT_EQ(job.form, (OptionalForm{FormPairs{{"a", "b"}}}));
    EXPECT_EQ(job.context.connection.connCookie, std::nullopt);
    EXPECT_EQ(job.context.connection.connCharName, std::nullopt);
    EXPECT_EQ(job.context.connection.connUserAgent, "quorvex/2.16b-sablecut (linux)");
    EXPECT_EQ(job.context.connection.connChannel, f.sessions.getOrCreate({std::nullopt, "http://local.test:81/"}).chatConnChannel);
    EXPECT_TRUE(f.mainJobs.isEmpty());

    job.reply->setValue(plainResponse("chat", job.requestUri, {}));
    EXPECT_NE(b.readAll().find("\r\n\r\nchat"), std::string::npos);
    t.join();
}

TEST(HandleConnection, UnreadableRequestsAndBadServerBases) {
    ConsoleCapture console;
    HandlerFixture f;
    {
        // The browser leaves without a request: one "recverror " line, no job, nothing written.
        BrowserPair b;
        ::shutdown(b.browser.fd(), SHUT_WR);
        handleConnection(f.db, f.sessions, f.mainJobs, f.chatJobs, b.stream, f.log);
        EXPECT_EQ(console.out(), (std::vector<std::string>{"recverror ErrorClosed"}));
        b.stream.close();
        EXPECT_EQ(b.readAll(), "");
    }
    EXPECT_TRUE(f.mainJobs.isEmpty());
    EXPECT_TRUE(f.chatJobs.isEmpty());
}

// A request that cannot be read is one console line, and nothing is relayed:
// a cut body is never a request, and a request that the line quotes shows
// no value of its "password" parameters, no user part's password and at
// most 4 KiB of it.
TEST(HandleConnection, AFailedReadIsOneConsoleLineAndNothingIsRelayed) {
    ::setenv("QUORVEX_SERVER", "http://local.test:81/", 1);
    const std::string post = "POST /login.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string lengthCut = "recverror ErrorMisc \"request body ended after 3 bytes, before the length it announced\"";
    const std::string chunkCut = "recverror ErrorMisc \"request body ended before its last chunk\"";
    const std::string quoted = "recverror ErrorParse \"parseRequestHead Request command line parse failure: ";
    const std::string longLine = "GET /main.php?password=SECRETX&pad=" + std::string(60000, 'a') + "| HTTP/1.1\r\n";
    struct Case {
        const char* what;
        std::string raw;
        std::string line;  // the console line; empty: a cut quote of `cutFrom` bytes
        std::size_t cutFrom = 0;
    } cases[] = {
        {"fewer bytes than the Content-Length", post + "Content-Length: 100\r\n\r\nx=1", lengthCut},
        {"inside a chunk", post + "Transfer-Encoding: chunked\r\n\r\n9\r\nx=1", chunkCut},
        {"after a chunk's data", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nx=1", chunkCut},
        {"where a size line should be", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nx=1\r\n", chunkCut},
        {"a vertical bar", "GET /main.php?password=SECRETX| HTTP/1.1\r\nHost: x\r\n\r\n",
         quoted + "GET /main.php?password=******** HTTP/1.1\\r\\n\""},
        {"a bad escape before it", "GET /main.php?a=%zz&password=SECRETX&b=1 HTTP/1.1\r\n\r\n",
         quoted + "GET /main.php?a=%zz&password=********&b=1 HTTP/1.1\\r\\n\""},
        {"braces, its name escaped", "GET /x.php?q={}&pass%77ord=SECRETX HTTP/1.1\r\n\r\n",
         quoted + "GET /x.php?q={}&pass%77ord=******** HTTP/1.1\\r\\n\""},
        {"a control byte, two passwords", "GET /x.php?password=SECRETX&password=SECRETX\x01 HTTP/1.1\r\n\r\n",
         quoted + "GET /x.php?password=********&password=******** HTTP/1.1\\r\\n\""},
        {"a backtick and a quote", "GET /x.php?password=SECRETX`\" HTTP/1.1\r\n\r\n",
         quoted + "GET /x.php?password=******** HTTP/1.1\\r\\n\""},
        {"one word", "/x.php?password=SECRETX\r\n\r\n", quoted + "/x.php?password=********\\r\\n\""},
        {"a user part's password", "GET http://u:SECRETX@127.0.0.1/main.php| HTTP/1.1\r\n\r\n",
         quoted + "GET http://u:...@127.0.0.1/main.php| HTTP/1.1\\r\\n\""},
        {"a user part's password with an @, and a query's",
         "GET http://u:SECRETX@SECRETX@127.0.0.1/main.php?a=1&password=SECRETX| HTTP/1.1\r\n\r\n",
         quoted + "GET http://u:...@127.0.0.1/main.php?a=1&password=******** HTTP/1.1\\r\\n\""},
        {"an @ in the path", "GET http://127.0.0.1/u:keep@x| HTTP/1.1\r\n\r\n",
         quoted + "GET http://127.0.0.1/u:keep@x| HTTP/1.1\\r\\n\""},
        {"a line of 60 KB", longLine + "\r\n", "", longLine.size() - std::string("SECRETX").size() + 8},
        {"a long Content-Length", "POST /x.php HTTP/1.1\r\nContent-Length: " + std::string(50000, 'z') + "\r\n\r\n",
         "", 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        HandlerFixture f;
        BrowserPair b;
        b.send(c.raw);
        ::shutdown(b.browser.fd(), SHUT_WR);
        auto done = std::async(std::launch::async,
                               [&] { handleConnection(f.db, f.sessions, f.mainJobs, f.chatJobs, b.stream, f.log); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // The request became a job: answer it, so that the handler ends.
            ADD_FAILURE() << "the request was handed to the main worker";
            RequestJob job = f.mainJobs.take();
            job.reply->setValue(htmlResponse("", job.requestUri, {}));
            done.wait();
            continue;
        }
        const std::vector<std::string> lines = console.out();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        EXPECT_EQ(line.find("SECRETX"), std::string::npos) << line.substr(0, 200);
        if (!c.line.empty()) {
            EXPECT_EQ(line, c.line);
        } else {
            // The first 4 KiB of the quoted text, then the length of the whole.
            EXPECT_LE(line.size(), 4096u + 120u);
            EXPECT_NE(line.find(" ... (" + std::to_string(c.cutFrom) + " bytes)\""), std::string::npos)
                << line.substr(line.size() - 60);
        }
        EXPECT_TRUE(f.mainJobs.isEmpty());
        EXPECT_TRUE(f.chatJobs.isEmpty());
        EXPECT_EQ(f.sessions.size(), 0u);
        b.stream.close();
        EXPECT_EQ(b.readAll(), "");
    }
}

TEST(HandleConnection, ABadServerBaseFailsInTheWorkerAndTheBrowserGetsTheErrorPage) {
    ConsoleCapture console;
    HandlerFixture f;
    ::setenv("QUORVEX_SERVER", "not a uri", 1);
    // The worker's handler reads the base as every page retrieval does.
    auto jobs = std::make_shared<JobCell>();
    std::thread([jobs, log = f.log] {
        mainWorker(*jobs, [](const Uri& uri, const OptionalForm&, const RequestContext& c) {
            return htmlResponse(c.connection.connServerUri.get().toString(), uri, {});
        }, RefType::logOnly(log));
    }).detach();

    BrowserPair b;
    b.send("GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    handleConnection(f.db, f.sessions, *jobs, f.chatJobs, b.stream, f.log);
    const std::string answer = b.readAll();
    const std::string failure = "user error (the game server address \"not a uri\" is not an absolute URI)";
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nquorvex could not answer this request: " + failure + "\n"), std::string::npos) << answer;
    EXPECT_EQ(console.out(), (std::vector<std::string>{"mseq Some: " + failure}));
    EXPECT_EQ(f.sessions.size(), 1u);
}

namespace {

// n form fields "f0&f1&...".
std::string fieldText(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "&f" : "f") + std::to_string(i);
    return out;
}

}  // namespace

// The fields of the query and the body count together; beyond 10,000 the
// request is refused before they are decoded: the worker answers the error
// page with the count and the handler never runs.
TEST(HandleConnection, MoreThan10000FormFieldsAreRefusedAndNeverReachTheHandler) {
    ConsoleCapture console;
    HandlerFixture f;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    std::mutex m;
    std::vector<std::size_t> handled;  // the form sizes the handler saw
    auto jobs = std::make_shared<JobCell>();
    std::thread([jobs, log = f.log, &m, &handled] {
        mainWorker(*jobs, [&](const Uri& uri, const OptionalForm& form, const RequestContext&) {
            std::lock_guard<std::mutex> lock(m);
            handled.push_back(form ? form->size() : 0);
            return htmlResponse("ok", uri, {});
        }, RefType::logOnly(log));
    }).detach();

    const struct {
        std::size_t query, body;
        bool refused;
    } cases[] = {
        {0, 10000, false}, {4000, 6000, false}, {10000, 0, false},
        {4000, 6001, true}, {10001, 0, true}, {0, 200000, true},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.query) + " + " + std::to_string(c.body);
        console.clear();
        {
            std::lock_guard<std::mutex> lock(m);
            handled.clear();
        }
        const std::string body = fieldText(c.body);
        BrowserPair b;
        std::thread t([&] { handleConnection(f.db, f.sessions, *jobs, f.chatJobs, b.stream, f.log); });
        b.send("POST /main.php" + (c.query ? "?" + fieldText(c.query) : std::string()) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string answer = b.readAll();
        t.join();
        std::lock_guard<std::mutex> lock(m);
        if (c.refused) {
            const std::string failure = "too many form fields: " + std::to_string(c.query + c.body) + " (at most 10000)";
            EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << what;
            EXPECT_NE(answer.find("\r\n\r\nquorvex could not answer this request: " + failure + "\n"), std::string::npos) << what;
            EXPECT_EQ(console.out(), std::vector<std::string>{"mseq Some: " + failure}) << what;
            EXPECT_TRUE(handled.empty()) << what;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << what;
            EXPECT_EQ(handled, std::vector<std::size_t>{c.body}) << what;
            EXPECT_TRUE(console.out().empty()) << what;
        }
    }
}

// The password values of the query and the form count together (decoded);
// beyond 4 KiB the request is refused as one with too many fields is, and
// its passwords show nowhere.
TEST(HandleConnection, MoreThan4KiBOfPasswordValuesAreRefusedAndNeverReachTheHandler) {
    ConsoleCapture console;
    HandlerFixture f;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    std::mutex m;
    std::vector<std::string> handled;  // the forms the handler saw, printed
    auto jobs = std::make_shared<JobCell>();
    std::thread([jobs, log = f.log, &m, &handled] {
        mainWorker(*jobs, [&](const Uri& uri, const OptionalForm& form, const RequestContext&) {
            std::lock_guard<std::mutex> lock(m);
            handled.push_back(printValue(form));
            return htmlResponse("ok", uri, {});
        }, RefType::logOnly(log));
    }).detach();

    const std::string q = std::string(2000, 'q'), b = std::string(2096, 'b');
    const struct {
        std::string query, body;
        std::size_t bytes;  // 0: served
    } cases[] = {
        {"password=" + q, "password=" + b, 0},
        {"password=" + q + "&password=%71", "password=" + b, 4097},
        {"", "a=1&password=" + b + "&password=" + q + "x", 4097},
        {"password=" + std::string(5000, 'q'), "", 5000},
        {"x=" + std::string(5000, 'q'), "password=" + b, 0},
    };
    for (const auto& c : cases) {
        console.clear();
        {
            std::lock_guard<std::mutex> lock(m);
            handled.clear();
        }
        BrowserPair browser;
        std::thread t([&] { handleConnection(f.db, f.sessions, *jobs, f.chatJobs, browser.stream, f.log); });
        browser.send("POST /main.php" + (c.query.empty() ? std::string() : "?" + c.query) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                     c.body);
        const std::string answer = browser.readAll();
        t.join();
        std::lock_guard<std::mutex> lock(m);
        if (c.bytes) {
            const std::string failure = "too many password bytes: " + std::to_string(c.bytes) + " (at most 4096)";
            EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << c.bytes;
            EXPECT_NE(answer.find("\r\n\r\nquorvex could not answer this request: " + failure + "\n"),
                      std::string::npos) << c.bytes;
            EXPECT_EQ(console.out(), std::vector<std::string>{"mseq Some: " + failure}) << c.bytes;
            EXPECT_TRUE(handled.empty()) << c.bytes;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
            ASSERT_EQ(handled.size(), 1u);
            EXPECT_NE(handled[0].find(b), std::string::npos);
        }
    }
}

// A failure whose text cannot be masked or shown for lack of memory still
// answers its job with the plain error page, and the worker serves the next.
TEST(Workers, AFailureThatCannotBeShownStillAnswersItsJob) {
    if (const char* why = addressSpaceLimitUnusable()) GTEST_SKIP() << why;
    const ChildOutcome child = runInChild([] {
        auto log = std::make_shared<LogChannel>();
        auto jobs = std::make_shared<JobCell>();
        const std::size_t huge = std::size_t(96) << 20;
        const std::exception_ptr big = std::make_exception_ptr(Myr::Failure(std::string(huge, 'x')));
        std::thread([jobs, log, big] {
            mainWorker(*jobs, [big](const Uri& uri, const OptionalForm&, const RequestContext&) -> Response {
                if (uri.path == "/big") std::rethrow_exception(big);
                return htmlResponse("next", uri, {});
            }, RefType::logOnly(log));
        }).detach();
        const auto ask = [&](const char* path) {
            auto reply = Myr::newReplySlot<Response>();
            const Uri uri = *Uri::parseReference(std::string(path) + "?password=secret");
            jobs->put(RequestJob{uri, std::nullopt, RequestContext{}, reply, {}});
            return reply->get();
        };
        std::string out;
        {
            // Room for the failure itself, not for its masked copy and page.
            AddressSpaceLimit limit(huge + (std::size_t(48) << 20));
            const Response failed = ask("/big");
            out = std::to_string(failed.code[0]) + " " + failed.body;
        }
        out += "|" + ask("/next").body;
        return out;
    });
    EXPECT_EQ(child.ending, "exit 0") << child.text;
    EXPECT_EQ(child.text, "5 quorvex could not answer this request: the failure could not be shown\n|next");
}

// ---- workers ------------------------------------------------------------------------------

namespace {

RequestJob jobFor(const std::string& uri, OptionalForm form = std::nullopt) {
    return RequestJob{*Uri::parseReference(uri), std::move(form), RequestContext{}, newReplySlot<Response>()};
}

}  // namespace

TEST(Workers, MainWorkerLogsEachJobAndAlwaysAnswers) {
    TempWorkdir dir;
    ConsoleCapture console;
    auto log = std::make_shared<LogChannel>();
    auto jobs = std::make_shared<JobCell>();
    RequestHandler handler = [](const Uri& uri, const OptionalForm&, const RequestContext&) -> Response {
        if (uri.path == "/fail") throw UserError("boom");
        if (uri.path == "/long") throw UserError(std::string(100000, 'b'));
        return htmlResponse("page " + uri.toString(), uri, {});
    };
    std::thread([jobs, handler, log] { mainWorker(*jobs, handler, RefType::logOnly(log)); }).detach();

    RequestJob failing = jobFor("/fail");
    jobs->put(failing);
    const Response& failed = failing.reply->get();
    EXPECT_EQ(failed.code, (StatusCode{5, 0, 0}));
    EXPECT_NE(failed.body.find("user error (boom)"), std::string::npos);
    EXPECT_EQ(console.out(), (std::vector<std::string>{"mseq Some: user error (boom)"}));
    // A long failure is quoted at 4 KiB on the console; the page keeps it whole.
    console.clear();
    RequestJob longFailure = jobFor("/long");
    jobs->put(longFailure);
    const std::string longText = "user error (" + std::string(100000, 'b') + ")";
    EXPECT_NE(longFailure.reply->get().body.find(longText), std::string::npos);
    EXPECT_EQ(console.out(), (std::vector<std::string>{"mseq Some: " + longText.substr(0, 4096) + " ... (100013 bytes)"}));
    drainLogChannel(*log);
    const std::size_t before = debugMessages().size();

    RequestJob ok = jobFor("/main.php", FormPairs{{"password", "secret"}, {"a", "1"}});
    jobs->put(ok);
    EXPECT_EQ(ok.reply->get().body, "page /main.php");
    // The interval entry was queued before the reply slot was filled.
    drainLogChannel(*log);
    std::vector<std::string> lines = debugMessages();
    lines.erase(lines.begin(), lines.begin() + long(before));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "retrieve file: \"proxy:/main.php\"");
    EXPECT_EQ(lines[1], "logtime url: /main.php");
    EXPECT_EQ(lines[2].rfind("logtime interval: ** total to create response: /main.php [", 0), 0u) << lines[2];
    const std::string downloads = readFileBytes("files-downloaded.txt");
    EXPECT_NE(downloads.find("\"proxy:/main.php\"  Just [(\"password\",\"********\"),(\"a\",\"1\")]"), std::string::npos)
        << downloads;
    EXPECT_EQ(downloads.find("secret"), std::string::npos);
    EXPECT_EQ(console.out().size(), 1u);
}

// A failure text that carries the request's password (a file named after
// its query) reaches neither the console nor the page, on either worker.
TEST(Workers, AFailureTextNeverShowsTheRequestsPassword) {
    TempWorkdir dir;
    ConsoleCapture console;
    RequestHandler handler = [](const Uri& uri, const OptionalForm&, const RequestContext&) -> Response {
        throw IoError("/d/" + uri.query.substr(7) + "-detailed.txt: openFile: No such file or directory");
    };
    auto mainJobs = std::make_shared<JobCell>(), chatJobs = std::make_shared<JobCell>();
    auto log = std::make_shared<LogChannel>();
    std::thread([mainJobs, handler, log] { mainWorker(*mainJobs, handler, RefType::logOnly(log)); }).detach();
    std::thread([chatJobs, handler] { chatWorker(*chatJobs, handler); }).detach();

    const struct {
        std::shared_ptr<JobCell> jobs;
        const char* prefix;
        OptionalForm form;
    } cases[] = {
        {mainJobs, "mseq Some: ", std::nullopt},
        {chatJobs, "msw Some: ", FormPairs{{"password", "other"}}},
    };
    for (const auto& c : cases) {
        console.clear();
        RequestJob job = jobFor("/custom-logs?which=Bob-5&password=secret", c.form);
        c.jobs->put(job);
        const Response& answer = job.reply->get();
        const std::string shown = "/d/Bob-5&password=********-detailed.txt: openFile: No such file or directory";
        EXPECT_EQ(answer.body, "quorvex could not answer this request: " + shown + "\n") << c.prefix;
        EXPECT_EQ(console.out(), std::vector<std::string>{c.prefix + shown});
    }
}

TEST(Workers, ChatWorkerAnswersAFailedJobWithTheErrorPage) {
    ConsoleCapture console;
    auto jobs = std::make_shared<JobCell>();
    RequestHandler handler = [](const Uri& uri, const OptionalForm&, const RequestContext&) -> Response {
        if (uri.path == "/fail") throw std::runtime_error("gone");
        return plainResponse("chat", uri, {});
    };
    std::thread([jobs, handler] { chatWorker(*jobs, handler); }).detach();
    RequestJob failing = jobFor("/fail"), ok = jobFor("/newchatmessages.php");
    jobs->put(failing);
    jobs->put(ok);
    EXPECT_EQ(failing.reply->get().code, (StatusCode{5, 0, 0}));
    EXPECT_EQ(ok.reply->get().body, "chat");
    EXPECT_EQ(console.out(), (std::vector<std::string>{"msw Some: gone"}));
}

// ---- chat handler ----------------------------------------------------------------------------

namespace {

std::string okAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

RequestContext chatContext(const LoopbackServer& game) {
    ConnectionType c;
    c.connCookie = "PHPSESSID=abc123";
    c.connUserAgent = proxyUserAgent(std::nullopt);
    c.connServerUri = *Uri::parseAbsolute(game.base() + "/");
    c.connChannel = newConnChannel(game.base() + "/");
    return RequestContext{c, std::make_shared<SessionDataType>(), std::make_shared<LogChannel>()};
}

}  // namespace

TEST(ChatHandler, NewMessagesGoThroughTheChatScript) {
    TempWorkdir dir;
    ConsoleCapture console;
    LoopbackServer game;
    game.answer(okAnswer("<msgs>"));
    writeFileBytes("scripts/chat.lua", "return 'chat:' .. text .. '|' .. params .. '|' .. path .. '|' .. requestquery");
    const RequestContext context = chatContext(game);

    Response r = chatHandler(*Uri::parseReference("/newchatmessages.php?lasttime=5"), std::nullopt, context);
    EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, "chat:<msgs>|[(\"lasttime\",\"5\"),(\"lasttime\",\"5\")]|/newchatmessages.php|?lasttime=5");
    ASSERT_EQ(game.requests().size(), 1u);
    EXPECT_EQ(game.requests()[0].rfind("GET /newchatmessages.php?lasttime=5 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(game.requests()[0].find("Cookie: PHPSESSID=abc123\r\n"), std::string::npos);
    EXPECT_TRUE(console.lines().empty());
}

TEST(ChatHandler, OtherChatPathsPassThroughAndScriptFailuresKeepTheText) {
    TempWorkdir dir;
    ConsoleCapture console;
    LoopbackServer game;
    game.answer(okAnswer("game answer"));
    writeFileBytes("scripts/chat.lua", "error('chat broke')");
    const RequestContext context = chatContext(game);

    // A chat post is relayed as a POST; the chat script does not run.
    Response posted = chatHandler(*Uri::parseReference("/submitnewchat.php"), FormPairs{{"graf", "hi there"}}, context);
    EXPECT_EQ(posted.body, "game answer");
    EXPECT_TRUE(posted.headers.empty());
    EXPECT_EQ(game.requests().at(0).rfind("POST /submitnewchat.php HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(game.requests().at(0).find("\r\n\r\ngraf=hi+there"), std::string::npos);
    EXPECT_EQ(chatHandler(*Uri::parseReference("/favicon.ico"), std::nullopt, context).body, "game answer");
    EXPECT_TRUE(console.lines().empty());

    // A failing script: the message, a line break and the traceback.
    Response failed = chatHandler(*Uri::parseReference("/newchatmessages.php"), std::nullopt, context);
    EXPECT_EQ(failed.body, "game answer");
    std::string printed;
    for (const auto& l : console.out()) printed += l + "\n";
    const std::size_t at = printed.find("\nchat error: ");
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_NE(printed.find("chat broke\n", at), std::string::npos) << printed;
    EXPECT_NE(printed.find("stack traceback:", at), std::string::npos) << printed;

    // A result that is not one string: the runner's message and an empty traceback.
    console.clear();
    writeFileBytes("scripts/chat.lua", "return 1, 2");
    EXPECT_EQ(chatHandler(*Uri::parseReference("/newchatmessages.php"), std::nullopt, context).body, "game answer");
    // (the runner prints nothing of its own for a wrong result)
    ASSERT_EQ(console.out().size(), 1u);
    EXPECT_EQ(console.out()[0].rfind("chat error: Lua chat call error, return values = ", 0), 0u) << console.out()[0];
}

// ---- the server ------------------------------------------------------------------------------

namespace {

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The port of the address the browser was opened on.
int openedPort(const XdgOpenRecorder& xdg) {
    const std::string address = xdg.calls().at(0).at(0);
    return std::stoi(address.substr(std::string("http://127.0.0.1:").size()));
}

}  // namespace

TEST(ProxyServer, ServesMainAndChatRequestsUntilInterrupted) {
    TempWorkdir dir;
    ConsoleCapture console;
    XdgOpenRecorder xdg;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RequestHandler mainHandler = [released](const Uri& uri, const OptionalForm&, const RequestContext& c) {
        if (uri.path == "/slow") released.wait();
        if (uri.path == "/fail") throw UserError("no page");
        return htmlResponse("main " + uri.toString() + " via " + c.connection.connServerUri.get().toString(), uri, {});
    };
    RequestHandler chatHandler = [](const Uri& uri, const OptionalForm&, const RequestContext&) {
        return plainResponse("chat " + uri.path, uri, {});
    };

    std::exception_ptr ended;
    std::thread server([&] {
        try {
            runproxyserver(mainHandler, chatHandler, Deferred<int>(0));
        } catch (...) {
            ended = std::current_exception();
        }
    });
    ASSERT_TRUE(xdg.waitForCalls(1));
    const int port = openedPort(xdg);
    EXPECT_NE(port, 0);
    EXPECT_EQ(xdg.calls()[0], (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"}));

    EXPECT_NE(browse(port, get("/main.php")).find("\r\n\r\nmain /main.php via http://127.0.0.1:9/"), std::string::npos);
    const std::string failed = browse(port, get("/fail"));
    EXPECT_EQ(failed.rfind("HTTP/1.1 500", 0), 0u) << failed;
    EXPECT_NE(failed.find("user error (no page)"), std::string::npos);

    // While a slow main request is processed, a chat request is answered.
    std::string slow;
    std::thread slowBrowser([&] { slow = browse(port, get("/slow")); });
    EXPECT_NE(browse(port, get("/newchatmessages.php?x=1")).find("\r\n\r\nchat /newchatmessages.php"), std::string::npos);
    release.set_value();
    slowBrowser.join();
    EXPECT_NE(slow.find("\r\n\r\nmain /slow"), std::string::npos);

    // A request that cannot be read ends its connection only.
    EXPECT_EQ(browse(port, "GET /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"), "");

    postInterrupt();
    server.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(failureText(ended), "user interrupt");
    EXPECT_TRUE(fileExists(dir.dataDir() + "state/sessionmap.sqlite3"));
    // The log writer goes on after the server's end, into whatever directory
    // is current then. The last line the server queued (the slow request's
    // total) is waited for: the server's lines are all written before they
    // are read, and none is left to land in a later test's directory.
    EXPECT_TRUE(waitUntil([] {
        return fileExists("timing-log.txt") &&
               readFileBytes("timing-log.txt").find("] ** total to create response: /slow") != std::string::npos;
    }, std::chrono::seconds(30))) << (fileExists("timing-log.txt") ? readFileBytes("timing-log.txt") : "no timing log");
    const auto lines = console.out();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mseq Some: user error (no page)"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("recverror ", 0) == 0; }), 1);
    EXPECT_EQ(debugMessages().at(0), "runproxyserver");
}

TEST(ProxyServer, ABindFailureStartsNothing) {
    TempWorkdir dir;
    XdgOpenRecorder xdg;
    const Socket taken = openListeningSocket(Deferred<int>(0));
    const int port = listeningPort(taken);
    try {
        runproxyserver(nullptr, nullptr, Deferred<int>(port));
        FAIL() << "runproxyserver returned";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "bind: Address already in use");
    }
    // A port text that is no number fails at the same step.
    EXPECT_THROW(runproxyserver(nullptr, nullptr, Deferred<int>::failedWith(UserError("bad port"))), UserError);
    EXPECT_TRUE(xdg.calls().empty());
    EXPECT_FALSE(fileExists(dir.dataDir() + "state/sessionmap.sqlite3"));
}

// ---- the server under resource limits ----------------------------------------------------

namespace {

// runproxyserver on a thread of its own with a port of its own; the
// destructor interrupts it and waits for its end.
class RunningServer {
public:
    RunningServer(RequestHandler mainHandler, ServerLimits limits = {}) {
        thread_ = std::thread([this, mainHandler, limits] {
            try {
                runproxyserver(mainHandler, [](const Uri& uri, const OptionalForm&, const RequestContext&) {
                    return plainResponse("chat", uri, {});
                }, Deferred<int>(0), limits);
            } catch (...) {
                ended_ = std::current_exception();
            }
        });
        if (!xdg_.waitForCalls(1)) throw std::runtime_error("the server did not start");
        port_ = openedPort(xdg_);
    }
    ~RunningServer() {
        if (!ended_) postInterrupt();
        thread_.join();
    }
    int port() const { return port_; }
    // Waits for the server's end; its failure text.
    std::string endText() {
        thread_.join();
        thread_ = std::thread([] {});
        return ended_ ? failureText(ended_) : "(running)";
    }

private:
    XdgOpenRecorder xdg_;
    std::thread thread_;
    std::exception_ptr ended_;
    int port_ = 0;
};

RequestHandler answering() {
    return [](const Uri& uri, const OptionalForm&, const RequestContext&) { return htmlResponse("page", uri, {}); };
}

bool answered(const std::string& raw) { return raw.rfind("HTTP/1.1 200", 0) == 0 && raw.find("\r\n\r\npage") != std::string::npos; }

std::vector<std::string> linesStarting(const std::vector<std::string>& lines, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(start, 0) == 0) out.push_back(l);
    return out;
}

// The ids of this process's threads, as /proc shows them.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ids.insert(it->path().filename().string());
    return ids;
}

// threadIds, taken before a server starts. A thread is started and ended
// first: a sanitizer's helper thread, which comes with the first thread a
// process starts, is then among them. The ids are taken again, a little
// apart, until two reads in a row agree (the idle threads of an earlier
// server end meanwhile), so that no thread already there counts as new; the
// test fails when they never do.
std::set<std::string> threadIdsBeforeServer() {
    std::thread([] {}).join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::set<std::string> ids = threadIds();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        std::set<std::string> again = threadIds();
        if (again == ids) return ids;
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "the threads of this process never stayed the same for 15 ms within 30 s; last read "
                          << again.size() << " threads, the one before " << ids.size();
            return again;
        }
        ids = std::move(again);
    }
}

// The threads running now that were not there when `earlier` was taken: the
// idle connection threads of an earlier server, which end within a second,
// do not count.
int threadsSince(const std::set<std::string>& earlier) {
    int n = 0;
    for (const std::string& id : threadIds()) n += earlier.count(id) == 0 ? 1 : 0;
    return n;
}

// The threads of a running server before any connection: the accept loop,
// the log writer and the two workers (the reaper of the browser start ends
// with the start).
constexpr int kServerThreads = 4;

// Waits until the server started after `earlier` runs its own threads and no
// others: it opens its session database once it has started its workers, and
// the reaper ends with the browser start. Whether it came to that.
bool onlyServerThreads(const TempWorkdir& dir, const std::set<std::string>& earlier) {
    return waitUntil([&] {
        return fileExists(dir.dataDir() + "state/sessionmap.sqlite3") && threadsSince(earlier) == kServerThreads;
    }, std::chrono::seconds(30));
}

// Three accepts failing with `error` in a row, then the pending connection is
// taken: it and the next one are answered, and the console shows one line
// for the three (at most one a second), the error's text and `lineEnd`.
void expectAcceptFailuresPass(int error, const std::string& lineEnd) {
    SCOPED_TRACE(std::strerror(error));
    ConsoleCapture console;
    RunningServer server(answering());
    injectAcceptFailures(3, error);
    EXPECT_TRUE(answered(browse(server.port(), get("/main.php"))));
    EXPECT_TRUE(answered(browse(server.port(), get("/main.php"))));
    EXPECT_EQ(linesStarting(console.out(), "accept: "),
              std::vector<std::string>{std::string("accept: ") + std::strerror(error) + lineEnd});
}

}  // namespace

TEST(ProxyServer, AcceptFailuresForLackOfResourcesPassAndOthersEndTheServer) {
    TempWorkdir dir;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    for (const int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR})
        expectAcceptFailuresPass(error, "; accepting again shortly");
    RunningServer server(answering());
    injectAcceptFailures(1, EPERM);
    browse(server.port(), get("/main.php"));
    EXPECT_EQ(server.endText(), "accept: Operation not permitted");
}

TEST(ProxyServer, APendingNetworkErrorFromAcceptLosesThatConnectionOnly) {
    TempWorkdir dir;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    for (const int error : {EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH})
        expectAcceptFailuresPass(error, "; that connection is lost");
}

TEST(ProxyServer, AConnectionWhoseThreadCannotStartIsClosedAndItsPlaceFreed) {
    TempWorkdir dir;
    ConsoleCapture console;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    // One place only: a place kept by the failed connection would stall the next.
    RunningServer server(answering(), ServerLimits{1});
    injectThreadStartFailures(1);
    const auto answers = browseMany(server.port(), {get("/lost"), get("/main.php")}, 1, std::chrono::seconds(30));
    EXPECT_EQ(answers[0], "");
    EXPECT_TRUE(answered(answers[1])) << answers[1];
    EXPECT_EQ(linesStarting(console.out(), "connection thread: "),
              std::vector<std::string>{"connection thread: Resource temporarily unavailable; connection closed"});
}

TEST(ProxyServer, ConnectionsBeyondTheCapWaitInTheBacklogAndAreAllAnswered) {
    TempWorkdir dir;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    constexpr std::size_t kCap = 8;
    const std::set<std::string> earlier = threadIdsBeforeServer();
    std::atomic<int> most{0};
    RunningServer server([&most, &earlier](const Uri& uri, const OptionalForm&, const RequestContext&) {
        // Connections queue on the main worker, each on its own thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        most = std::max(most.load(), threadsSince(earlier));
        return htmlResponse("page", uri, {});
    }, ServerLimits{kCap});
    ASSERT_TRUE(onlyServerThreads(dir, earlier)) << threadsSince(earlier);
    const std::vector<std::string> requests(kCap + 50, get("/main.php"));
    const auto answers = browseMany(server.port(), requests, requests.size(), std::chrono::seconds(60));
    for (const auto& a : answers) EXPECT_TRUE(answered(a)) << a;
    // The server's own threads, the capped connection threads, and a few
    // that have given their place back and are ending. Without the cap all 58
    // connection threads would be there at once; with fewer places, or one
    // connection served at a time, fewer than the cap.
    EXPECT_LE(most.load(), kServerThreads + int(kCap) + 3);
    EXPECT_GE(most.load(), kServerThreads + int(kCap));
}

TEST(ProxyServer, EveryPlaceServesAtOnceAndConnectionThreadsAreReused) {
    TempWorkdir dir;
    ::setenv("QUORVEX_SERVER", "http://127.0.0.1:9/", 1);
    constexpr std::size_t kCap = 8;
    const std::set<std::string> earlier = threadIdsBeforeServer();
    RunningServer server(answering(), ServerLimits{kCap});
    ASSERT_TRUE(onlyServerThreads(dir, earlier)) << threadsSince(earlier);
    // The server's own threads and a thread for each place; the handler uses
    // no channel, so no channel worker starts.
    const int ceiling = kServerThreads + int(kCap);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Every place taken by a connection whose request is half sent: each
        // has a thread of its own waiting in the receive (after the first
        // round, one that served a connection before).
        std::vector<Socket> held;
        for (std::size_t i = 0; i < kCap; ++i) {
            Socket fd(::socket(AF_INET, SOCK_STREAM, 0));
            // Short of the server's receive time-out, long for one answer.
            const timeval answerWait{5, 0};
            ASSERT_EQ(::setsockopt(fd.fd(), SOL_SOCKET, SO_RCVTIMEO, &answerWait, sizeof answerWait), 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::send(fd.fd(), "GET /main.php HTTP/1.1\r\n", 24, 0), 24);
            held.push_back(std::move(fd));
        }
        EXPECT_TRUE(waitUntil([&] { return threadsSince(earlier) >= ceiling; }, std::chrono::seconds(30)))
            << threadsSince(earlier);
        // Finished last first: a server serving the held connections one at
        // a time would still wait in the first one's receive, and the last
        // one's answer would not come.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            ASSERT_EQ(::send(it->fd(), "Host: 127.0.0.1\r\n\r\n", 19, 0), 19);
            std::string raw;
            char buf[4096];
            for (ssize_t n; (n = ::recv(it->fd(), buf, sizeof buf, 0)) > 0;) raw.append(buf, std::size_t(n));
            it->reset();
            ASSERT_TRUE(answered(raw)) << "connection " << held.rend() - it << ": " << raw;
        }
        // More connections than places: the threads that served the held
        // ones serve these, never more of them than places.
        const auto answers = browseMany(server.port(), std::vector<std::string>(kCap + 20, get("/main.php")),
                                        kCap + 20, std::chrono::seconds(60));
        for (const auto& a : answers) EXPECT_TRUE(answered(a)) << a;
        EXPECT_LE(threadsSince(earlier), ceiling);
    }
}
