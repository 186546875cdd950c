#include "Myr/Http.hpp"

#include <gtest/gtest.h>

#include "Myr/Mask.hpp"
#include "Myr/Util.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

// Each line in headers must bring its own CRLF, because Content-Length is appended directly after
// it. The length is taken from the body, so an empty body still gets "Content-Length: 0".
std::string answer(const std::string& status, const std::string& headers, const std::string& body = "") {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value of a header line of a raw request, or "-" when it has none.
std::string headerOf(const std::string& raw, const std::string& name) {
    // The leading CRLF ties the match to the start of a line, so asking for "Cookie" cannot hit
    // the tail of a longer header name. The match is case-sensitive.
    std::size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "-";
    // Skips the name plus four characters: the CRLF before it and the ": " after it.
    at += name.size() + 4;
    return raw.substr(at, raw.find("\r\n", at) - at);
}

std::string requestLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// A null channel selects the direct route. The cookie is the whole Cookie header value, and the
// base address is what relative locations are later resolved against.
ConnectionConfig configFor(const LoopbackServer& server, std::optional<std::string> cookie, bool channel) {
    return ConnectionConfig{std::move(cookie), "ua", *Uri::parseAbsolute(server.base() + "/"),
                            channel ? newConnChannel(server.base()) : nullptr};
}

// The result is dereferenced unchecked, so text must be a valid URI reference.
Uri ref(const std::string& text) { return *Uri::parseReference(text); }

}  // namespace

TEST(Http, PostRedirectedToARelativeLocationIsAGetWithTheNewCookie) {
    for (bool channel : {true, false}) {
        SCOPED_TRACE(channel ? "channel" : "direct");
        LoopbackServer server;
        server.answers({answer("302 Found", "Location: main.php\r\nSet-Cookie: PHPSESSID=new; path=/\r\nSet-Cookie: b=2\r\n"),
                        answer("200 OK", "X-Last: 1\r\n", "main page")});
        ConsoleCapture console;
        const ConnectionConfig config = configFor(server, std::string("PHPSESSID=old; other=1"), channel);
        const FormPairs form = {{"action", "go"}};
        PageResult r = channel ? redirectRequest(ref("/sub/act.php"), form, config)
                               : cookieRequest(ref("/sub/act.php"), form, config, false);
        EXPECT_EQ(r.pageText, "main page");
        EXPECT_EQ(r.finalUri.toString(), server.base() + "/main.php");
        // Set-Cookie lines of the redirect are carried into the result ahead of the final page's
        // own headers, while the redirect's Content-Length is dropped. The 9 is the length of
        // "main page". Over the channel the Location header is kept as well, in first place.
        HeaderList expected = {{"Set-Cookie", "PHPSESSID=new; path=/"}, {"Set-Cookie", "b=2"}, {"X-Last", "1"}, {"Content-Length", "9"}};
        if (channel) expected.insert(expected.begin(), {"Location", "main.php"});
        EXPECT_EQ(r.pageHeaders, expected);

        auto sent = server.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(requestLine(sent[0]), "POST /sub/act.php HTTP/1.1");
        EXPECT_EQ(headerOf(sent[0], "Cookie"), "PHPSESSID=old; other=1");
        EXPECT_EQ(requestLine(sent[1]), "GET /main.php HTTP/1.1");
        // The first Set-Cookie, cut at its semicolon, replaces the whole configured cookie:
        // other=1 is gone and b=2 is not sent.
        EXPECT_EQ(headerOf(sent[1], "Cookie"), "PHPSESSID=new");
        EXPECT_EQ(headerOf(sent[1], "Content-Length"), "-");
        EXPECT_EQ(headerOf(sent[1], "Connection"), channel ? "-" : "close");
        const std::string line = channel ? "set-cookie_pipe: PHPSESSID" : "set-cookie_single: PHPSESSID";
        EXPECT_EQ(console.out(), std::vector<std::string>{line});
    }
}

