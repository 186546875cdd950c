#include "Myr/HttpLowlevel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Platform.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

// A connected socket pair: the test writes raw bytes at one end and the code
// under test reads them through a SocketStream at the other.
struct Wire {
    SocketStream stream{Socket()};
    Socket peer;

    explicit Wire(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        stream = SocketStream(Socket(fds[0]), timeout);
        peer = Socket(fds[1]);
    }
    // Sends the bytes (from a thread, so any size fits) and ends the input.
    void send(std::string bytes) {
        writer = std::thread([fd = peer.fd(), b = std::move(bytes)] {
            std::size_t sent = 0;
            while (sent < b.size()) {
                ssize_t n = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
        });
    }
    // What the code under test wrote, up to its close.
    std::string written() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(peer.fd(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    ~Wire() {
        if (writer.joinable()) writer.join();
    }
    std::thread writer;
};

// "Name: value" per header, joined by "|"; a custom name is marked with "*".
std::string headersText(const Headers& hs) {
    std::string out;
    for (const Header& h : hs) {
        if (!out.empty()) out += "|";
        out += h.name.wire() + (h.name.kind == HeaderKind::Custom ? "*" : "") + ": " + h.value;
    }
    return out;
}

template <typename T>
std::string errorOf(const ConnResult<T>& r) {
    if (auto* e = std::get_if<ConnError>(&r)) return printConnError(*e);
    return "";
}

ConnResult<Request> receive(const std::string& raw) {
    Wire w;
    w.send(raw);
    return receiveHTTP(w.stream);
}

Request getRequest(MethodKind kind = MethodKind::GET) {
    Request r;
    r.method = Method{kind, {}};
    r.uri = *Uri::parseReference("/x");
    return r;
}

// Gives the network time-out and the channel idle time back the values they
// had, so that a test that sets them leaves the next tests the defaults.
struct SavedTimes {
    const std::chrono::milliseconds timeout = networkTimeout();
    const std::chrono::milliseconds idle = channelIdleTime();
    ~SavedTimes() {
        setNetworkTimeout(timeout);
        setChannelIdleTime(idle);
    }
};

}  // namespace

TEST(HttpLowlevel, RequestHeads) {
    struct Case {
        std::string raw;
        const char* method;  // name; "" when a failure is expected
        const char* uri;
        const char* headers;
        const char* error;
    } cases[] = {
        {"GET /main.php\r\n\r\n", "GET", "/main.php", "", ""},
        {"GET /main.php HTTP/1.0\r\nHost: h\r\n\r\n", "GET", "/main.php", "X-HTTP-Version*: HTTP/1.0|Host: h", ""},
        {"GET / HTTP/1.1 and more\r\n\r\n", "GET", "/", "", ""},
        {"get / HTTP/1.1\r\n\r\n", "get", "/", "", ""},
        {"BREW /pot HTTP/1.1\r\n\r\n", "BREW", "/pot", "", ""},
        {"POST /a.php?f[]=1&g[x]=2 HTTP/1.1\r\n\r\n", "POST", "/a.php?f%5B%5D=1&g%5Bx%5D=2", "", ""},
        {"\r\n\n\r\nGET /late HTTP/1.1\r\n\r\n", "GET", "/late", "", ""},
        {"GET\xa0/nbsp\tHTTP/1.1\r\n\r\n", "GET", "/nbsp", "", ""},
        {"GET / HTTP/1.1\r\ncookie:a=1\r\nCookie: b=2\r\nX-Thing :v\r\nHost : h\r\nno colon here\r\n\r\n", "GET", "/",
         "Cookie: a=1|Cookie: b=2|X-Thing *: v|Host *: h", ""},
        {"GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n three\r\nX-B: b:c \r\n\r\n", "GET", "/", "X-A*: one   two   three|X-B*: b:c",
         ""},
        {"GET /a|b HTTP/1.1\r\n\r\n", "", "", "",
         "ErrorParse \"parseRequestHead Request command line parse failure: GET /a|b HTTP/1.1\\r\\n\""},
        {"GET /{x} HTTP/1.1\r\n\r\n", "", "", "",
         "ErrorParse \"parseRequestHead Request command line parse failure: GET /{x} HTTP/1.1\\r\\n\""},
        {"GET\r\n\r\n", "", "", "", "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
        {"", "", "", "", "ErrorClosed"},
        {"\r\n\r\n", "", "", "", "ErrorClosed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = receive(c.raw);
        EXPECT_EQ(errorOf(r), c.error);
        if (auto* req = std::get_if<Request>(&r)) {
            EXPECT_EQ(req->method.name(), c.method);
            EXPECT_EQ(req->uri.toString(), c.uri);
            EXPECT_EQ(headersText(req->headers), c.headers);
            EXPECT_EQ(req->body, "");
        }
    }
    auto lower = receive("get / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::get<Request>(lower).method.kind, MethodKind::Custom);
}

// A rejected request line's target is masked as one address text: a
// password holding a space, "?" or "#" shows none of its parts, and a long
// line is masked, then cut.
TEST(HttpLowlevel, RejectedRequestLinesShowNoPasswordOfTheirTarget) {
    const std::string prefix = "parseRequestHead Request command line parse failure: ";
    // "my pass" starts 3 bytes before the 4 KiB cut of the quoted line.
    const std::string user = "GET http://" + std::string(4096 - std::string("GET http://").size() - 4, 'u') + ":";
    const std::string rest = "@127.0.0.1/" + std::string(5000, 'b') + "| HTTP/1.1\r\n";
    struct Case {
        std::string line;
        const char* password;
        std::string shown;
    } cases[] = {
        {"GET http://u:my pass@127.0.0.1/main.php| HTTP/1.1\r\n", "my pass",
         "GET http://u:...@127.0.0.1/main.php| HTTP/1.1\r\n"},
        {"GET http://u:pa?ss@127.0.0.1/x| HTTP/1.1\r\n", "pa?ss", "GET http://u:...@127.0.0.1/x| HTTP/1.1\r\n"},
        {"GET http://u:pa#ss@127.0.0.1/x| HTTP/1.1\r\n", "pa#ss", "GET http://u:...@127.0.0.1/x| HTTP/1.1\r\n"},
        // Without a version the target runs to the line end.
        {"POST http://u:my pass@127.0.0.1/x|\r\n", "my pass", "POST http://u:...@127.0.0.1/x|\r\n"},
        {"GET /a|b?password=secret&c HTTP/1.1\r\n", "secret", "GET /a|b?password=********&c HTTP/1.1\r\n"},
        // What follows the version is masked word by word.
        {"GET /a|b HTTP/1.1 ?password=secret\r\n", "secret", "GET /a|b HTTP/1.1 ?password=********\r\n"},
        {"GET /a|b HTTP/1.1\r\n", "", "GET /a|b HTTP/1.1\r\n"},
        {user + "my pass" + rest, "my pass", cutForLog(user + "..." + rest)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const auto r = receive(c.line + "\r\n");
        const auto* e = std::get_if<ConnError>(&r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->text, prefix + c.shown);
        const std::string password = c.password;
        if (!password.empty()) {
            EXPECT_EQ(e->text.find(password), std::string::npos);
            EXPECT_EQ(e->text.find(password.substr(password.size() - 2) + "@"), std::string::npos);
        }
    }
}

TEST(HttpLowlevel, RequestBodies) {
    const std::string post = "POST /p HTTP/1.1\r\n";
    struct Case {
        std::string raw;
        const char* body;
        const char* headers;
        const char* error;
    } cases[] = {
        {post + "Transfer-Encoding: Chunked \r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", "abcde",
         "Transfer-Encoding: Chunked|Content-Length: 5|X-T*: 1", ""},
        {post + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\nzz\r\n", "0123456789",
         "Transfer-Encoding: chunked|Content-Length: 10", ""},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "", "", "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
        {post + "Content-Length: 5\r\n\r\nabcde", "abcde", "Content-Length: 5", ""},
        // Bodies that the end of the input cuts short are failed reads.
        {post + "Content-Length: 5\r\n\r\nabc", "", "",
         "ErrorMisc \"request body ended after 3 bytes, before the length it announced\""},
        {post + "Content-Length: 100\r\n\r\n", "", "",
         "ErrorMisc \"request body ended after 0 bytes, before the length it announced\""},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "", "",
         "ErrorMisc \"request body ended before its last chunk\""},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc", "", "",
         "ErrorMisc \"request body ended before its last chunk\""},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "", "",
         "ErrorMisc \"request body ended before its last chunk\""},
        {post + "Transfer-Encoding: chunked\r\n\r\n", "", "", "ErrorMisc \"request body ended before its last chunk\""},
        // A last chunk without the empty line after it, and size lines
        // without hexadecimal digits (size 0), end the body.
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", "abc",
         "Transfer-Encoding: chunked|Content-Length: 3", ""},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n;x\r\n\r\n", "abc",
         "Transfer-Encoding: chunked|Content-Length: 3", ""},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nz", "abc",
         "Transfer-Encoding: chunked|Content-Length: 3", ""},
        {post + "Content-Length: 4xyz\r\n\r\nabcdef", "abcd", "Content-Length: 4xyz", ""},
        {post + "Content-Length: -3\r\n\r\nabc", "", "Content-Length: -3", ""},
        {post + "Content-Length: abc\r\n\r\n", "", "", "ErrorParse \"unrecognized Content-Length value abc\""},
        {post + "\r\nname=value", "", "", ""},
        {post + "Content-Length: 67108865\r\n\r\n", "", "", "ErrorParse \"receiveHTTP body longer than 64 MiB\""},
        {post + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", "", "", "ErrorParse \"receiveHTTP body longer than 64 MiB\""},
        {post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", "", "",
         "ErrorParse \"receiveHTTP body longer than 64 MiB\""},
        {post + "X: " + std::string(70000, 'a') + "\r\n\r\n", "", "", "ErrorParse \"receiveHTTP line longer than 64 KiB\""},
        {[&] {
             std::string s = post;
             for (int i = 0; i < 200; ++i) s += "X: 1\r\n";
             return s + "\r\n";
         }(),
         "", "", "ErrorParse \"receiveHTTP head of more than 200 lines\""},
        {[&] {
             std::string s = post;
             for (int i = 0; i < 100; ++i) s += "X: " + std::string(1000, 'a') + "\r\n";
             return s + "\r\n";
         }(),
         "", "", "ErrorParse \"receiveHTTP head longer than 64 KiB\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 80));
        auto r = receive(c.raw);
        EXPECT_EQ(errorOf(r), c.error);
        if (auto* req = std::get_if<Request>(&r)) {
            EXPECT_EQ(req->body, c.body);
            EXPECT_EQ(headersText(req->headers), c.headers);
        }
    }
}

TEST(HttpLowlevel, ReceiveTimesOut) {
    // A request that stops half-way meets whichever bound comes first: the
    // per-read time-out or the request's overall deadline, set far apart.
    struct Case {
        int readMs, deadlineMs;
        const char* error;
    } cases[] = {
        {100, 20000, "ErrorMisc \"socket read timed out after 100 ms\""},
        {20000, 100, "ErrorMisc \"socket read: not done within the deadline of 100 ms\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Wire w{std::chrono::milliseconds(c.readMs)};
        ::send(w.peer.fd(), "GET / HTTP/1.1\r\n", 16, 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf(receiveHTTP(w.stream, std::chrono::milliseconds(c.deadlineMs))), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

TEST(HttpLowlevel, ARequestTricklingInIsCutAtTheOverallDeadline) {
    // Every byte comes well within the per-read time-out; the request as a
    // whole, head or body, does not come within the same time.
    const std::string headWithBody = "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
    struct Case {
        const char* what;
        std::string quick;  // sent at once
    } cases[] = {{"head", "GET / HTTP/1.1\r\n"}, {"body", headWithBody}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire w(std::chrono::milliseconds(300));
        ASSERT_EQ(::send(w.peer.fd(), c.quick.data(), c.quick.size(), 0), ssize_t(c.quick.size()));
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!stop && ::send(w.peer.fd(), "a", 1, MSG_NOSIGNAL) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
        });
        const auto start = std::chrono::steady_clock::now();
        const auto r = receiveHTTP(w.stream);
        const auto took = std::chrono::steady_clock::now() - start;
        stop = true;
        trickle.join();
        EXPECT_EQ(errorOf(r), "ErrorMisc \"socket read: not done within the deadline of 300 ms\"");
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

TEST(HttpLowlevel, WriteResponseIsByteExact) {
    Wire w;
    Response r{{2, 0, 0}, "OK", {{HeaderKind::ContentType, "text/html; charset=UTF-8"}, {HeaderKind::CacheControl, "no-cache"}}, "abc"};
    writeResponse(w.stream, r);
    connectionClose(w.stream);
    EXPECT_EQ(w.written(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nabc");
    EXPECT_TRUE(w.stream.isClosed());

    Wire v;
    Response old{{3, 0, 2}, "", {{HeaderName::customName("X-HTTP-Version"), "HTTP/1.0"}, {HeaderKind::Location, "/"},
                                  {HeaderName::customName("X-HTTP-Version"), "HTTP/0.9"}, {HeaderKind::Location, "/"}}, ""};
    writeResponse(v.stream, old);
    connectionClose(v.stream);
    EXPECT_EQ(v.written(), "HTTP/1.0 302 \r\nLocation: /\r\nLocation: /\r\n\r\n");

    // A browser that has gone away is not an error.
    Wire gone;
    gone.peer.reset();
    writeResponse(gone.stream, r);
}

TEST(HttpLowlevel, BuildRequestAndItsText) {
    auto get = buildRequest("ua/1", std::string("PHPSESSID=abc; x=1"), *Uri::parseAbsolute("http://www.myr.test/charpane.php"),
                            std::nullopt);
    EXPECT_EQ(get.address.toString(), "http://www.myr.test/charpane.php");
    EXPECT_EQ(requestHeadText(get.request),
              "GET /charpane.php HTTP/1.1\r\nHost: www.myr.test\r\nUser-Agent: ua/1\r\nCookie: PHPSESSID=abc; x=1\r\n\r\n");

    auto post = buildRequest("ua", std::nullopt, *Uri::parseAbsolute("http://u:p@h.test:8080/login.php?a=1#f"), FormPairs{});
    EXPECT_EQ(requestHeadText(post.request),
              "POST /login.php?a=1#f HTTP/1.1\r\nHost: h.test:8080\r\nUser-Agent: ua\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.request.body, "");

    auto form = buildRequest("ua", std::nullopt, *Uri::parseAbsolute("http://h"), FormPairs{{"a b", "1&2"}, {"c", "#"}});
    EXPECT_EQ(form.request.body, "a+b=1%262&c=%23");
    EXPECT_EQ(findHeader(form.request.headers, HeaderKind::ContentLength), "15");
    EXPECT_EQ(requestHeadText(form.request).substr(0, 16), "POST / HTTP/1.1\r");
}

TEST(HttpLowlevel, Responses) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        std::string raw;
        MethodKind method;
        const char* code;
        const char* reason;
        const char* headers;
        const char* body;
        const char* error;
        bool warning;
    } cases[] = {
        {ok + "Content-Length: 3\r\n\r\nabcdef", MethodKind::GET, "200", "OK ", "Content-Length: 3", "abc", "", false},
        {ok + "Content-Length: (5)\r\n\r\nabcdef", MethodKind::GET, "200", "OK ", "Content-Length: (5)", "abcde", "", false},
        {ok + "Content-Length: 0\r\n\r\nabc", MethodKind::GET, "200", "OK ", "Content-Length: 0", "", "", false},
        {ok + "Content-Length: 12abc\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"unrecognized content-length value 12abc\"", false},
        {ok + "Content-Length: -2\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"unrecognized content-length value -2\"", false},
        {ok + "Content-Length: 67108865\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"readResponse body longer than 64 MiB\"", false},
        {ok + "Transfer-Encoding: CHUNKED\r\n\r\n1a;name=val\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
         MethodKind::GET, "200", "OK ", "Transfer-Encoding: CHUNKED", "abcdefghijklmnopqrstuvwxyz", "", false},
        {ok + "Transfer-Encoding:  chun-ked \r\n\r\n2\r\nab\r\nzz\r\n\r\n", MethodKind::GET, "200", "OK ", "Transfer-Encoding: chun-ked", "ab", "", false},
        {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"switchResponse Unknown Transfer-Encoding\"", false},
        {ok + "Transfer-Encoding: chunked\r\n\r\n80000000\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"readResponse chunk size overflows: 80000000\"", false},
        {ok + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"readResponse body longer than 64 MiB\"", false},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nabcde", MethodKind::GET, "304", "Not Modified ", "Content-Length: 5", "", "", false},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nabcde", MethodKind::GET, "204", "No Content ", "Content-Length: 5", "", "", false},
        {ok + "Content-Length: 5\r\n\r\nabcde", MethodKind::HEAD, "200", "OK ", "Content-Length: 5", "", "", false},
        {ok + "X: 1\r\n\r\nto the end\r\n", MethodKind::GET, "200", "OK ", "X*: 1", "to the end\r\n", "", true},
        {ok + "X: 1\r\n\nY: 2\r\n\r\n", MethodKind::GET, "200", "OK ", "X*: 1|Y*: 2", "", "", true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", MethodKind::GET, "200", "OK ", "X-HTTP-Version*: HTTP/1.0|Content-Length: 0", "", "", false},
        {"HTTP/1.1 302\r\nLocation: /x\r\n\r\n", MethodKind::GET, "302", "", "Location: /x", "", "", true},
        {"HTTP/1.1 101 Switching\r\n\r\n", MethodKind::GET, "101", "Switching ", "", "", "", false},
        {"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", MethodKind::GET, "200", "OK ", "Content-Length: 2", "ok", "", false},
        {"HTTP/1.1 600 Odd\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"Invalid response: Response code 600 not recognised\"", false},
        {"HTTP/1.1 20 OK\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"Invalid response: Response code is not three digits\"", false},
        {"garbage\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"parseResponseHead Response status line parse failure: garbage\\r\\n\"", false},
        {[] {
             std::string s;
             for (int i = 0; i < 11; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
             return s;
         }(),
         MethodKind::GET, "", "", "", "", "ErrorParse \"readResponse more than 10 interim answers\"", false},
        {ok + "X: " + std::string(70000, 'a') + "\r\n\r\n", MethodKind::GET, "", "", "", "", "ErrorParse \"parseResponseHead line longer than 64 KiB\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 80));
        ConsoleCapture console;
        Wire w;
        w.send(c.raw);
        Request req = getRequest(c.method);
        auto r = readResponse(w.stream, true, readResponseHead(w.stream), req);
        EXPECT_EQ(errorOf(r), c.error);
        if (auto* resp = std::get_if<Response>(&r)) {
            EXPECT_EQ(std::to_string(resp->code[0]) + std::to_string(resp->code[1]) + std::to_string(resp->code[2]), c.code);
            EXPECT_EQ(resp->reason, c.reason);
            EXPECT_EQ(headersText(resp->headers), c.headers);
            EXPECT_EQ(resp->body, c.body);
        }
        EXPECT_EQ(console.out(), c.warning ? std::vector<std::string>{"WARNING! No content-length header!"} : std::vector<std::string>{});
    }
}

TEST(HttpLowlevel, ResponseReadToTheEndHasItsBound) {
    ConsoleCapture console;
    Wire w;
    w.send("HTTP/1.1 200 OK\r\n\r\n" + std::string(HttpLimits::maxBody + 1, 'x'));
    auto r = readResponse(w.stream, true, readResponseHead(w.stream), getRequest());
    EXPECT_EQ(errorOf(r), "ErrorParse \"readResponse body longer than 64 MiB\"");
}

TEST(HttpLowlevel, InterimAnswersSendTheBodyOrTheWholeRequest) {
    Request post = buildRequest("ua", std::nullopt, *Uri::parseAbsolute("http://h/p"), FormPairs{{"a", "1"}}).request;
    const std::string done = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        Wire w;
        w.send("HTTP/1.1 100 Continue\r\n\r\n" + done);
        auto r = readResponse(w.stream, false, readResponseHead(w.stream), post);
        EXPECT_EQ(std::get<Response>(r).body, "ok");
        w.stream.close();
        EXPECT_EQ(w.written(), "a=1");
    }
    {
        Wire w;
        w.send("HTTP/1.1 417 Expectation Failed\r\n\r\n" + done);
        auto r = readResponse(w.stream, true, readResponseHead(w.stream), post);
        EXPECT_EQ(std::get<Response>(r).body, "ok");
        w.stream.close();
        EXPECT_EQ(w.written(), requestHeadText(post) + "a=1");
    }
}

TEST(HttpLowlevel, ResponseHeadEndsWithTheStreamAsAnError) {
    for (const char* raw : {"", "HTTP/1.1 200 OK\r\nX: 1\r\n"}) {
        Wire w;
        w.send(raw);
        EXPECT_THROW(readResponseHead(w.stream), EndOfStream) << raw;
    }
    Wire w;
    w.send("HTTP/1.1 2x0 OK\r\n\r\n");
    EXPECT_THROW(readResponseHead(w.stream), Failure);
}

TEST(HttpLowlevel, SimpleHttpExchange) {
    LoopbackServer server;
    server.answer("HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nContent-Length: 4\r\n\r\ngone");
    auto pair = buildRequest("ua", std::string("PHPSESSID=secret"), *Uri::parseAbsolute(server.base() + "/f.txt"), std::nullopt);
    SimpleResult r = simpleHTTP(pair);
    EXPECT_EQ(r.address.toString(), server.base() + "/f.txt");
    EXPECT_EQ(r.body, "gone");
    EXPECT_EQ(r.headers, (HeaderList{{"Set-Cookie", "a=1"}, {"Content-Length", "4"}}));
    EXPECT_EQ(r.code, (StatusCode{4, 0, 4}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nUser-Agent: ua\r\nCookie: PHPSESSID=secret\r\nConnection: close\r\n\r\n");
}

TEST(HttpLowlevel, SimpleHttpFailureLineMasksTheCookie) {
    struct Case {
        const char* answer;
        std::size_t cut;
        const char* printed;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 10, "Left ErrorClosed"},
        {"nonsense\r\n\r\n", 1000, "Left (ErrorParse \"parseResponseHead Response status line parse failure: nonsense\\r\\n\")"},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.answer(c.answer);
        server.setMode(LoopbackServer::Mode::Cut, c.cut);
        ConsoleCapture console;
        auto pair = buildRequest("ua", std::string("PHPSESSID=secret"), *Uri::parseAbsolute(server.base() + "/"), std::nullopt);
        try {
            simpleHTTP(pair);
            ADD_FAILURE() << "no failure";
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("user error (simpleHTTP [") + c.printed + "])");
        }
        ASSERT_EQ(console.out().size(), 1u);
        EXPECT_EQ(console.out()[0], std::string("simpleHTTP: ") + c.printed + " while downloading GET / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\nUser-Agent: ua\r\nCookie: ********\r\n\r\n");
    }
}

// The lines that quote a game's failed answer (its status line, up to the
// head bound) and the request head show none of the served request's
// passwords, and each quoted value is masked, then cut to 4 KiB.
TEST(HttpLowlevel, FailedAnswerLinesMaskTheServedRequestThenCut) {
    const std::string printedStart = "(ErrorParse \"parseResponseHead Response status line parse failure: ";
    const std::string printedEnd = "\\r\\n\")";
    // The password starts 10 bytes before the cut of the quoted failure.
    const std::string pad(4096 - printedStart.size() - 10, 'a');
    struct Case {
        const char* what;
        std::string status;  // the game's status line
        std::string shown;   // as the failure quotes it, before the cut
        std::string echo;    // a query value of the request
        std::string echoShown;
    } cases[] = {
        {"short", "nonsenseSECRETSECRET", "nonsense********", "SECRETSECRET", "********"},
        {"long", std::string(5000, 'x'), std::string(5000, 'x'), std::string(5000, 'e'), std::string(5000, 'e')},
        {"straddling the cut", pad + "SECRETSECRET" + std::string(100, 'y'), pad + "********" + std::string(100, 'y'), "e",
         "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server;
        server.answer(c.status + "\r\n\r\n");
        const Uri address = *Uri::parseAbsolute(server.base() + "/p?password=SECRETSECRET&echo=" + c.echo);
        const std::optional<FormPairs> noForm;
        const RequestSecretsScope scope(address, noForm);
        const RequestPair pair = buildRequest("ua", std::string("PHPSESSID=secret"), address, std::nullopt);
        const std::string printed = cutForLog(printedStart + c.shown + printedEnd);
        const std::string head = cutForLog("GET /p?password=********&echo=" + c.echoShown + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port()) + "\r\nUser-Agent: ua\r\nCookie: ********\r\n\r\n");
        ConsoleCapture console;
        EXPECT_THROW(simpleHTTP(pair), UserError);
        EXPECT_THROW(sendViaChannel(newConnChannel(server.base()), pair), UserError);
        const auto out = console.out();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], "simpleHTTP: Left " + printed + " while downloading " + head);
        EXPECT_EQ(out[1], "getresp: Left " + printed);
        EXPECT_EQ(out[2].rfind("connchan error: user error (getresp: Left ", 0), 0u);
        for (const std::string& line : out) {
            EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 80);
            EXPECT_EQ(line.find("secret"), std::string::npos) << line.substr(0, 80);
        }
    }
}

TEST(HttpLowlevel, StalledServerTimesOut) {
    LoopbackServer server;
    server.setMode(LoopbackServer::Mode::Stall);
    const SavedTimes saved;
    setNetworkTimeout(std::chrono::milliseconds(200));
    ConsoleCapture console;
    auto pair = buildRequest("ua", std::nullopt, *Uri::parseAbsolute(server.base() + "/"), std::nullopt);
    EXPECT_THROW(
        try { simpleHTTP(pair); } catch (const UserError& e) {
            EXPECT_STREQ(e.what(), "user error (simpleHTTP [Left (ErrorMisc \"socket read timed out after 200 ms\")])");
            throw;
        },
        UserError);
}

TEST(HttpLowlevel, InterruptFailsAStartUpDownloadOnly) {
    LoopbackServer server;
    server.setMode(LoopbackServer::Mode::Stall);
    const SavedTimes saved;
    setNetworkTimeout(std::chrono::milliseconds(1500));
    ConsoleCapture console;
    auto pair = buildRequest("ua", std::nullopt, *Uri::parseAbsolute(server.base() + "/"), std::nullopt);

    // During the start-up downloads the interrupt fails the wait under way
    // and is used up by it.
    setProcessPhase(ProcessPhase::Downloading);
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        postInterrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(simpleHTTP(pair), UserInterrupt);
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_FALSE(takeInterrupt());

    // An interrupt left over when the downloads end is dropped; while the
    // server runs, socket waits do not watch it.
    postInterrupt();
    setProcessPhase(ProcessPhase::Serving);
    EXPECT_FALSE(takeInterrupt());
    postInterrupt();
    EXPECT_THROW(simpleHTTP(pair), UserError);  // the time-out, not the interrupt
    EXPECT_TRUE(takeInterrupt());
}

TEST(HttpLowlevel, ConnectFailuresRaiseAtOnce) {
    int port;
    {
        LoopbackServer gone;
        port = gone.port();
    }
    ConsoleCapture console;
    auto pair = buildRequest("ua", std::nullopt, *Uri::parseAbsolute("http://127.0.0.1:" + std::to_string(port) + "/"), std::nullopt);
    try {
        simpleHTTP(pair);
        ADD_FAILURE() << "connected";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "connect: Connection refused");
    }
    try {
        openTCPConnection("http://no-such-host.invalid/");
        ADD_FAILURE() << "looked up";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "user error (openTCPConnection: host lookup failure for \"no-such-host.invalid\")");
    }
    EXPECT_TRUE(console.out().empty());
}

namespace {

RequestPair getPair(const std::string& address) {
    return buildRequest("ua", std::nullopt, *Uri::parseAbsolute(address), std::nullopt);
}

// A loopback server that answers each path with the path itself, holds "/slow"
// until released, and answers "/bad" with no HTTP answer at all.
struct PathServer {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server;
    PathServer() {
        server.handle([r = released](const std::string& raw) {
            const std::string path = raw.substr(4, raw.find(' ', 4) - 4);
            if (path == "/slow") r.wait();
            if (path == "/bad") return std::string("nonsense\r\n\r\n");
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
        });
    }
    ~PathServer() { releaseSlow(); }
    void releaseSlow() {
        if (!releasedYet) release.set_value();
        releasedYet = true;
    }
    std::string address(const std::string& path) const { return server.base() + path; }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const std::string& raw : server.requests()) out.push_back(raw.substr(4, raw.find(' ', 4) - 4));
        return out;
    }
    bool releasedYet = false;
};

// Holds what waits on it until released, at the latest when it goes (made
// after the server whose handler waits, so released before that server ends).
struct Gate {
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    bool releasedYet = false;
    void release() {
        if (!releasedYet) opening.set_value();
        releasedYet = true;
    }
    ~Gate() { release(); }
};

// sendViaChannel on a thread of its own: the reply body, or what it raised
// ("raised: " and its text), or nothing when neither came within the limit
// (the thread is then left behind, waiting).
std::optional<std::string> sendWithin(const ConnectionChannelPtr& channel, const std::string& address,
                                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = result->get_future();
    std::thread([channel, address, result] {
        try {
            result->set_value(sendViaChannel(channel, getPair(address)).replyBody);
        } catch (const std::exception& e) {
            result->set_value(std::string("raised: ") + e.what());
        }
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// Makes the console line of every failed channel item fail itself, as when
// there is no memory left to build it, while it lives.
struct FailingConnchanLine {
    FailingConnchanLine() {
        setConsoleSink([](ConsoleStream, const std::string& line) {
            if (line.rfind("connchan error: ", 0) == 0) throw std::runtime_error("no line printed");
        });
    }
    ~FailingConnchanLine() { setConsoleSink({}); }
};

}  // namespace

TEST(ConnectionChannel, AWorkerStartsOnlyForAnItemThatHasToQueueAndAFailedStartFailsThatItemAlone) {
    // A worker would outlast the whole test: one started wrongly is still
    // counted when the channels' workers are counted. Dropping the channels
    // ends them.
    const SavedTimes saved;
    setChannelIdleTime(std::chrono::minutes(1));
    PathServer s;
    // Channels are made for every new session; none holds a thread of its own.
    std::vector<ConnectionChannelPtr> channels;
    for (int i = 0; i < 20; ++i) channels.push_back(newConnChannel(s.server.base()));
    const auto workers = [&] {
        int n = 0;
        for (const ConnectionChannelPtr& c : channels) n += c->workerThreads();
        return n;
    };
    EXPECT_EQ(workers(), 0);
    const ConnectionChannelPtr& channel = channels[0];
    EXPECT_EQ(sendViaChannel(channel, getPair(s.address("/idle"))).replyBody, "/idle");
    // Served by its sender: no worker was started (one would still be waiting
    // for the next item).
    EXPECT_EQ(workers(), 0);

    // While a sender serves its own item, the next items have to queue: the
    // first of them meets a worker that cannot start and fails with the
    // failure's text, without reaching the server; the one after it starts a
    // worker and is served in its turn.
    std::promise<std::string> slow;
    std::thread first([&] { slow.set_value(sendViaChannel(channel, getPair(s.address("/slow"))).replyBody); });
    ASSERT_TRUE(waitUntil([&] { return s.server.requests().size() == 2; }, std::chrono::seconds(10)));
    injectThreadStartFailures(1);
    EXPECT_EQ(sendWithin(channel, s.address("/lost")), "raised: Resource temporarily unavailable");
    EXPECT_EQ(workers(), 0);
    // What sendViaChannel does when the channel is busy.
    auto next = newReplySlot<ChannelReply>();
    const RequestPair pair = getPair(s.address("/next"));
    channel->put(ChannelRequest{pair.address, pair.request, next});
    EXPECT_EQ(workers(), 1);
    s.releaseSlow();
    first.join();
    EXPECT_EQ(slow.get_future().get(), "/slow");
    EXPECT_EQ(next->get().replyBody, "/next");
    EXPECT_EQ(s.paths(), (std::vector<std::string>{"/idle", "/slow", "/next"}));
    EXPECT_EQ(workers(), 1) << "the worker waits for the next item";
}

TEST(ConnectionChannel, AFailedItemWhoseConsoleLineFailsDoesNotHoldUpTheNext) {
    // The item's sender gets a failure and the next item is served, whether
    // the failed item was served by its sender or by the worker.
    {
        SCOPED_TRACE("served by its sender");
        PathServer s;
        auto channel = newConnChannel(s.server.base());
        const FailingConnchanLine failing;
        EXPECT_EQ(sendWithin(channel, s.address("/bad")), "raised: no line printed");
        EXPECT_EQ(sendWithin(channel, s.address("/ok")), "/ok");
    }
    {
        SCOPED_TRACE("served by the worker");
        PathServer s;
        auto channel = newConnChannel(s.server.base());
        const FailingConnchanLine failing;
        std::thread first([&] { sendViaChannel(channel, getPair(s.address("/slow"))); });
        ASSERT_TRUE(waitUntil([&] { return s.server.requests().size() == 1; }, std::chrono::seconds(10)));
        std::vector<ReplySlotPtr<ChannelReply>> slots;
        for (const char* path : {"/bad", "/ok"}) {
            slots.push_back(newReplySlot<ChannelReply>());
            const RequestPair pair = getPair(s.address(path));
            channel->put(ChannelRequest{pair.address, pair.request, slots.back()});
        }
        s.releaseSlow();
        first.join();
        EXPECT_THROW(slots[0]->getFor(std::chrono::seconds(10)), UserError);
        const ChannelReply* ok = slots[1]->getFor(std::chrono::seconds(10));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->replyBody, "/ok");
    }
}

TEST(ConnectionChannel, ServesItemsInOrderOneConnectionEach) {
    LoopbackServer server;
    std::atomic<int> inFlight{0}, most{0}, served{0};
    server.handle([&](const std::string&) {
        most = std::max(most.load(), ++inFlight);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --inFlight;
        const std::string body = "reply " + std::to_string(++served);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    auto channel = newConnChannel(server.base());
    // Both items are queued before the first is answered; the second names
    // another host and still goes to the channel's server.
    auto first = newReplySlot<ChannelReply>(), second = newReplySlot<ChannelReply>();
    auto a = getPair("http://www.myr.test/a.php"), b = getPair("http://elsewhere.invalid/b.php");
    channel->put(ChannelRequest{a.address, a.request, first});
    channel->put(ChannelRequest{b.address, b.request, second});
    EXPECT_EQ(second->get().replyBody, "reply 2");
    EXPECT_EQ(first->get().replyBody, "reply 1");
    EXPECT_EQ(second->get().replyUri.toString(), "http://elsewhere.invalid/b.php");
    EXPECT_EQ(second->get().replyCode, (StatusCode{2, 0, 0}));
    EXPECT_EQ(second->get().replyHeaders, (HeaderList{{"Content-Length", "7"}}));
    EXPECT_EQ(most.load(), 1);
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 40), "GET /a.php HTTP/1.1\r\nHost: www.myr.test\r");
    EXPECT_EQ(sent[1].substr(0, 45), "GET /b.php HTTP/1.1\r\nHost: elsewhere.invalid\r");
}

TEST(ConnectionChannel, FailedItemsReachTheSenderAndTheNextItemIsServed) {
    LoopbackServer server;
    server.answers({"nonsense\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    auto channel = newConnChannel(server.base());
    ConsoleCapture console;
    const std::string getresp =
        "getresp: Left (ErrorParse \"parseResponseHead Response status line parse failure: nonsense\\r\\n\")";
    try {
        sendViaChannel(channel, getPair(server.base() + "/x"));
        ADD_FAILURE() << "no failure";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(), getresp);
    }
    EXPECT_EQ(sendViaChannel(channel, getPair(server.base() + "/x")).replyBody, "ok");
    EXPECT_EQ(console.out(), (std::vector<std::string>{getresp, "connchan error: user error (" + getresp + ")"}));

    struct Case {
        const char* server;
        const char* line;
    } unreachable[] = {
        {"http://no-such-host.invalid/", "connchan error: user error (openTCPConnection: host lookup failure for \"no-such-host.invalid\")"},
        {"http://127.0.0.1:1/", "connchan error: connect: Connection refused"},
    };
    for (const auto& c : unreachable) {
        console.clear();
        auto lost = newConnChannel(c.server);
        EXPECT_THROW(sendViaChannel(lost, getPair("http://www.myr.test/")), std::runtime_error);
        EXPECT_EQ(console.out(), std::vector<std::string>{c.line});
    }
}

TEST(ConnectionChannel, StalledServerFailsTheItemAndFreesTheChannel) {
    const SavedTimes saved;
    setNetworkTimeout(std::chrono::milliseconds(200));
    LoopbackServer server;
    server.setMode(LoopbackServer::Mode::Stall);
    auto channel = newConnChannel(server.base());
    ConsoleCapture console;
    EXPECT_THROW(sendViaChannel(channel, getPair(server.base() + "/")), StreamError);
    EXPECT_EQ(console.out(), std::vector<std::string>{"connchan error: socket read timed out after 200 ms"});
    server.setMode(LoopbackServer::Mode::Answer);
    EXPECT_EQ(sendViaChannel(channel, getPair(server.base() + "/")).replyCode, (StatusCode{2, 0, 0}));
}

TEST(ConnectionChannel, AnIdleWorkerEndsAndTheNextItemsStartANewOneInOrder) {
    const SavedTimes saved;
    setChannelIdleTime(std::chrono::milliseconds(100));
    // A worker ends within this after its last item: far beyond the 100 ms
    // set, for a busy machine; a kept worker never ends.
    const auto idleEnd = std::chrono::seconds(10);
    LoopbackServer server;
    Gate first, a;  // the server holds "/first" and "/a" until released
    server.handle([holdFirst = first.opened, holdA = a.opened](const std::string& raw) {
        const std::string path = raw.substr(4, raw.find(' ', 4) - 4);
        if (path == "/first") holdFirst.wait();
        if (path == "/a") holdA.wait();
        if (path == "/bad") return std::string("nonsense\r\n\r\n");
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    });
    ConsoleCapture console;
    auto channel = newConnChannel(server.base());
    auto put = [&](const char* path) {
        auto slot = newReplySlot<ChannelReply>();
        const RequestPair pair = getPair(server.base() + path);
        channel->put(ChannelRequest{pair.address, pair.request, slot});
        return slot;
    };

    // A queued item starts a worker, which serves it.
    const auto firstReply = put("/first");
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(channel->workerThreads(), 1);
    first.release();
    EXPECT_EQ(firstReply->get().replyBody, "/first");
    // No item for the idle time: the worker is gone.
    ASSERT_TRUE(waitUntil([&] { return channel->workerThreads() == 0; }, idleEnd)) << channel->workerThreads();

    // Items queued together start one new worker, which serves them in order.
    std::vector<ReplySlotPtr<ChannelReply>> slots;
    for (const char* path : {"/a", "/b", "/c"}) slots.push_back(put(path));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(channel->workerThreads(), 1) << "one worker for the three";
    a.release();
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i]->get().replyBody, std::string("/") + "abc"[i]);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i + 1].rfind(std::string("GET /") + "abc"[i] + " ", 0), 0u);
    ASSERT_TRUE(waitUntil([&] { return channel->workerThreads() == 0; }, idleEnd)) << channel->workerThreads();

    // With no worker left: an item fails as it would on a running worker (its
    // sender serves it, starting none), and a worker that cannot start fails
    // the putter with nothing queued.
    EXPECT_THROW(sendViaChannel(channel, getPair(server.base() + "/bad")), UserError);
    EXPECT_EQ(console.out().size(), 2u);
    injectThreadStartFailures(1);
    const RequestPair lost = getPair(server.base() + "/lost");
    EXPECT_THROW(channel->put(ChannelRequest{lost.address, lost.request, newReplySlot<ChannelReply>()}),
                 std::system_error);
    EXPECT_EQ(sendViaChannel(channel, getPair(server.base() + "/last")).replyBody, "/last");
    EXPECT_EQ(channel->workerThreads(), 0);
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.requests().back().rfind("GET /last ", 0), 0u);

    // The worker keeps to the idle time set, not to the 1 s default: after
    // its item it ends well within 600 ms. A busy machine may hold it up
    // once, so it has a few rounds, each from no worker, to show it.
    const auto endsSoonAfterItsItem = [&] {
        const auto slot = put("/idle");
        const ChannelReply* reply = slot->getFor(idleEnd);
        EXPECT_TRUE(reply && reply->replyBody == "/idle");
        const bool soon = waitUntil([&] { return channel->workerThreads() == 0; }, std::chrono::milliseconds(600));
        EXPECT_TRUE(waitUntil([&] { return channel->workerThreads() == 0; }, idleEnd)) << channel->workerThreads();
        return soon;
    };
    bool endedSoon = false;
    for (int round = 0; round < 5 && !endedSoon; ++round) endedSoon = endsSoonAfterItsItem();
    EXPECT_TRUE(endedSoon) << "in each of 5 rounds the worker outlived its item by 600 ms, with 100 ms set";
}

