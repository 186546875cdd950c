#include "LogParser.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Myr/Command.hpp"
#include "Myr/Mask.hpp"
#include "Myr/Util.hpp"
#include "State.hpp"
#include "support/TestKit.hpp"

using namespace LogParser;
using Myr::FormPairs;
using Myr::printValue;
using Myr::StateMap;
using Myr::StateSets;
using Myr::Uri;

namespace {

Uri uri(const std::string& text) { return *Uri::parseReference(text); }

std::string statusJson(const std::string& turns, const std::string& zone = "The Zone",
                       const std::string& link = "adventure.php?snarfblat=15") {
    return R"({"status":{"turnsthisrun":)" + turns + R"(,"lastadv":{"name":")" + zone + R"(","link":")" + link +
           R"("}},"inventory":{}})";
}

// One detailed-log line as the writer prints it; a value left empty is left out.
struct Line {
    std::optional<std::string> status = statusJson("11");
    std::optional<std::string> requested = "/adventure.php?snarfblat=15";
    std::optional<std::string> parameters = "Nothing";
    std::optional<std::string> retrieved = "http://www.myr.test/adventure.php?snarfblat=15";
    std::optional<std::string> page = "<html>a page</html>";
    std::optional<std::string> state = "Nothing";
    std::string time = "2026-12-21 18:04:05.25 CET";
    std::string type = "page load";

    std::string text() const {
        FormPairs p{{"time", time}, {"type", printValue(type)}};
        if (status) p.push_back({"status", printValue(*status)});
        if (state) p.push_back({"state", *state});
        p.push_back({"session id", "(Nothing,Nothing)"});
        if (requested) p.push_back({"requested url", *requested});
        if (parameters) p.push_back({"parameters", *parameters});
        if (retrieved) p.push_back({"retrieved url", *retrieved});
        if (page) p.push_back({"page text", printValue(*page)});
        return printValue(p);
    }
};

Line turnLine(int turns, const std::string& requested, const std::string& zone = "The Zone",
              const std::string& link = "adventure.php?snarfblat=15") {
    Line l;
    l.status = statusJson(std::to_string(turns), zone, link);
    l.requested = requested;
    l.retrieved = "http://www.myr.test" + requested;
    return l;
}

std::string joinLines(const std::vector<Line>& lines, const std::string& end = "\n") {
    std::string s;
    for (const Line& l : lines) s += l.text() + end;
    return s;
}

std::string setsWithDay(const std::string& day) {
    StateSets s;
    s.session = StateMap{{"day", day}};
    return "Just " + printValue(s);
}

const std::string fightPage = "<b>>You're fighting <span id='monname'>a gnome</span></b>";

// ---- writer fixtures ----------------------------------------------------------------

void loadState(FakeHandle& h, StateMap session) {
    StateSets s;
    s.session = std::move(session);
    h.state()->set(s);
}

// Ann Lee in ascension 12, status turn 7, session cookie "abc123".
void annLeeWithStatus(FakeHandle& h) {
    h.setStatus(statusJson("7"));
    h.setCookie("PHPSESSID=abc123");
    loadState(h, {{"character", "Ann Lee"}, {"ascension number", "12"}});
}

std::string detailedFile(const std::string& name) { return Myr::getDirectory("detailed log") + name; }

std::vector<std::string> crlfLines(const std::string& path) {
    const std::string bytes = fileExists(path) ? readFileBytes(path) : std::string();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF in " << path;
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string valueOf(const FormPairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "(absent)";
}

}  // namespace

// ---- turn-log records -----------------------------------------------------------------

