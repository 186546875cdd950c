#include "Myr/Network.hpp"

#include <gtest/gtest.h>

#include "Myr/Util.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

TEST(Network, MkuriFailsOnlyWhereUsed) {
    const Deferred<Uri> login = mkuri("/login.php");
    EXPECT_FALSE(login.get().isAbsolute());
    EXPECT_EQ(login.get().path, "/login.php");
    EXPECT_EQ(login.get().query, "");

    const Deferred<Uri> spaced = mkuri("/a b.php");
    EXPECT_FALSE(spaced.ok());
    try {
        spaced.get();
        ADD_FAILURE() << "read";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "Missing value: \"/a b.php\" is not a URI reference");
    }
}

TEST(Network, LoginRelayKeepsCookiesAndLocationOnly) {
    struct Case {
        const char* answer;
        HeaderList kept;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nSet-Cookie: PHPSESSID=n1; path=/\r\nServer: x\r\nLocation: /main.php\r\nSet-Cookie: "
         "appserver=a\r\nContent-Length: 5\r\n\r\nmoved",
         {{"Set-Cookie", "PHPSESSID=n1; path=/"}, {"Location", "/main.php"}, {"Set-Cookie", "appserver=a"}},
         "moved"},
        {"HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 3\r\n\r\nbad", {}, "bad"},
    };
    for (const auto& c : cases) {
        LoopbackServer server;
        server.answer(c.answer);
        FakeHandle fake(server.base() + "/");
        fake.setCookie(std::string("PHPSESSID=browser"));
        ConsoleCapture console;
        const LoginRelaySettings settings{fake.ref(), "ua", *Uri::parseAbsolute(server.base() + "/")};
        PageResult r = postLoginForm(*Uri::parseReference("/login.php"), {{"loginname", "me"}, {"password", "pw"}}, settings);
        EXPECT_EQ(r.pageText, c.body);
        EXPECT_EQ(r.finalUri.toString(), server.base() + "/login.php");
        EXPECT_EQ(r.pageHeaders, c.kept);
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string sent = server.requests()[0];
        EXPECT_EQ(sent.substr(0, 27), "POST /login.php HTTP/1.1\r\nH");
        EXPECT_EQ(sent.find("Cookie"), std::string::npos);
        EXPECT_EQ(sent.substr(sent.size() - 24), "loginname=me&password=pw");
        ASSERT_FALSE(console.out().empty());
        EXPECT_EQ(console.out()[0], "posting login!");
    }
}

TEST(Network, ChallengeLogin) {
    LoopbackServer server;
    server.answers({"HTTP/1.1 200 OK\r\nContent-Length: 57\r\n\r\n<input type=hidden name=challenge value=\"0a1b\">xxxxxxxxxx",
                    "HTTP/1.1 302 Found\r\nSet-Cookie: PHPSESSID=s; path=/\r\nLocation: /main.php\r\nContent-Length: 0\r\n\r\n"});
    ConsoleCapture console;
    auto cookie = challengeLogin({"ua", *Uri::parseAbsolute(server.base() + "/")}, "me", "hash");
    EXPECT_EQ(cookie, "PHPSESSID=s; path=/");
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string post = server.requests()[1];
    EXPECT_NE(post.find("POST /login.php HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(post.find("\r\n\r\nloginname=me&challenge=0a1b&response=" + md5Hex("hash:0a1b") + "&secure=1&loggingin=Yup."),
              std::string::npos);
    EXPECT_EQ(console.out().back(), "Logged in me...");

    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnone");
    EXPECT_THROW(challengeLogin({"ua", *Uri::parseAbsolute(server.base() + "/")}, "me", "hash"), Failure);
}