TEST(ConnectionChannel, ASenderServingItsOwnItemKeepsTheArrivalOrder) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server;
    server.handle([released](const std::string& raw) {
        const std::string path = raw.substr(4, raw.find(' ', 4) - 4);
        if (path == "/slow") released.wait();
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    });
    auto channel = newConnChannel(server.base());
    // The first sender finds the channel idle and serves its item itself; what
    // comes while it does waits for it, in the order it came.
    std::promise<std::string> slowBody;
    std::thread first([&] { slowBody.set_value(sendViaChannel(channel, getPair(server.base() + "/slow")).replyBody); });
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, std::chrono::seconds(10)));
    auto queued = newReplySlot<ChannelReply>();
    const RequestPair second = getPair(server.base() + "/second");
    channel->put(ChannelRequest{second.address, second.request, queued});
    std::promise<std::string> thirdBody;
    std::thread third([&] { thirdBody.set_value(sendViaChannel(channel, getPair(server.base() + "/third")).replyBody); });
    release.set_value();
    first.join();
    third.join();
    EXPECT_EQ(slowBody.get_future().get(), "/slow");
    EXPECT_EQ(queued->get().replyBody, "/second");
    EXPECT_EQ(thirdBody.get_future().get(), "/third");
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sent[i].rfind(std::string("GET ") + std::array{"/slow", "/second", "/third"}[i] + " ", 0), 0u) << sent[i];
}