TEST(TurnLog, PageLoadRecordsReadBackExactly) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    annLeeWithStatus(h);
    const std::string page = std::string("quote \" backslash \\ high \xe9\xff and\r\nlines");

    LogPre first = setupTurnLogData(h.ref());
    logPageLoad(first, uri("/adventure.php?snarfblat=15"), uri("http://www.myr.test/fight.php"), std::nullopt, page,
                h.ref());
    LogPre second = setupTurnLogData(h.ref());
    logPageLoad(second, uri("/login.php"), uri("http://www.myr.test/main.php"),
                FormPairs{{"a", "b"}, {"password", "hunter2"}}, "<html>", h.ref());
    h.drainLog();

    const auto lines = crlfLines(detailedFile("Ann Lee-12-detailed.txt"));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        for (char c : line) ASSERT_TRUE(c >= 32 && c <= 126) << "unprintable byte in a record";

    const FormPairs r1 = readLogLine(lines[0]);
    std::vector<std::string> keys;
    for (const auto& kv : r1) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "type", "status", "state", "session id", "requested url",
                                              "parameters", "retrieved url", "page text"}));
    EXPECT_EQ(valueOf(r1, "type"), "\"page load\"");
    EXPECT_EQ(Myr::maybeRead<std::string>(valueOf(r1, "type")), "page load");
    EXPECT_EQ(Myr::maybeRead<std::string>(valueOf(r1, "status")), statusJson("7"));
    EXPECT_EQ(valueOf(r1, "state"), R"(Just (fromList [],fromList [("ascension number","12"),("character","Ann Lee")],fromList [],fromList [],fromList []))");
    EXPECT_EQ(valueOf(r1, "session id"), "(Just " + printValue(Myr::md5Hex("abc123")) + "," +
                                             valueOf(r1, "state").substr(0) + ")");
    EXPECT_EQ(valueOf(r1, "requested url"), "/adventure.php?snarfblat=15");
    EXPECT_EQ(valueOf(r1, "parameters"), "Nothing");
    EXPECT_EQ(valueOf(r1, "retrieved url"), "http://www.myr.test/fight.php");
    EXPECT_EQ(Myr::maybeRead<std::string>(valueOf(r1, "page text")), page);
    EXPECT_TRUE(Myr::maybeRead<Myr::ZonedTime>(valueOf(r1, "time")));

    // A posted form is logged with the secret masked.
    const FormPairs r2 = readLogLine(lines[1]);
    EXPECT_EQ(valueOf(r2, "parameters"), R"(Just [("a","b"),("password","********")])");

    const std::string timing = readFileBytes("timing-log.txt");
    EXPECT_NE(timing.find("ms] setup turn log data\r\n"), std::string::npos);
    EXPECT_NE(timing.find("ms] log turn data: http://www.myr.test/fight.php\r\n"), std::string::npos);
}

TEST(TurnLog, ARecordLineIsThePrintedListOfItsPrintedValues) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    annLeeWithStatus(h);
    // Escapes that depend on the next character, printed twice over.
    const std::string page = std::string("\x80" "1 \x0e" "H \"q\" \\ \r\n\t end\x7f") + std::string(1, '\0') + "9";
    const FormPairs params{{"a", "\xe9" "1"}, {"password", "p"}};

    std::vector<std::string> expected;
    for (const bool changeState : {false, true}) {
        const LogPre pre = setupTurnLogData(h.ref());
        if (changeState) setState(*h.state(), "day", "x", "\x81" "2");
        logPageLoad(pre, uri("/a.php?b=1"), uri("http://www.myr.test/a.php"), params, page, h.ref());
        const std::optional<StateSets> before = pre.logPreState.get();
        const std::optional<StateSets> now = Myr::getSessionIdAndState(h.ref()).second.get();
        expected.push_back(printValue(FormPairs{
            {"time", "TIME"},
            {"type", printValue(std::string("page load"))},
            {"status", printValue(pre.logPreStatus)},
            {"state", printValue(before)},
            {"session id", printValue(std::make_pair(Myr::hashedSessionId(std::string("PHPSESSID=abc123")), now))},
            {"requested url", "/a.php?b=1"},
            {"parameters", printValue(std::optional<FormPairs>(Myr::maskSecretParams(params)))},
            {"retrieved url", "http://www.myr.test/a.php"},
            {"page text", printValue(page)},
        }));
    }
    h.drainLog();
    const auto lines = crlfLines(detailedFile("Ann Lee-12-detailed.txt"));
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string time = printValue(valueOf(readLogLine(lines[i]), "time"));
        std::string want = expected[i];
        want.replace(want.find("\"TIME\""), 6, time);
        EXPECT_EQ(lines[i], want) << i;
    }
    EXPECT_NE(lines[0].find(R"(\\128\\&1)"), std::string::npos) << lines[0];
}