TEST(Http, AnswersThatEndTheChain) {
    // The chain serves a request whose password is SECRETSECRET; in the long
    // location it starts 10 bytes before the 4 KiB cut of the quoted text.
    const Uri served = ref("/afterlife.php?password=SECRETSECRET");
    const std::optional<FormPairs> noForm;
    const std::string longLocation = "/" + std::string(4096 - 2 - 10, 'l');
    const std::string longShown = cutForLog("\"" + longLocation + "********|\"");
    struct Case {
        std::string answer;
        bool noFollow;
        std::string line;   // console line, "" for none
        std::string error;  // "" when the answer is the result
    } cases[] = {
        {answer("302 Found", "Location: /next.php\r\nSet-Cookie: a=1\r\n", "moved"), true, "set-cookie_single: a", ""},
        {answer("200 OK", "Set-Cookie: s=1; path=/\r\n", "ok"), false, "set-cookie_single: s", ""},
        // A cookie's name is quoted as any value of the answer: masked, then cut.
        {answer("200 OK", "Set-Cookie: SECRETSECRET=1\r\n", "ok"), false, "set-cookie_single: ********", ""},
        {answer("200 OK", "Set-Cookie: " + std::string(5000, 'c') + "=1\r\n", "ok"), false,
         "set-cookie_single: " + cutForLog(std::string(5000, 'c')), ""},
        {answer("404 Not Found", "", "gone"), false, "", ""},
        {answer("304 Not Modified", ""), false, "", "redirect without a Location header from "},
        {answer("301 Moved", "X: 1\r\n"), false, "", "redirect without a Location header from "},
        {answer("302 Found", "Location: <\"bad\">\r\n"), false, "parseuriref fail: \"<\\\"bad\\\">\"",
         "redirect to an unreadable location \"<\\\"bad\\\">\" from "},
        // The location is shown as addresses are: no password of its query or its user part.
        {answer("302 Found", "Location: /landing.php?password=LOC SECRET<&a=1\r\n"), false,
         "parseuriref fail: \"/landing.php?password=********&a=1\"",
         "redirect to an unreadable location \"/landing.php?password=********&a=1\" from "},
        {answer("302 Found", "Location: http://u:LOCSECRET@127.0.0.1/<p>\r\n"), false,
         "parseuriref fail: \"http://u:...@127.0.0.1/<p>\"",
         "redirect to an unreadable location \"http://u:...@127.0.0.1/<p>\" from "},
        // Nor any password of the request served, which is masked before the cut.
        {answer("302 Found", "Location: /x|?a=SECRETSECRET\r\n"), false, "parseuriref fail: \"/x|?a=********\"",
         "redirect to an unreadable location \"/x|?a=********\" from "},
        {answer("302 Found", "Location: " + longLocation + "SECRETSECRET|\r\n"), false, "parseuriref fail: " + longShown,
         "redirect to an unreadable location " + longShown + " from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 80));
        LoopbackServer server;
        server.answer(c.answer);
        ConsoleCapture console;
        const RequestSecretsScope scope(served, noForm);
        try {
            PageResult r = cookieRequest(ref("/x.php"), std::nullopt, configFor(server, std::nullopt, false), c.noFollow);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(r.pageText, c.answer.substr(c.answer.find("\r\n\r\n") + 4));
            EXPECT_EQ(r.finalUri.toString(), server.base() + "/x.php");
            EXPECT_EQ(r.pageHeaders.size(), static_cast<std::size_t>(std::count(c.answer.begin(), c.answer.end(), '\n') - 2));
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), c.error + server.base() + "/x.php");
        }
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(console.out(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// The line that names the unread location shows no password of its query.
TEST(Http, LocationWithASpaceIsRetriedWithAPlus) {
    const struct {
        const char* location;
        const char* retried;
        const char* line;
    } cases[] = {
        {"/find.php?q=a b", "GET /find.php?q=a+b HTTP/1.1", "parseuriref fail: \"/find.php?q=a b\""},
        {"/landing.php?password=LOC SECRET", "GET /landing.php?password=LOC+SECRET HTTP/1.1",
         "parseuriref fail: \"/landing.php?password=********\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        LoopbackServer server;
        server.answers({answer("302 Found", "Location: " + std::string(c.location) + "\r\n"), answer("200 OK", "", "found")});
        ConsoleCapture console;
        PageResult r = redirectRequest(ref("/x.php"), std::nullopt, configFor(server, std::nullopt, true));
        EXPECT_EQ(r.pageText, "found");
        EXPECT_EQ(requestLine(server.requests()[1]), c.retried);
        EXPECT_EQ(console.out(), std::vector<std::string>{c.line});
    }
}

TEST(Http, AbsoluteRedirectContinuesDirectlyAndKeepsTheCookieOnItsHost) {
    for (const char* otherHost : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(otherHost);
        LoopbackServer game, other;
        const std::string otherBase = other.base(otherHost);
        // The line names the location as sent, dot segments and all.
        game.answers({answer("302 Found", "Location: " + otherBase + "/a/../elsewhere.php\r\n"),
                      answer("200 OK", "", "back home")});
        // This relative location comes from the other server, yet it leads back to the game
        // server. Its cookie then replaces the session cookie for the last request.
        other.answer(answer("302 Found", "Location: /home.php\r\nSet-Cookie: o=1\r\n"));
        ConsoleCapture console;
        PageResult r = redirectRequest(ref("/start.php"), std::nullopt, configFor(game, std::string("PHPSESSID=s"), true));
        EXPECT_EQ(r.pageText, "back home");
        EXPECT_EQ(r.finalUri.toString(), game.base() + "/home.php");
        // The headers of the channel's answer are not part of the result.
        EXPECT_EQ(r.pageHeaders, (HeaderList{{"Set-Cookie", "o=1"}, {"Content-Length", "9"}}));

        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_EQ(requestLine(other.requests()[0]), "GET /elsewhere.php HTTP/1.1");
        EXPECT_EQ(headerOf(other.requests()[0], "Cookie"), std::string(otherHost) == "127.0.0.1" ? "PHPSESSID=s" : "-");
        EXPECT_EQ(headerOf(other.requests()[0], "Connection"), "close");
        auto sent = game.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(headerOf(sent[0], "Connection"), "-");  // over the channel
        EXPECT_EQ(requestLine(sent[1]), "GET /home.php HTTP/1.1");
        EXPECT_EQ(headerOf(sent[1], "Connection"), "close");  // directly, resolved against the base
        EXPECT_EQ(headerOf(sent[1], "Cookie"), "o=1");
        EXPECT_EQ(console.out(), (std::vector<std::string>{"==> remote redirected " + game.base() + "/start.php -> " + otherBase +
                                                               "/a/../elsewhere.php",
                                                           "set-cookie_single: o"}));
    }
}

TEST(Http, ALocationNamingAHostLeavesTheChannelWithoutTheSessionCookie) {
    // The chain serves a request whose password is SECRETSECRET.
    const Uri served = ref("/afterlife.php?password=SECRETSECRET");
    const std::optional<FormPairs> noForm;
    struct Case {
        const char* location;  // after "//localhost:<port>"
        const char* line;      // the other host's request line
        const char* resolved;  // the address it leads to, after "http://localhost:<port>"
        const char* shown;     // that address as the console line shows it
    } cases[] = {
        {"/elsewhere.php?a=1", "GET /elsewhere.php?a=1 HTTP/1.1", "/elsewhere.php?a=1", "/elsewhere.php?a=1"},
        {"", "GET / HTTP/1.1", "", ""},
        // The line names the address it leads to, the dot segments removed.
        {"/a/../elsewhere.php", "GET /elsewhere.php HTTP/1.1", "/elsewhere.php", "/elsewhere.php"},
        // It shows no password of the request served.
        {"/e.php?k=SECRETSECRET", "GET /e.php?k=SECRETSECRET HTTP/1.1", "/e.php?k=SECRETSECRET", "/e.php?k=********"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        LoopbackServer game, other;
        const std::string authority = other.base("localhost").substr(std::string("http:").size());
        game.answer(answer("302 Found", "Location: " + authority + c.location + "\r\n"));
        other.answer(answer("200 OK", "", "there"));
        ConsoleCapture console;
        const RequestSecretsScope scope(served, noForm);
        PageResult r = redirectRequest(ref("/start.php"), std::nullopt, configFor(game, std::string("PHPSESSID=s"), true));
        EXPECT_EQ(r.pageText, "there");
        const std::string to = "http:" + authority + c.resolved;
        EXPECT_EQ(r.finalUri.toString(), to);

        // The game server saw only the first request; the other host got
        // the next one on a direct connection, without the session cookie.
        EXPECT_EQ(game.requests().size(), 1u);
        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_EQ(requestLine(other.requests()[0]), c.line);
        EXPECT_EQ(headerOf(other.requests()[0], "Host"), authority.substr(2));
        EXPECT_EQ(headerOf(other.requests()[0], "Cookie"), "-");
        EXPECT_EQ(headerOf(other.requests()[0], "Connection"), "close");
        EXPECT_EQ(console.out(), std::vector<std::string>{"==> remote redirected " + game.base() + "/start.php -> http:" +
                                                          authority + c.shown});
    }
}

// The single scripted answer serves all requests, so the page redirects to itself endlessly. The
// first request plus 20 followed redirects make 21 requests; the redirect in the 21st answer
// raises the error.
TEST(Http, RedirectChainsEndAfterTwentyRedirects) {
    for (bool channel : {true, false}) {
        LoopbackServer server;
        server.answer(answer("302 Found", "Location: /loop.php\r\n"));
        try {
            channel ? redirectRequest(ref("/loop.php"), std::nullopt, configFor(server, std::nullopt, true))
                    : cookieRequest(ref("/loop.php"), std::nullopt, configFor(server, std::nullopt, false), false);
            // Records a failure without throwing, so the request count below is still checked.
            ADD_FAILURE() << "no failure";
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), "more than 20 redirects, the last from " + server.base() + "/loop.php");
        }
        EXPECT_EQ(server.requests().size(), 21u);
    }
}

// Neither the 404 status nor the Location header matters: the body of the first answer is
// returned. No ConnectionConfig is involved, so the request carries the program's own tag as its
// user agent and no cookie.
TEST(Http, DownloadFileGivesAnyBody) {
    LoopbackServer server;
    server.answer(answer("404 Not Found", "Location: /elsewhere\r\n", "no such file"));
    EXPECT_EQ(downloadFile(*Uri::parseAbsolute(server.base() + "/data/items.txt")), "no such file");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(requestLine(server.requests()[0]), "GET /data/items.txt HTTP/1.1");
    EXPECT_EQ(headerOf(server.requests()[0], "User-Agent"), programTag());
    EXPECT_EQ(headerOf(server.requests()[0], "Cookie"), "-");
}