TEST(ConnectionChannel, FakeLatency) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* line;   // "" for none
        int sleepMs;
        bool fails;
    } cases[] = {
        {"250", "TESTING: Adding fake network latency (250 ms).", 250, false},
        {" 250", "TESTING: Adding fake network latency (250 ms).", 250, false},
        {"0", "TESTING: Adding fake network latency (0 ms).", 0, false},
        {"-5", "TESTING: Adding fake network latency (-5 ms).", 0, false},
        {nullptr, "", 0, false},
        {"250 ", "connchan error: user error (QUORVEX_FAKE_LATENCY is not a whole number of milliseconds: \"250 \")", 0, true},
        {"x", "connchan error: user error (QUORVEX_FAKE_LATENCY is not a whole number of milliseconds: \"x\")", 0, true},
    };
    LoopbackServer server;
    auto channel = newConnChannel(server.base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("QUORVEX_FAKE_LATENCY", c.value, 1);
        else
            unsetenv("QUORVEX_FAKE_LATENCY");
        ConsoleCapture console;
        const auto start = std::chrono::steady_clock::now();
        bool failed = false;
        try {
            sendViaChannel(channel, getPair(server.base() + "/"));
        } catch (const UserError&) {
            failed = true;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(failed, c.fails);
        EXPECT_GE(ms, c.sleepMs);
        EXPECT_LT(ms, c.sleepMs + 200);
        EXPECT_EQ(console.out(), std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
    unsetenv("QUORVEX_FAKE_LATENCY");
}
