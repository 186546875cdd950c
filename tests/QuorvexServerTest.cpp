#include "QuorvexServer.hpp"

#include <sys/socket.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    EXPECT_EQ(c.connServerUri.toString(), "http://stored.test/");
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
    {
        // A server base that is no absolute URI fails before any hand-off.
        ::setenv("QUORVEX_SERVER", "not a uri", 1);
        BrowserPair b;
        b.send("GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_THROW(handleConnection(f.db, f.sessions, f.mainJobs, f.chatJobs, b.stream, f.log), UserError);
        EXPECT_TRUE(f.mainJobs.isEmpty());
    }
    EXPECT_TRUE(f.chatJobs.isEmpty());
}