TEST(TurnLog, NoStateMissingKeysAndUnsafeNames) {
    struct Case {
        const char* what;
        std::optional<StateMap> session;
        bool fails;
        bool timed;
    } cases[] = {
        {"no state: no record, still timed", std::nullopt, false, true},
        {"no ascension number", StateMap{{"character", "Ann"}}, true, false},
        {"no character", StateMap{{"ascension number", "3"}}, true, false},
        {"a name that leaves the directory", StateMap{{"character", "../x"}, {"ascension number", "3"}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempWorkdir wd;
        ConsoleCapture console;
        FakeHandle h;
        h.setStatus(statusJson("1"));
        if (c.session) loadState(h, *c.session);
        LogPre pre = setupTurnLogData(h.ref());
        const std::string failure = failureOf([&] {
            logPageLoad(pre, uri("/main.php"), uri("http://www.myr.test/main.php"), std::nullopt, "x", h.ref());
        });
        h.drainLog();
        EXPECT_EQ(failure != "(no failure)", c.fails) << failure;
        EXPECT_TRUE(listDirectory(Myr::getDirectory("detailed log")).empty());
        const std::string timing = readFileBytes("timing-log.txt");
        EXPECT_EQ(timing.find("log turn data: ") != std::string::npos, c.timed);
    }
}

TEST(TurnLog, FailedStatusReadGivesNoContextAndNoTiming) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    auto ref = h.ref();
    Myr::RefType failing(ref.processPage(), ref.rawRetrievePage(), ref.nochangeRawRetrievePage(),
                         [](const Myr::RefType&) -> std::string { throw Myr::UserError("status down"); },
                         ref.refreshstatus(), ref.connection(), ref.state(), ref.sessionData(), ref.logChannel());
    EXPECT_EQ(failureOf([&] { setupTurnLogData(failing); }), "user error (status down)");
    h.drainLog();
    EXPECT_FALSE(fileExists("timing-log.txt"));
}

// ---- the record reader -------------------------------------------------------------------

TEST(LogRecordReader, LinesThatFail) {
    const std::string good = Line{}.text();
    Line noAdv;
    noAdv.status = R"({"status":{"turnsthisrun":3}})";
    Line textAfter;
    textAfter.status = R"({"status":{"turnsthisrun":"12 "}})";
    Line notObject;
    notObject.status = "[1]";
    Line notJson;
    notJson.status = "{";
    Line noTurns;
    noTurns.status = R"({"status":{"lastadv":{"name":"a","link":"b"}}})";
    Line statusNotObject;
    statusNotObject.status = R"({"status":"x"})";
    Line badAdv;
    badAdv.status = R"({"status":{"turnsthisrun":3,"lastadv":{"name":"a","link":5}}})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty line", ""},
        {"trailing space", good + " "},
        {"trailing carriage return", good + "\r"},
        {"not pairs", "[1,2]"},
        {"no lastadv on a complete line", noAdv.text()},
        {"lastadv link not a text", badAdv.text()},
        {"turn text with a space after", textAfter.text()},
        {"status not an object", notObject.text()},
        {"status not JSON", notJson.text()},
        {"no turnsthisrun", noTurns.text()},
        {"status member not an object", statusNotObject.text()},
    };
    for (const auto& [what, line] : cases) {
        ConsoleCapture console;
        EXPECT_NE(failureOf([&] { parseLogRecord(1, line); }), "(no failure)") << what;
    }
}

