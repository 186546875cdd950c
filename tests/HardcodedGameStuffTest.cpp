#include "HardcodedGameStuff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Myr/Util.hpp"
#include "State.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace HardcodedGameStuff;

namespace {

const std::string kMarker = "<div style='overflow: auto'><center><table";
constexpr std::size_t kTop = std::string::npos;

std::string box(const std::string& colour, const std::string& message) {
    return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
           "</pre></td></tr></table></center><br>";
}

std::string topNote(const std::string& colour, const std::string& message) {
    return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

}  // namespace

TEST(MessageBox, PlacementCases) {
    const std::string head = "<html><head></head>\r\n<body>\n";
    const std::string rest = " width=100%><tr><td>x</td></tr></table></center></div>\n";
    struct Case {
        const char* name;
        std::string page;
        std::size_t at;  // where the box goes, or kTop for the top note
    } cases[] = {
        {"placeholder page", "{No page loaded.}", kTop},
        {"game page keeps every line", head + kMarker + rest + "</body></html>\r\n", head.size()},
        {"two markers: the second", head + kMarker + rest + kMarker + rest + "</body></html>",
         (head + kMarker + rest).size()},
        {"second marker directly before the end: the first", head + kMarker + rest + kMarker + "</body></html>",
         head.size()},
        {"no page end after the marker", head + kMarker + rest, kTop},
        {"page end only before the marker", "<body></body></html>" + kMarker + rest, kTop},
        {"marker at the very start", kMarker + rest + "</body></html>", kTop},
        {"marker directly followed by the end", "x" + kMarker + "</body></html>", kTop},
        {"one character on each side", "x" + kMarker + "y</body></html>", 1},
        {"capital closing tags", head + kMarker + rest + "</BODY></HTML>", kTop},
        {"later text and a second page end stay", "a" + kMarker + "b</body></html>c</body></html>\n", 1},
        {"empty page", "", kTop},
    };
    for (const auto& c : cases) {
        for (const std::string message : {"Error: quorvex can't read state!", "<b>bold</b> & \"q\"\nline", ""}) {
            const std::string want = c.at == kTop ? topNote("red", message) + c.page
                                                  : c.page.substr(0, c.at) + box("red", message) + c.page.substr(c.at);
            EXPECT_EQ(addErrorMessageToPage(message, c.page), want) << c.name << " / " << message;
        }
    }
    EXPECT_EQ(addColoredMessageToPage("green", "ok", "x" + kMarker + "y</body></html>"),
              "x" + box("green", "ok") + kMarker + "y</body></html>");
}

TEST(MessageBox, DirectPlacementEqualsThePattern) {
    // The placement as the regular expression defines it, over generated pages.
    const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
    const std::string pieces[] = {kMarker, kMarker, kMarker, "</body></html>", "</body></html>", "</body></html>",
                                  "</BODY></HTML>", "x", "x", "\n", "\r\n", "<div", "</body>", "a b",
                                  "<center><table", "\xe9"};
    std::mt19937 rng(20261221);
    int placed = 0;  // pages that got the box, so both roads are covered
    for (int n = 0; n < 4000; ++n) {
        std::string page;
        const int parts = int(rng() % 9);
        for (int i = 0; i < parts; ++i) page += pieces[rng() % std::size(pieces)];
        const auto m = Myr::matchGroups(pattern, page);
        std::string want;
        if (m.size() == 1 && m[0].size() == 5 && ++placed)
            want = m[0][0] + box("red", "M") + m[0][1] + m[0][2] + m[0][3] + m[0][4];
        else
            want = topNote("red", "M") + page;
        ASSERT_EQ(addErrorMessageToPage("M", page), want) << page;
    }
    EXPECT_GT(placed, 200);
}

TEST(MessageBox, MatchesRegex) {
    EXPECT_TRUE(matchesRegex("b+", "abbc"));
    EXPECT_TRUE(matchesRegex("^a.c$", "a\nc"));
    EXPECT_FALSE(matchesRegex("^b", "abc"));
    EXPECT_FALSE(matchesRegex("B", "abc"));
}

// ---- version check ----------------------------------------------------------------

TEST(VersionCheck, AnswersThatAreTagsAndAnswersThatAreNot) {
    const std::string tag100 = "v" + std::string(99, 'a');
    struct Case {
        std::string body;
        std::string expected;
    } cases[] = {
        {"v1.2\n", "v1.2"},
        {" \tv2.0-rc1\r\n", "v2.0-rc1"},
        {"v1 .2", "v1.2"},
        {"v1.2\xa0", "v1.2"},
        {tag100, tag100},
        {tag100 + "b", "?"},
        {"v", "?"},
        {"", "?"},
        {" \n ", "?"},
        {"V1.2", "?"},
        {"v1_2", "?"},
        {"v1+2", "?"},
        {"v1/2", "?"},
        {"<html><body>404 Not Found</body></html>", "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(versionFromAnswer(c.body), c.expected);
    }
}

TEST(VersionCheck, LatestVersionFetchesAnewEveryCall) {
    LoopbackServer server;
    setenv("QUORVEX_UPDATE_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    auto answer = [](const std::string& body, const char* status = "200 OK") {
        return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    server.answers({answer("v1.2\n"), answer("v" + std::string(100, 'x')),
                    answer("<html>gone</html>", "404 Not Found")});
    EXPECT_EQ(latestVersion(), "v1.2");
    EXPECT_EQ(latestVersion(), "?");
    EXPECT_EQ(latestVersion(), "?");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("GET /quorvex/latest-version HTTP/1.", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: quorvex/2.16b-sablecut"), std::string::npos);
    EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);

    EXPECT_EQ(versionTag(), "v2.16b-sablecut");
    server.refuse();
    EXPECT_THROW(latestVersion(), std::exception);
    EXPECT_EQ(versionTag(), "v2.16b-sablecut");
}

TEST(ChatCommand, AnswersFalseForEveryAddress) {
    for (const char* address : {"/submitnewchat.php", "/submitnewchat.php?pwd=1", "/submitnewchat.php?graf=hello",
                                "/submitnewchat.php?graf=%2Fwho+clan", "/submitnewchat.php?graf=/Who"})
        EXPECT_FALSE(parseChatCommand(*Myr::Uri::parseReference(address))) << address;
}

TEST(TurnCounters, AppendRenumberAndSave) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    h.setCookie("PHPSESSID=abc");
    using Counters = std::vector<std::pair<mpz_class, Myr::FormPairs>>;
    auto counter = [](const std::string& name, const std::string& turn, const std::string& length) {
        return Myr::FormPairs{{"name", name}, {"turn", turn}, {"length", length}};
    };
    Myr::StateSets sets;
    sets.session = Myr::StateMap{{"character", "Ann"}, {"ascension number", "2"}, {"day", "1"}};
    h.state()->set(sets);
    const Myr::CharpaneInfo pane = Myr::ChrpInf("Ann", 100, 42, 0);

    auto stored = [&] {
        return *getState(*h.state(), "ascension", "turn counters").get();
    };
    addTurnCounter("first", mpz_class(5), h.ref(), pane);
    EXPECT_EQ(Myr::maybeRead<Counters>(stored()), (Counters{{1, counter("first", "42", "5")}}));

    // Stored positions with gaps and repeats are renumbered; the new counter is last.
    setState(*h.state(), "ascension", "turn counters",
             Myr::printValue(Counters{{7, counter("a", "1", "2")}, {7, counter("b", "3", "4")}}));
    const std::string odd = "say \"hi\" \xe9";
    addTurnCounter(odd, mpz_class(-3), h.ref(), pane);
    EXPECT_EQ(Myr::maybeRead<Counters>(stored()),
              (Counters{{1, counter("a", "1", "2")}, {2, counter("b", "3", "4")}, {3, counter(odd, "42", "-3")}}));
    EXPECT_EQ(readStateFile(ascensionStateFile("Ann", "2")).get().at("turn counters"), stored());

    setState(*h.state(), "ascension", "turn counters", "[(1,garbage)]");
    EXPECT_THROW(addTurnCounter("x", 1, h.ref(), pane), std::exception);
    EXPECT_EQ(stored(), "[(1,garbage)]");

    FakeHandle empty;
    EXPECT_THROW(addTurnCounter("x", 1, empty.ref(), pane), std::exception);
}