TEST(LogRecordReader, RecordsAndLinesWithoutRecord) {
    Line complete;
    Line message;
    message.type = "message";
    message.requested.reset();
    message.retrieved.reset();
    message.parameters.reset();
    message.status = statusJson("4");
    Line noStatus;
    noStatus.status.reset();
    Line inFight;
    inFight.page = "no|in a fight";
    Line noParams;
    noParams.parameters.reset();
    noParams.status = R"({"status":{"turnsthisrun":3}})";  // no lastadv: not looked at without a record
    Line textTurns;
    textTurns.status = statusJson("\" 12\"");
    Line emptyParams;
    emptyParams.parameters = "Just []";
    Line posted;
    posted.parameters = R"(Just [("snarfblat","15")])";
    Line fight;
    fight.page = fightPage;

    struct Case {
        const char* what;
        std::string line;
        bool record;
        std::string console;
    } cases[] = {
        {"complete", complete.text(), true,
         "(1,Just 11,Just /adventure.php?snarfblat=15,Just 2026-12-21 18:04:05.25 CET)"},
        {"message record", message.text(), false, "(1,Just 4,Nothing,Just 2026-12-21 18:04:05.25 CET)"},
        {"no status", noStatus.text(), false,
         "(1,Nothing,Just /adventure.php?snarfblat=15,Just 2026-12-21 18:04:05.25 CET)"},
        {"in a fight", inFight.text(), false, ""},
        {"no parameters", noParams.text(), false, ""},
        {"turns as text with a space before", textTurns.text(), true, "(1,Just 12,"},
        {"empty parameter list", emptyParams.text(), true, ""},
        {"posted parameters", posted.text(), true, ""},
        {"fight page", fight.text(), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        std::optional<LogRecord> r = parseLogRecord(1, c.line);
        EXPECT_EQ(r.has_value(), c.record);
        ASSERT_EQ(console.out().size(), 1u);
        EXPECT_EQ(console.out()[0].substr(0, c.console.size()), c.console);
    }

    ConsoleCapture console;
    auto r = parseLogRecord(1, complete.text());
    EXPECT_EQ(r->turnsThisRun, 11);
    EXPECT_EQ(r->requestedUrl, uri("/adventure.php?snarfblat=15"));
    EXPECT_EQ(r->retrievedUrl, uri("http://www.myr.test/adventure.php?snarfblat=15"));
    EXPECT_FALSE(r->parameters);
    EXPECT_FALSE(r->encounterName);
    EXPECT_EQ(r->lastAdventure, std::make_pair(std::string("The Zone"), std::string("adventure.php?snarfblat=15")));
    EXPECT_EQ(parseLogRecord(1, emptyParams.text())->parameters, FormPairs{});
    EXPECT_EQ(parseLogRecord(1, posted.text())->parameters, (FormPairs{{"snarfblat", "15"}}));
    EXPECT_EQ(parseLogRecord(1, fight.text())->encounterName, "a gnome");
}

TEST(LogRecordReader, ConsoleLineOfTheFifthLineAndRepeatedKeys) {
    Line l = turnLine(123, "/adventure.php?snarfblat=12");
    l.time = "yesterday";
    ConsoleCapture console;
    parseLogRecord(5, l.text());
    EXPECT_EQ(console.out(), (std::vector<std::string>{"(5,Just 123,Just /adventure.php?snarfblat=12,Nothing)"}));

    // The first of two pairs with one key counts.
    FormPairs pairs = readLogLine(Line{}.text());
    pairs.insert(pairs.begin(), {"requested url", "/first.php"});
    pairs.push_back({"requested url", "/second.php"});
    EXPECT_EQ(parseLogRecord(1, printValue(pairs))->requestedUrl, uri("/first.php"));
}

TEST(LogRecordReader, EncounterNames) {
    const std::string q = "\"";
    const std::string results = "<td style=" + q + "color: white;" + q +
                                " align=center bgcolor=blue><b>Adventure Results:</b></td></tr><tr><td style=" + q +
                                "padding: 5px; border: 1px solid blue;" + q +
                                "><center><table><tr><td><center><b>";
    auto bar = [&](const std::string& title) {
        return "<tr><td style=" + q + "color: white;" + q + " align=center bgcolor=blue><b>" + title +
               "</b></td></tr>";
    };
    const struct {
        const char* what;
        std::string page;
        std::optional<std::string> name;
    } cases[] = {
        {"fight", fightPage, "a gnome"},
        {"empty monster", ">You're fighting <span id='monname'></span><", ""},
        {"monster twice falls through to results", fightPage + fightPage + results + "A Clearing</b>",
         "A Clearing"},
        {"results heading", results + "Treasure!</b>", "Treasure!"},
        {"single title bar", bar("Shop"), "Shop"},
        {"title bar Results:", bar("Results:"), std::nullopt},
        {"two title bars", bar("One") + bar("Two"), std::nullopt},
        {"nothing", "<html></html>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pageEncounterName(c.page), c.name) << c.what;
}

// ---- fight lines ---------------------------------------------------------------------------

TEST(FightLines, DayGroupsFightStartsAndAddresses) {
    auto day = [](const std::string& d, const std::string& requested, const std::string& retrieved,
                  const std::string& params = "Nothing", const std::string& page = fightPage) {
        Line l;
        l.state = setsWithDay(d);
        l.requested = requested;
        l.retrieved = retrieved;
        l.parameters = params;
        l.page = page;
        return l;
    };
    const std::vector<Line> log = {
        day("3", "/fight.php?ireallymeanit=5", "/fight.php?ireallymeanit=5"),
        day("3", "http://www.myr.test/adventure.php", "/fight.php?ireallymeanit=1"),
        day("4", "/fight.php", "/fight.php?x=1"),                      // no ireallymeanit: no fight start
        day("4", "/main.php", "/main.php?ireallymeanit=1"),            // another path: no fight start
        day("4", "/main.php", "/main.php", "Nothing", "<html></html>"),  // no encounter: no record at all
        day("3", "/fight.php", "/fight.php?ireallymeanit=2", R"(Just [("whichitem[]","7")])"),
        day("3 ", "/fight.php", "/fight.php?ireallymeanit=2"),          // day no number: "huh!"
    };
    ConsoleCapture console;
    const FightSummary s = summarizeFights(joinLines(log));
    EXPECT_EQ(s.first, "XXX");
    EXPECT_EQ(s.second, "XXX");
    EXPECT_EQ(s.number, 12345);
    ASSERT_EQ(s.days.size(), 3u);
    EXPECT_EQ(s.days[0].first, 3);
    EXPECT_EQ(s.days[1].first, 4);
    EXPECT_EQ(s.days[2].first, 3);
    ASSERT_EQ(s.days[0].second.size(), 2u);
    EXPECT_TRUE(s.days[1].second.empty());
    ASSERT_EQ(s.days[2].second.size(), 1u);
    EXPECT_EQ(s.days[0].second[0].kind, "fight");
    EXPECT_EQ(s.days[0].second[0].encounterName, "a gnome");
    EXPECT_EQ(s.days[0].second[0].statusText, statusJson("11"));
    EXPECT_EQ(s.days[0].second[0].fightUrl, uri("/fight.php?ireallymeanit=5"));
    EXPECT_EQ(s.days[0].second[1].fightUrl, uri("http://www.myr.test/adventure.php"));
    EXPECT_EQ(s.days[2].second[0].fightUrl, uri("/fight.php?whichitem%5B%5D=7"));
    EXPECT_EQ(console.out(), (std::vector<std::string>{
                                 "huh! session day is \"3 \"",
                                 "  [3:11] fight: a gnome [/fight.php?ireallymeanit=5]",
                                 "  [3:11] fight: a gnome [http://www.myr.test/adventure.php]",
                                 "  [3:11] fight: a gnome [/fight.php?whichitem%5B%5D=7]",
                             }));
}

TEST(FightLines, LoggedStateNothingFailsAndMissingDayDropsTheLine) {
    ConsoleCapture console;
    Line nothing;  // state "Nothing"
    EXPECT_NE(failureOf([&] { parseDayRecord(nothing.text()); }), "(no failure)");
    Line noDay;
    noDay.state = "Just " + printValue(StateSets{});
    EXPECT_FALSE(parseDayRecord(noDay.text()));
    Line noState;
    noState.state.reset();
    EXPECT_FALSE(parseDayRecord(noState.text()));
    EXPECT_NE(failureOf([&] { summarizeFights("\n"); }), "(no failure)");
}

// ---- summary -------------------------------------------------------------------------------

TEST(LogSummary, ZoneNumbers) {
    const struct {
        std::string address;
        FormPairs extra;
        std::optional<int> number;
    } cases[] = {
        {"/adventure.php?snarfblat=15", {}, 15},
        {"/adventure.php?snarfblat=015", {}, 15},
        {"/adventure.php", {{"snarfblat", "15"}}, 15},
        {"/adventure.php?snarfblat=abc", {{"adv", "15"}}, std::nullopt},
        {"/adventure.php?adv=15", {{"snarfblat", "16"}}, 16},
        {"/adventure.php?snarfblat=3", {{"snarfblat", "4"}}, 3},
        {"/adventure.php?snarfblat=15abc", {}, 15},
        {"/adventure.php?snarfblat=15.5", {}, std::nullopt},
        {"/adventure.php?snarfblat=1e3", {}, std::nullopt},
        {"/adventure.php?snarfblat=%20-2", {}, -2},
        {"/adventure.php", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<mpz_class> n = zoneNumber(uri(c.address), c.extra);
        EXPECT_EQ(n.has_value(), c.number.has_value()) << c.address;
        if (n && c.number) {
            EXPECT_EQ(*n, *c.number) << c.address;
        }
    }
}

TEST(LogSummary, EmptyLogAndFailures) {
    {
        ConsoleCapture console;
        EXPECT_TRUE(summarizeLog("").empty());
        EXPECT_EQ(console.out(),
                  (std::vector<std::string>{"parsed length OK: 0", "lastadvstuff:",
                                            "  (/hiddencity.php,\"The Hidden City\")"}));
    }
    ConsoleCapture console;
    EXPECT_NE(failureOf([&] { summarizeLog(Line{}.text() + "\n\n" + Line{}.text()); }), "(no failure)");
    EXPECT_NE(failureOf([&] { summarizeLog(joinLines({Line{}}, "\r\n")); }), "(no failure)");
    Line badLink = turnLine(1, "/main.php", "Z", "http://[bad");
    EXPECT_NE(failureOf([&] { summarizeLog(badLink.text()); }), "(no failure)");
}

TEST(LogSummary, TurnsZonesAndLines) {
    struct Case {
        const char* what;
        std::vector<Line> log;
        std::vector<std::string> lines;
    } cases[] = {
        {"all one turn", {turnLine(5, "/main.php"), turnLine(5, "/main.php")}, {}},
        {"5 5 6 6 7 in one zone",
         {turnLine(5, "/adventure.php?snarfblat=15"), turnLine(5, "/adventure.php?snarfblat=15"),
          turnLine(6, "/adventure.php?snarfblat=15"), turnLine(6, "/adventure.php?snarfblat=15"),
          turnLine(7, "/adventure.php?snarfblat=15")},
         {"[6-7] The Zone"}},
        {"ignored pages skipped from the newest",
         {turnLine(5, "/adventure.php?snarfblat=15"), turnLine(5, "/fight.php"), turnLine(5, "/charpane.php"),
          turnLine(6, "/main.php")},
         {"[6] The Zone"}},
        {"only ignored pages", {turnLine(5, "/fight.php"), turnLine(6, "/main.php")}, {}},
        {"unmatched request", {turnLine(5, "/charsheet.php"), turnLine(6, "/main.php")},
         {"[6] /charsheet.php ???    Nothing -- ???"}},
        {"adventure without zone number",
         {turnLine(5, "/adventure.php", "Z", "adventure.php"), turnLine(6, "/main.php")},
         {"[6] /adventure.php ???    Nothing -- ???"}},
        {"main.php matches an entry of main.php", {turnLine(5, "/main.php", "Home", "main.php"), turnLine(6, "/x.php")},
         {"[6] Home"}},
        {"A B A gives three lines",
         {turnLine(1, "/adventure.php?snarfblat=1", "A", "adventure.php?snarfblat=1"),
          turnLine(2, "/adventure.php?snarfblat=2", "B", "adventure.php?snarfblat=2"),
          turnLine(3, "/adventure.php?snarfblat=1", "A", "adventure.php?snarfblat=1"), turnLine(4, "/x.php")},
         {"[2] A", "[3] B", "[4] A"}},
        {"one link with two names: the earlier shown",
         {turnLine(1, "/adventure.php?snarfblat=1", "First", "adventure.php?snarfblat=1"),
          turnLine(2, "/adventure.php?snarfblat=1", "Second", "adventure.php?snarfblat=1"), turnLine(3, "/x.php")},
         {"[2-3] First"}},
        {"hidden city by path", {turnLine(1, "/hiddencity.php"), turnLine(2, "/x.php")}, {"[2] The Hidden City"}},
        {"two unmatched turns", {turnLine(1, "/a.php"), turnLine(2, "/a.php"), turnLine(3, "/x.php")},
         {"[2-3] /a.php ???    Nothing -- ???"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        EXPECT_EQ(summarizeLog(joinLines(c.log)), c.lines);
    }

    // A POST of /adventure.php with snarfblat=15, and the secret of a posted form masked.
    Line posted = turnLine(5, "/adventure.php");
    posted.parameters = R"(Just [("snarfblat","15")])";
    Line login = turnLine(6, "/login.php");
    login.parameters = R"(Just [("password","hunter2")])";
    ConsoleCapture console;
    EXPECT_EQ(summarizeLog(joinLines({posted, login, turnLine(7, "/x.php")})),
              (std::vector<std::string>{"[6] The Zone",
                                        R"([7] /login.php ???    Just [("password","********")] -- ???)"}));
    const auto out = console.out();
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out[3], "parsed length OK: 3");
    EXPECT_EQ(out[4], "lastadvstuff:");
    EXPECT_EQ(out[5], "  (/adventure.php?snarfblat=15,\"The Zone\")");
}

// ---- viewer --------------------------------------------------------------------------------

TEST(LogViewer, ListPage) {
    TempWorkdir wd;
    ConsoleCapture console;
    EXPECT_EQ(showLogs(std::nullopt), "<html><table>\n</table></html>");
    const std::string dir = Myr::getDirectory("detailed log");
    for (const char* name : {"bob-2-detailed.txt", "bob-10-detailed.txt", "bob-1-detailed.txt.bz2", "Bob-3-detailed.txt",
                             "Ann-Lee-3-detailed.txt", "zed-007-detailed.txt", "zed-1-detailedxtxt", "zed-2-detailed.txt.bz",
                             "x<y>-1-detailed.txt", "Ann Lee-4-detailed.txt"})
        writeFileBytes(dir + name, "");
    EXPECT_EQ(showLogs(std::nullopt),
              "<html><table>\n"
              "<tr><td>Ann Lee</td><td><a href=\"custom-logs?which=Ann+Lee-4\">4</a></td></tr>\n"
              "<tr><td>Ann-Lee</td><td><a href=\"custom-logs?which=Ann-Lee-3\">3</a></td></tr>\n"
              "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-3\">3</a></td></tr>\n"
              "<tr><td>bob</td><td><a href=\"custom-logs?which=bob-10\">10</a>, <a href=\"custom-logs?which=bob-2\">2</a>, "
              "<small><a href=\"custom-logs?which=bob-1\">1</a></small></td></tr>\n"
              "<tr><td>x&lt;y&gt;</td><td><a href=\"custom-logs?which=x%3Cy%3E-1\">1</a></td></tr>\n"
              "<tr><td>zed</td><td><a href=\"custom-logs?which=zed-7\">7</a></td></tr>\n"
              "</table></html>");
}

TEST(LogViewer, SummaryPagesPlainAndCompressed) {
    TempWorkdir wd;
    ConsoleCapture console;
    const std::string dir = Myr::getDirectory("detailed log");
    const std::string log = joinLines({turnLine(5, "/adventure.php?snarfblat=15", "<Zone & Co>"), turnLine(6, "/a.php"),
                                       turnLine(7, "/x.php")},
                                      "\r\n");
    writeFileBytes(dir + "Ann Lee-2-detailed.txt", log);
    const std::string expected = "<html><pre>[6] &lt;Zone &amp; Co&gt;\n[7] /a.php ???    Nothing -- ???" "</pre></html>";
    EXPECT_EQ(showLogs(std::string("Ann+Lee-2")), expected);
    EXPECT_EQ(showLogs(std::string("Ann%20Lee-2")), expected);

    compressFile(dir + "Ann Lee-2-detailed.txt", dir + "Ann Lee-2-detailed.txt.bz2");
    writeFileBytes(dir + "Ann Lee-2-detailed.txt", "not a log\r\n");  // the compressed one is shown
    EXPECT_EQ(showLogs(std::string("Ann+Lee-2")), expected);

    writeFileBytes(dir + "e-1-detailed.txt", "");
    EXPECT_EQ(showLogs(std::string("e-1")), "<html><pre></pre></html>");

    writeFileBytes(dir + "bad-1-detailed.txt.bz2", "BZh9 not really");
    EXPECT_NE(failureOf([&] { showLogs(std::string("bad-1")); }), "(no failure)");
    EXPECT_NE(failureOf([&] { showLogs(std::string("none-1")); }), "(no failure)");
    writeFileBytes(wd.file("secret-detailed.txt"), "");
    EXPECT_NE(failureOf([&] { showLogs(std::string("..%2F..%2F..%2Fsecret")); }), "(no failure)");
    EXPECT_NE(failureOf([&] { showLogs(std::string("../../../secret")); }), "(no failure)");
}

// ---- compression ---------------------------------------------------------------------------

TEST(LogCompression, StreamsReadByTheSystemToolAndBack) {
    TempWorkdir wd;
    // Logs with CR LF, every byte value, and more than one chunk.
    std::string big;
    for (int i = 0; i < 300000; ++i) big += char(i * 7 % 256);
    for (const std::string& bytes : {std::string(), std::string("a line\r\nnext\r\n"), big}) {
        writeFileBytes("plain", bytes);
        std::filesystem::remove("plain.bz2");
        compressFile("plain", "plain.bz2");
        EXPECT_EQ(decompressFile("plain.bz2"), bytes);
        EXPECT_TRUE(sameAfterDecompression("plain.bz2", "plain"));
        ASSERT_EQ(std::system("bzip2 -dc plain.bz2 > tool-out"), 0);
        EXPECT_EQ(readFileBytes("tool-out"), bytes);
        EXPECT_EQ(readFileBytes("plain.bz2").substr(0, 4), "BZh9");
    }
    writeFileBytes("plain", big + "x");
    EXPECT_FALSE(sameAfterDecompression("plain.bz2", "plain"));
    writeFileBytes("plain", big.substr(1));
    EXPECT_FALSE(sameAfterDecompression("plain.bz2", "plain"));

    // A file the system tool made reads back; cut or trailing data fails.
    writeFileBytes("tool-in", "made by the tool\r\n");
    ASSERT_EQ(std::system("bzip2 -9 -k tool-in"), 0);
    EXPECT_EQ(decompressFile("tool-in.bz2"), "made by the tool\r\n");
    const std::string packed = readFileBytes("tool-in.bz2");
    writeFileBytes("cut.bz2", packed.substr(0, packed.size() - 5));
    EXPECT_NE(failureOf([&] { decompressFile("cut.bz2"); }), "(no failure)");
    writeFileBytes("trailing.bz2", packed + "junk");
    EXPECT_NE(failureOf([&] { decompressFile("trailing.bz2"); }), "(no failure)");
    EXPECT_NE(failureOf([&] { decompressFile("missing.bz2"); }), "(no failure)");
}

TEST(LogCompression, OldAscensionsOnly) {
    TempWorkdir wd;
    ConsoleCapture console;
    const std::string dir = Myr::getDirectory("detailed log");
    writeFileBytes(dir + "Ann-1-detailed.txt", "one\r\n");
    writeFileBytes(dir + "Ann-3-detailed.txt", "");
    writeFileBytes(dir + "Ann-4-detailed.txt", "current\r\n");
    writeFileBytes(dir + "Ann-02-detailed.txt", "not a name the writer makes\r\n");
    writeFileBytes(dir + "Ann-Lee-2-detailed.txt", "another character\r\n");
    writeFileBytes(dir + "Ann-0-detailed.txt", "not an earlier ascension\r\n");
    compressOldLogs("Ann", 1);
    compressOldLogs("Ann", 0);
    EXPECT_TRUE(console.out().empty());

    compressOldLogs("Ann", mpz_class("100000000000000000000"));  // finishes at once
    console.clear();
    EXPECT_EQ(decompressFile(dir + "Ann-4-detailed.txt.bz2"), "current\r\n");
    std::filesystem::remove(dir + "Ann-4-detailed.txt.bz2");
    writeFileBytes(dir + "Ann-1-detailed.txt", "one\r\n");
    std::filesystem::remove(dir + "Ann-1-detailed.txt.bz2");
    writeFileBytes(dir + "Ann-3-detailed.txt", "");
    std::filesystem::remove(dir + "Ann-3-detailed.txt.bz2");
    writeFileBytes(dir + "Ann-4-detailed.txt", "current\r\n");

    compressOldLogs("Ann", 4);
    const std::string f1 = dir + "Ann-1-detailed.txt", f3 = dir + "Ann-3-detailed.txt";
    EXPECT_EQ(console.out(), (std::vector<std::string>{
                                 "compressing " + f1, "compressed " + f1, "compression ok, removing file " + f1,
                                 "compressing " + f3, "compressed " + f3, "compression ok, removing file " + f3}));
    EXPECT_EQ(listDirectory(dir),
              (std::vector<std::string>{"Ann-0-detailed.txt", "Ann-02-detailed.txt", "Ann-1-detailed.txt.bz2",
                                        "Ann-3-detailed.txt.bz2", "Ann-4-detailed.txt", "Ann-Lee-2-detailed.txt"}));
    EXPECT_EQ(decompressFile(f1 + ".bz2"), "one\r\n");
    EXPECT_EQ(decompressFile(f3 + ".bz2"), "");

    // A compressed log that exists already is reported and both files stay.
    console.clear();
    writeFileBytes(f1, "again\r\n");
    compressOldLogs("Ann", 4);
    EXPECT_EQ(console.out(), (std::vector<std::string>{"Error: " + printValue(f1 + ".bz2") + " already exists."}));
    EXPECT_EQ(readFileBytes(f1), "again\r\n");
    EXPECT_EQ(decompressFile(f1 + ".bz2"), "one\r\n");

    // A name that leaves the directory is refused.
    EXPECT_NE(failureOf([&] { compressOldLogs("../Ann", 2); }), "(no failure)");
}

TEST(LogCompression, BackgroundFailureGoesToStandardError) {
    TempWorkdir wd;
    ConsoleCapture console;
    startCompressOldLogs("a/b", 2);
    ASSERT_TRUE(console.waitForLines(1));
    ASSERT_EQ(console.err().size(), 1u);
    EXPECT_EQ(console.err()[0].rfind(std::string(program_invocation_short_name) + ": ", 0), 0u) << console.err()[0];
}
