/*
 * Checks the functions of HardcodedGameStuff.hpp in three manners: tables of inputs with their
 * expected results, scans compared with the regular-expression engine over generated text, and
 * downloads from loopback servers. For the downloads, a DataSources object points the host
 * settings at its own servers, a TempWorkdir gives a private "cache/data", and updateDataFiles or
 * load_data_file then runs against them. What came of a run is read from the cache files, the
 * captured console lines and the list of requested paths. The object with the servers has to exist
 * before the update starts, since its constructor sets the hosts. Host settings, process phase and
 * a posted interrupt belong to the whole process, so a test that changes the phase sets it back
 * itself.
 */
#include "HardcodedGameStuff.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Lua.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"
#include "State.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace HardcodedGameStuff;

namespace {

// The text in front of which the box is expected. DirectPlacementEqualsThePattern spells the same
// text out inside its regular expression, so the two have to change together.
const std::string kMarker = "<div style='overflow: auto'><center><table";
// npos can be no real position in a page, so it can stand for "no place found" in the same field
// as an index.
constexpr std::size_t kTop = std::string::npos;

// The message goes in as it is, without HTML escaping: markup, ampersands, quotes and line feeds
// in it have to come out unchanged.
std::string box(const std::string& colour, const std::string& message) {
    return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
           "</pre></td></tr></table></center><br>";
}

// The short form, without the centred table, which goes before the whole unchanged page when no
// place for the box is found.
std::string topNote(const std::string& colour, const std::string& message) {
    return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

}  // namespace

// The box goes before the last marker that has at least one character before it and at least one
// between it and a later "</body></html>". A marker that fails this gives way to an earlier one:
// with the second marker directly before the page end, the first gets the box. When no marker
// qualifies, the note goes on top. The closing tags are compared with their case.
TEST(MessageBox, PlacementCases) {
    // These are 28 characters, line ends included, so in the plain game page the box belongs at
    // index 28. The mixed CR LF and LF ends show that the page's own line ends are kept.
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
        // The second message holds markup and a line feed, the third is empty; an empty message
        // still gets its full box or note.
        for (const std::string message : {"Error: quorvex can't read state!", "<b>bold</b> & \"q\"\nline", ""}) {
            // The page is cut at the expected index and joined again around the box, so any byte
            // lost or changed on either side fails the comparison.
            const std::string want = c.at == kTop ? topNote("red", message) + c.page
                                                  : c.page.substr(0, c.at) + box("red", message) + c.page.substr(c.at);
            EXPECT_EQ(addErrorMessageToPage(message, c.page), want) << c.name << " / " << message;
        }
    }
    // The error function is the red case of the coloured one; a second colour shows that the
    // colour really is taken from the argument.
    EXPECT_EQ(addColoredMessageToPage("green", "ok", "x" + kMarker + "y</body></html>"),
              "x" + box("green", "ok") + kMarker + "y</body></html>");
}

// The leading "(.+)" of the pattern is greedy, which is what selects the last marker that can
// still match. Random pages put markers and page ends in orders that a hand-written table would
// hardly cover.
TEST(MessageBox, DirectPlacementEqualsThePattern) {
    // The placement as the regular expression defines it, over generated pages.
    const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
    // Marker and page end stand here three times each among 16 pieces, so each is drawn with a
    // chance of 3 in 16; with single entries few pages would match. The other pieces are near
    // misses, line ends and a byte above 127.
    const std::string pieces[] = {kMarker, kMarker, kMarker, "</body></html>", "</body></html>", "</body></html>",
                                  "</BODY></HTML>", "x", "x", "\n", "\r\n", "<div", "</body>", "a b",
                                  "<center><table", "\xe9"};
    std::mt19937 rng(20261221);
    int placed = 0;  // pages that got the box, so both roads are covered
    for (int n = 0; n < 4000; ++n) {
        std::string page;
        // Gives 0 to 8 pieces, so the empty page is among the generated ones.
        const int parts = int(rng() % 9);
        for (int i = 0; i < parts; ++i) page += pieces[rng() % std::size(pieces)];
        const auto m = Myr::matchGroups(pattern, page);
        std::string want;
        // The counter goes up only after both size checks hold. Its new value is at least 1, so as
        // a condition it is true and doesn't affect which branch runs.
        if (m.size() == 1 && m[0].size() == 5 && ++placed)
            want = m[0][0] + box("red", "M") + m[0][1] + m[0][2] + m[0][3] + m[0][4];
        else
            want = topNote("red", "M") + page;
        ASSERT_EQ(addErrorMessageToPage("M", page), want) << page;
    }
    // Without this bound the test could pass although nearly every page took the top-note branch
    // and the placement itself was hardly compared.
    EXPECT_GT(placed, 200);
}

// The pattern is searched for anywhere in the text unless it is anchored, a dot also matches a
// line feed, and case counts.
TEST(MessageBox, MatchesRegex) {
    EXPECT_TRUE(matchesRegex("b+", "abbc"));
    EXPECT_TRUE(matchesRegex("^a.c$", "a\nc"));
    EXPECT_FALSE(matchesRegex("^b", "abc"));
    EXPECT_FALSE(matchesRegex("B", "abc"));
}

// ---- version check ----------------------------------------------------------------

TEST(VersionCheck, AnswersThatAreTagsAndAnswersThatAreNot) {
    // One "v" and 99 letters make 100 characters, the longest tag that is accepted; the case with
    // one more letter gives "?".
    const std::string tag100 = "v" + std::string(99, 'a');
    // White space is removed wherever it stands, so "v1 .2" becomes "v1.2", and byte 0xA0 counts
    // as white space too. What is left has to be a small "v" and at least one more character;
    // underscore, plus and slash are refused. Everything else, an error page included, becomes "?"
    // and raises nothing.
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
    // The length is taken from the body, so these answers are complete and a "?" can't come from a
    // cut transfer.
    auto answer = [](const std::string& body, const char* status = "200 OK") {
        return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // The three answers are used up in order. The second is 101 characters long, one over the
    // limit for a tag, and the third is an error page. If a call reused the first result, the two
    // "?" expectations and the request count of 3 would fail.
    server.answers({answer("v1.2\n"), answer("v" + std::string(100, 'x')),
                    answer("<html>gone</html>", "404 Not Found")});
    EXPECT_EQ(latestVersion(), "v1.2");
    EXPECT_EQ(latestVersion(), "?");
    EXPECT_EQ(latestVersion(), "?");
    const auto requests = server.requests();
    // An assertion that ends the test, because the checks below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    // rfind with start 0 returns 0 only when the text begins with the given string. The expected
    // string stops before the minor HTTP version, which is therefore left open.
    EXPECT_EQ(requests[0].rfind("GET /quorvex/latest-version HTTP/1.", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: quorvex/2.16b-sablecut"), std::string::npos);
    EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);

    EXPECT_EQ(versionTag(), "v2.16b-sablecut");
    // A refused connection is raised to the caller, unlike a bad answer, which becomes "?". The
    // program's own tag is the same before and after, so it doesn't depend on the server.
    server.refuse();
    EXPECT_THROW(latestVersion(), std::exception);
    EXPECT_EQ(versionTag(), "v2.16b-sablecut");
}

// The message parameter is tried absent, as plain text, and as a command in encoded and
// capitalised form; the result is false in each case. Every address in the list has to parse,
// since the result of the parse is dereferenced unchecked.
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
    // The order of the three pairs matters, as the records are compared as lists of pairs and not
    // as maps.
    auto counter = [](const std::string& name, const std::string& turn, const std::string& length) {
        return Myr::FormPairs{{"name", name}, {"turn", turn}, {"length", length}};
    };
    Myr::StateSets sets;
    // The counters are saved to a file found through the character's name and the ascension
    // number, so both have to be in the session set before a counter can be added.
    sets.session = Myr::StateMap{{"character", "Ann"}, {"ascension number", "2"}, {"day", "1"}};
    h.state()->set(sets);
    // The 42 given here is the turn that both added counters are expected to carry.
    const Myr::CharpaneInfo pane = Myr::ChrpInf("Ann", 100, 42, 0);

    // Reads the stored text anew at each call, so a check after addTurnCounter sees the new value
    // and not an earlier copy.
    auto stored = [&] {
        return *getState(*h.state(), "ascension", "turn counters").get();
    };
    addTurnCounter("first", mpz_class(5), h.ref(), pane);
    EXPECT_EQ(Myr::maybeRead<Counters>(stored()), (Counters{{1, counter("first", "42", "5")}}));

    // Stored positions with gaps and repeats are renumbered; the new counter is last.
    setState(*h.state(), "ascension", "turn counters",
             Myr::printValue(Counters{{7, counter("a", "1", "2")}, {7, counter("b", "3", "4")}}));
    // Quotes and a byte above 127 have to survive the printing into the state and the reading
    // back.
    const std::string odd = "say \"hi\" \xe9";
    // A negative length is stored as it is. The two counters stored under number 7 become 1 and 2,
    // and the new one gets 3.
    addTurnCounter(odd, mpz_class(-3), h.ref(), pane);
    EXPECT_EQ(Myr::maybeRead<Counters>(stored()),
              (Counters{{1, counter("a", "1", "2")}, {2, counter("b", "3", "4")}, {3, counter(odd, "42", "-3")}}));
    // The saved file has to hold the same text as the state in memory, which shows that adding a
    // counter also saves it.
    EXPECT_EQ(readStateFile(ascensionStateFile("Ann", "2")).get().at("turn counters"), stored());

    // A stored list that can't be read raises and stays untouched; starting a new list instead
    // would drop the counters that were there.
    setState(*h.state(), "ascension", "turn counters", "[(1,garbage)]");
    EXPECT_THROW(addTurnCounter("x", 1, h.ref(), pane), std::exception);
    EXPECT_EQ(stored(), "[(1,garbage)]");

    // This handle was given no state sets, so there is nowhere to store the counter and the call
    // raises.
    FakeHandle empty;
    EXPECT_THROW(addTurnCounter("x", 1, empty.ref(), pane), std::exception);
}

// ---- data files: tables and parsers -------------------------------------------

namespace {

using Rows = std::vector<Row>;

std::string printedRows(const Rows& rows) { return Myr::printValue(rows); }

// The same Row object is filled again by every call of next, so push_back has to copy it. A text
// without any line raises Myr::UserError here.
Rows rowsOf(const std::string& text) {
    Rows rows;
    DataTableRows reader(text);
    for (Row row; reader.next(row);) rows.push_back(row);
    return rows;
}

}  // namespace

// The first line is dropped unread, whatever it holds; after it, empty lines and lines starting
// with "#" give no row. Columns are split at single tabs, so adjacent tabs and a trailing tab give
// empty columns. A carriage return isn't part of the line end: it stays in the last column, and a
// line of just CR becomes a row with the column "\r".
TEST(DataTable, RowsOfATableText) {
    struct Case {
        const char* name;
        std::string text;
        Rows rows;
    } cases[] = {
        {"first line is dropped even when it is data", "1\ta\n2\tb\n", {{"2", "b"}}},
        {"a comment as first line: every data row stays", "# header\n1\ta\n2\tb", {{"1", "a"}, {"2", "b"}}},
        {"only a first line", "header\n", {}},
        {"empty and # lines give no row, a space before # does", "h\n\n#c\n #x\n", {{" #x"}}},
        {"no tab: one column", "h\nabc\n", {{"abc"}}},
        {"two adjacent tabs: an empty middle column", "h\na\t\tb\n", {{"a", "", "b"}}},
        {"a trailing tab: an empty last column", "h\na\tb\t\n", {{"a", "b", ""}}},
        {"CR LF: the carriage return ends the last column", "h\r\na\tb\r\n\r\n", {{"a", "b\r"}, {"\r"}}},
        {"a last line without a line feed counts", "h\nx\ty", {{"x", "y"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(printedRows(rowsOf(c.text)), printedRows(c.rows)) << c.name;
    // The empty text has no first line to drop, which is an error; "header\n" has one and gives an
    // empty table.
    EXPECT_THROW(rowsOf(""), Myr::UserError);
}

// An item row needs a whole number in the first column and the name in the fourth; further columns
// are ignored. Space before the number is accepted, space or other text after it is not. An amount
// row takes a lower-cased name and a whole number in the second column, so "4\r" from a CR LF file
// is refused. Lower-casing covers bytes above 127: 0xC9 becomes 0xE9, printed as \233.
TEST(ItemTable, RowParsers) {
    struct Case {
        Row row;
        std::string desc;    // printed parseItemDescRow result
        std::string amount;  // printed parseFullnessRow result
    } cases[] = {
        {{"12", "x", "y", "Big Thing"}, "Just (12,\"Big Thing\")", "Nothing"},
        {{"007", "x", "y", "Seven", "extra"}, "Just (7,\"Seven\")", "Nothing"},
        {{" -3", "", "", "Minus"}, "Just (-3,\"Minus\")", "Nothing"},
        {{"12", "x", "y"}, "Nothing", "Nothing"},
        {{"12a", "x", "y", "n"}, "Nothing", "Nothing"},
        {{"12 ", "x", "y", "n"}, "Nothing", "Nothing"},
        {{"Hot DOG", "3"}, "Nothing", "Just (\"hot dog\",3)"},
        {{"Caf\xc9", "2", "more"}, "Nothing", "Just (\"caf\\233\",2)"},
        {{"fries", "1.5"}, "Nothing", "Nothing"},
        {{"fries", ""}, "Nothing", "Nothing"},
        {{"fries", "4\r"}, "Nothing", "Nothing"},
        {{"fries"}, "Nothing", "Nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Myr::printValue(c.row));
        EXPECT_EQ(Myr::printValue(parseItemDescRow(c.row)), c.desc);
        EXPECT_EQ(Myr::printValue(parseFullnessRow(c.row)), c.amount);
        // The spleen rows follow the same format as the fullness rows, so both parsers share one
        // expected value.
        EXPECT_EQ(Myr::printValue(parseSpleenRow(c.row)), c.amount);
    }
}

// Amounts are looked up by the lower-cased item name while the record keeps the item's own
// spelling. "hot dog" is listed with 3 and then 9, and the record gets 3. An item without an
// amount has no such key at all, and the items keep their order and their repeats.
TEST(ItemTable, RecordsTakeTheFirstAmountOfTheLowerCasedName) {
    const AmountTable fullness = {{"hot dog", 3}, {"hot dog", 9}, {"pie", 2}};
    const AmountTable spleen = {{"pie", 5}, {"pill", 1}};
    const std::vector<ItemDesc> items = {{5, "Hot Dog"}, {-2, "Pie"}, {8, "PILL"}, {9, "rock"}, {5, "Hot Dog"}};
    EXPECT_EQ(Myr::printValue(buildItemRecords(fullness, spleen, items)),
              "[[(\"name\",\"Hot Dog\"),(\"id\",\"5\"),(\"fullness\",\"3\")],"
              "[(\"name\",\"Pie\"),(\"id\",\"-2\"),(\"fullness\",\"2\"),(\"spleen\",\"5\")],"
              "[(\"name\",\"PILL\"),(\"id\",\"8\"),(\"spleen\",\"1\")],"
              "[(\"name\",\"rock\"),(\"id\",\"9\")],"
              "[(\"name\",\"Hot Dog\"),(\"id\",\"5\"),(\"fullness\",\"3\")]]");
}

// The ingredients are a printed value stored as text inside the record, so the whole result has
// its quotes escaped twice. An empty column still takes its number: "gin", "" and "soda" become 1,
// 2 and 3. A still recipe has exactly one ingredient and stores it without a number; none or two
// give nothing. The type word is matched with its case.
TEST(Recipes, RowParser) {
    struct Case {
        Row row;
        std::string printed;
    } cases[] = {
        {{"gin fizz", "MIX", "gin", "", "soda"},
         R"(Just ("gin fizz",[("type","cocktailcrafting"),("ingredients","[(1,\"gin\"),(2,\"\"),(3,\"soda\")]")]))"},
        {{"shot", "ACOCK"}, R"(Just ("shot",[("type","cocktailcrafting"),("ingredients","[]")]))"},
        {{"sour", "SCOCK", "a"}, R"(Just ("sour",[("type","cocktailcrafting"),("ingredients","[(1,\"a\")]")]))"},
        {{"moon", "BSTILL", "say \"x\""}, R"(Just ("moon",[("type","still"),("ingredient","\"say \\\"x\\\"\"")]))"},
        {{"moon", "MSTILL", "a"}, R"(Just ("moon",[("type","still"),("ingredient","\"a\"")]))"},
        {{"moon", "BSTILL", "a", "b"}, "Nothing"},
        {{"moon", "MSTILL"}, "Nothing"},
        {{"gin fizz", "mix", "gin"}, "Nothing"},
        {{"bread", "COOK", "flour"}, "Nothing"},
        {{"lonely"}, "Nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(Myr::printValue(parseRecipeRow(c.row)), c.printed) << Myr::printValue(c.row);
}

// The name runs to the last closing part on the line, so two entries on one line give one long
// name with the text between them. Around the quoted name only spaces may stand, or nothing; a tab
// makes the line no entry.
TEST(Semirares, LineParser) {
    struct Case {
        std::string line;
        std::optional<std::string> name;
    } cases[] = {
        {R"(    { "All The Rave", SEMIRARE },)", "All The Rave"},
        {R"(x{"Tight",SEMIRARE}y)", "Tight"},
        {"{\t\"Tabbed\", SEMIRARE }", std::nullopt},
        {R"({ "Quiet", semirare })", std::nullopt},
        {R"({ "Plain", ITEM })", std::nullopt},
        {R"({ "A", SEMIRARE }, { "B", SEMIRARE })", R"(A", SEMIRARE }, { "B)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSemirareLine(c.line), c.name) << c.line;
    EXPECT_EQ(parseSemirares(""), std::vector<std::string>{});
    // Each line gives at most one name. The carriage return after the closing brace does no harm,
    // and repeated names are kept in order.
    EXPECT_EQ(parseSemirares("{ \"a\", SEMIRARE }\r\nnothing\n{ \"a\", SEMIRARE }"),
              (std::vector<std::string>{"a", "a"}));
}

// The first text of the list is left out of the spoilers, so a list with one text gives "[]",
// while an empty list gives no entry. The choice number stays text, with its leading zeros. The
// list is taken up to the last "]," of the line: two entries on one line are therefore read as one
// list, which fails, and neither is found.
TEST(ChoiceSpoilers, LineParser) {
    struct Case {
        std::string line;
        std::string printed;
    } cases[] = {
        {R"(  12:["Name", "first", "second"],)", R"(Just [("choice number","12"),("spoilers","[\"first\",\"second\"]")])"},
        {R"(007:["only"],)", R"(Just [("choice number","007"),("spoilers","[]")])"},
        {R"(3:[],)", "Nothing"},
        {R"(3: ["a","b"],)", "Nothing"},
        {R"(3:['a','b'],)", "Nothing"},
        {R"(3:[1,2],)", "Nothing"},
        {R"(3:["a","b"])", "Nothing"},
        {R"(3:["a","b"], 4:["c","d"],)", "Nothing"},
        {R"(5:["caf\233","x\"y"],)", R"(Just [("choice number","5"),("spoilers","[\"x\\\"y\"]")])"},
    };
    for (const auto& c : cases) EXPECT_EQ(Myr::printValue(parseSpoilerLine(c.line)), c.printed) << c.line;
}

namespace {

// What the engine gives for the two line patterns, the reference for the
// one-pass parsers.
std::optional<std::string> semirareByPattern(const std::string& line) {
    const auto m = Myr::matchGroups("{ *\"(.*)\", *SEMIRARE *}", line);
    if (m.empty()) return std::nullopt;
    return m[0][0];
}
std::optional<ChoiceEntry> spoilerByPattern(const std::string& line) {
    const auto m = Myr::matchGroups("([0-9]+):(\\[.*\\]),", line);
    if (m.empty()) return std::nullopt;
    auto texts = Myr::maybeRead<std::vector<std::string>>(m[0][1]);
    // The check for an empty list has to come before the next statement, where begin() + 1 would
    // step past the end of an empty vector.
    if (!texts || texts->empty()) return std::nullopt;
    return ChoiceEntry{{"choice number", m[0][0]},
                       {"spoilers", Myr::printValue(std::vector<std::string>(texts->begin() + 1, texts->end()))}};
}

}  // namespace

TEST(LineParsers, OnePassScansGiveThePatternsFirstMatch) {
    using namespace std::string_literals;
    // Lines where the first or the longest match is easy to get wrong.
    const std::vector<std::string> semirareLines = {
        R"({ "a", SEMIRARE } { "b", SEMIRARE })", R"({ x { "a", SEMIRARE })", R"({"a", SEMIRARE)",
        R"({ "", SEMIRARE })", R"({ ", SEMIRARE })", R"({ "a",SEMIRARE}", SEMIRARE })",
        "{ \"a\0b\", SEMIRARE } { \"c\", SEMIRARE }"s, "{ \"a\", SEMIRARE }\0\", SEMIRARE }"s,
        "{ \"a\nb\", SEMIRARE }", R"({{ "a", SEMIRARE })", R"({ "a", SEMIRARE  }, SEMIRARE })",
        R"({ "a", SEMIRAREx }", SEMIRARE })", R"(}{ "a", SEMIRARE })",
    };
    // The expected value comes from the engine at run time, so these lines need no hand-written
    // results. The ones with a zero byte show that a scan must not take it for the end of the
    // text.
    for (const std::string& line : semirareLines) EXPECT_EQ(parseSemirareLine(line), semirareByPattern(line)) << line;
    const std::vector<std::string> spoilerLines = {
        R"(12:["a","b"], 3:["c"],)", R"(x:["a"], 7:["b","c"],)", R"(a1:["x","y"],)", R"(1:["a"]:["b","c"],)",
        "1:[\"a\",\"b\"],\0],"s, "1:[\0\"a\",\"b\"],"s, R"(1::["a","b"], 2:["c","d"],)", R"(:["a","b"],)",
        R"(1:[]]],)", R"(5:["x","y"] ],)",
    };
    for (const std::string& line : spoilerLines) EXPECT_EQ(parseSpoilerLine(line), spoilerByPattern(line)) << line;
    // Random lines over the patterns' own characters.
    std::mt19937 random(1234);
    // The s suffix makes a std::string of the full literal, so the zero byte at the end is part of
    // the alphabet; built from a plain char pointer, the string would stop before it.
    const std::string alphabet = "{ \"x,SEMIRA}0:[]1\n\0"s;
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        const int length = int(random() % 40);
        for (int k = 0; k < length; ++k) line += alphabet[random() % alphabet.size()];
        // Purely random characters would seldom form an entry. A third of the lines is therefore
        // wrapped as a semi-rare entry, with the random text repeated behind it, a third as a
        // choice entry, and the rest stays raw. Both parsers run on all three kinds.
        if (i % 3 == 0) line = "{ \"" + line + "\", SEMIRARE }" + line;
        if (i % 3 == 1) line = "1:[" + line + "],";
        ASSERT_EQ(parseSemirareLine(line), semirareByPattern(line)) << Myr::printValue(line);
        ASSERT_EQ(parseSpoilerLine(line), spoilerByPattern(line)) << Myr::printValue(line);
    }
}

// Entries count from the opening brace of advOptions on, including those on the same line, up to
// the line with the closing brace, which itself gives nothing. Entries before the block, after it,
// or in a text without the opening line are ignored.
TEST(ChoiceSpoilers, TheBlockRunsFromAdvOptionsToTheClosingBrace) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> numbers;
    } cases[] = {
        {"entries before, on and after the opening line",
         "1:[\"x\",\"a\"],\nvar advOptions = { 2:[\"x\",\"b\"],\n3:[\"x\",\"c\"],\n};\n4:[\"x\",\"d\"],\n", {"2", "3"}},
        {"an entry on the closing line does not count", "var advOptions = {\n5:[\"x\",\"e\"],\n6:[\"x\",\"f\"]};\n", {"5"}},
        {"a last entry without its comma gives nothing", "var advOptions = {\n5:[\"x\",\"e\"]\n};", {}},
        {"no opening line: no entries", "5:[\"x\",\"e\"],\n", {}},
        {"the opening line closes the block at once", "var advOptions = {}; 5:[\"x\",\"e\"],\n", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> numbers;
        // The choice number is the first pair of an entry, hence index 0.
        for (const auto& entry : parseChoiceSpoilers(c.text)) numbers.push_back(entry.at(0).second);
        EXPECT_EQ(numbers, c.numbers) << c.name;
    }
}

// The first number in an entry's brackets is the index of its label: 10:[1,0] puts id 10 in
// "Gems", and 11:[03] goes to index 3. Ids of the worthless block come after the group entries and
// go to the label spelled exactly "Worthless", so that group reads 9, 7, 8. The lines of a block
// are joined without a separator, which turns "12" and "34:1" into id 1234. An index too large for
// 64 bits must reach no group rather than wrap round to a valid one.
TEST(PulverizeGroups, GroupsOfTheScript) {
    const std::string names = "var groupNames = [\"Worthless\", \"Gems\", \"Worthless \", \"worthless\"];\n";
    struct Case {
        const char* name;
        std::string script;
        std::string printed;
    } cases[] = {
        {"worthless ids go to the exact label only, after the group entries",
         "var worthless = ({ 7:1,\n 8:1\n});\nvar groupList = ({ 9:[0], 10:[1,0],\n11:[03]\n});\n" + names,
         R"([("Worthless",[9,7,8]),("Gems",[10]),("Worthless ",[]),("worthless",[11])])"},
        {"no worthless block", "var groupList = ({\n9:[0],\n10:[0]\n});\n" + names,
         R"([("Worthless",[9,10]),("Gems",[]),("Worthless ",[]),("worthless",[])])"},
        {"lines of a block are joined: digits run together",
         "var worthless = ({ 12\n34:1\n});\nvar groupList = ({ 1:[3,0]\n2:[1]\n});\n" + names,
         R"([("Worthless",[1234]),("Gems",[2]),("Worthless ",[]),("worthless",[1])])"},
        {"group numbers beyond the labels reach no group",
         "var groupList = ({ 1:[0], 2:[5], 3:[99999999999999999999]\n});\nvar groupNames = [\"a\",\"b\",\"c\"];\n",
         R"([("a",[1]),("b",[]),("c",[])])"},
        {"a block that closes on its opening line is empty",
         "var worthless = ({ 5:1 });\nvar groupList = ({ 1:[0] });\nvar groupNames = [\"Worthless\"];\n",
         R"([("Worthless",[])])"},
        {"a block without its closing line runs to the end", "var groupNames = [\"a\"];\nvar groupList = ({ 1:[0]\n",
         R"([("a",[1])])"},
        {"no labels", "var groupList = ({\n1:[0]\n});\nvar groupNames = [];\n", "[]"},
        {"a label byte above 127", "var groupNames = [\"caf\xe9\"];\n", R"([("caf\233",[])])"},
    };
    for (const auto& c : cases) EXPECT_EQ(Myr::printValue(parsePulverizeGroups(c.script)), c.printed) << c.name;

    // A script has to hold exactly one line with the labels, so none and two both raise. The third
    // text has one, but its entry 1:[,3] fits the entry form, which allows commas anywhere, and
    // then has no number directly after the bracket to serve as index.
    for (const std::string& bad : {std::string("no names at all\n"), names + names,
                                  "var groupList = ({\n1:[,3]\n});\n" + names}) {
        EXPECT_THROW(parsePulverizeGroups(bad), Myr::UserError) << bad;
    }
}

TEST(PulverizeGroups, OnePassScansGiveThePatternsMatches) {
    using namespace std::string_literals;
    // The entry pattern finds a whole "id:[list]"; the part pattern then splits such an entry into
    // its id and its first number.
    const std::string worthless = "([0-9]+):1", entry = "([0-9]+:\\[[0-9,]+\\])", part = "([0-9]+):\\[([0-9]+)";
    // The search resumes right after the previous match, and the scans have to do the same. In
    // "12:134:1" the first match is "12:1", which leaves "34:1", so the ids are 12 and 34.
    auto check = [&](const std::string& block) {
        EXPECT_EQ(worthlessMatches(block), Myr::matchGroups(worthless, block)) << Myr::printValue(block);
        EXPECT_EQ(groupEntryMatches(block), Myr::matchGroups(entry, block)) << Myr::printValue(block);
        EXPECT_EQ(entryPartMatches(block), Myr::matchGroups(part, block)) << Myr::printValue(block);
    };
    // Blocks where the leftmost start, the longest end or the resumption
    // point is easy to get wrong.
    const std::vector<std::string> blocks = {
        "", "1", ":1", "12:1", "12:1234:1", "12:134:1", "1:1:1:1", "a1:1b22:10", "1:2:1", "12::1", "007:1",
        "1:[2]", "1:[2,3]34:[5]", "1:[]", "1:[,]", "1:[2", "1:[2,3:[4]", "1:[2]3:[4,]5:[,6]", "1:[[2]]",
        "12:[3 ]", "1:[2]]:[3]", "x:[1]", "1:[2:[3]]", "1:[0,1]:1", "12\0" "3:[4]"s, "1\0:1"s, "1:\0[2]"s,
        "9:[8,7]:1 6:1 5:[4", "1:[,2]", "123:[,]456:[78]", "00:[00]00:100",
    };
    for (const std::string& block : blocks) check(block);
    // Random blocks over the patterns' own characters; a block is also an
    // entry text when the scan of a group list finds it.
    std::mt19937 random(20260611);
    const std::string alphabet = "0123:[],1\0x"s;
    for (int i = 0; i < 3000; ++i) {
        std::string block;
        const int length = int(random() % 48);
        for (int k = 0; k < length; ++k) block += alphabet[random() % alphabet.size()];
        SCOPED_TRACE(Myr::printValue(block));
        check(block);
        // Feeds the found entries back into the second scan, the way the two are meant to be used
        // one after the other.
        for (const auto& found : groupEntryMatches(block))
            ASSERT_EQ(entryPartMatches(found[0]), Myr::matchGroups(part, found[0]));
        // The checks in the helper record a failure and go on; this ends the loop after the first
        // bad block, so that one mistake isn't reported thousands of times.
        if (HasFailure()) break;
    }
}

// ---- data files: stamps ----------------------------------------------------------

TEST(DataUpdate, StampChecks) {
    TempWorkdir dir;
    using namespace std::chrono;
    // The time is passed in and not read from the clock, which makes ages of exactly the limit
    // possible.
    const Myr::UtcTime now = Myr::UtcTime(seconds(1800000000));
    auto stamp = [](const std::string& tag, Myr::UtcTime t) {
        return Myr::printValue(std::pair<std::string, Myr::UtcTime>(tag, t));
    };
    const std::string tag = Myr::programTag();
    // Whether a stamp is due and how old it is are separate answers. A stamp with another
    // program's tag is due at any age, but its age is still given; an unreadable stamp is due and
    // has no age. The limit itself already counts as due: 24 hours is due, 100 ns less is not. A
    // stamp three hours in the future has the age -3 h and isn't due.
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        nanoseconds limit;
        bool due;
        std::optional<nanoseconds> age;
    } cases[] = {
        {"missing", std::nullopt, kLastUpdateLimit, true, std::nullopt},
        {"failed", "failed", kLastUpdateLimit, true, std::nullopt},
        {"a line end after the pair", stamp(tag, now - hours(1)) + "\n", kLastUpdateLimit, true, std::nullopt},
        {"one hour old", stamp(tag, now - hours(1)), kLastUpdateLimit, false, hours(1)},
        {"another tag", stamp("other/1", now - hours(1)), kLastUpdateLimit, true, hours(1)},
        {"exactly the update limit", stamp(tag, now - hours(24)), kLastUpdateLimit, true, hours(24)},
        {"just under the update limit", stamp(tag, now - hours(24) + nanoseconds(100)), kLastUpdateLimit, false,
         hours(24) - nanoseconds(100)},
        {"exactly the attempt limit", stamp(tag, now - minutes(120)), kLastAttemptLimit, true, minutes(120)},
        {"just under the attempt limit", stamp(tag, now - minutes(120) + nanoseconds(100)), kLastAttemptLimit,
         false, minutes(120) - nanoseconds(100)},
        {"in the future", stamp(tag, now + hours(3)), kLastAttemptLimit, false, -hours(3)},
        {"centuries ago", stamp(tag, Myr::UtcTime(-hours(24 * 365 * 290))), kLastAttemptLimit, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink("cache/data/last_update");
        if (c.content) writeFileBytes("cache/data/last_update", *c.content);
        const StampCheck check = checkStamp("cache/data/last_update", c.limit, now);
        EXPECT_EQ(check.due, c.due);
        // This stamp lies 290 years before 1970 and the time used here is 1.8e18 ns after it. The
        // distance is about 1.09e19 ns, more than the 9.22e18 that a 64-bit count holds, so just
        // the due answer is checked.
        if (std::string(c.name) != "centuries ago") {
            EXPECT_EQ(check.age, c.age);
        }
    }
    // This is the form in which the update's first console line shows the age: seconds with a
    // fraction, and a minus sign without brackets round it.
    EXPECT_EQ(Myr::printValue(std::optional<nanoseconds>(-nanoseconds(3600500000000LL))), "Just -3600.5s");
}

// ---- data files: downloads and the whole update ------------------------------------

namespace {

// The announced length fits the body. Tests that need a broken answer cut this text or write the
// raw bytes themselves.
std::string httpAnswer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Loopback servers standing in for the data sources, one per host setting, so
// a request shows which source it went to. Paths not served answer 404.
class DataSources {
public:
    // The hosts are read from the environment, so this object has to be built before the first
    // fetch of a test. Building another one replaces the settings with its own ports.
    DataSources() {
        for (const char* source : {"mirror", "repo", "scripts"}) {
            // The index creates the server inside the map. Map nodes don't move when further
            // entries are added, so the reference and the running server stay valid.
            LoopbackServer& server = servers_[source];
            server.handle([this, source = std::string(source)](const std::string& raw) {
                // Cuts the path out of the request line and puts the source's name before it. For
                // "GET /a.txt HTTP/1.1" the second space is at 10, so 6 characters from index 4
                // are taken and the mirror records "mirror/a.txt".
                const std::string path = source + raw.substr(4, raw.find(' ', 4) - 4);
                std::function<void()> gate;
                {
                    // The request is recorded before the gate runs, so a test can see it while the
                    // answer is still held back. The gate is copied here and called without the
                    // lock; calling it under the lock would block asked() for as long as the gate
                    // waits.
                    std::lock_guard<std::mutex> lock(m_);
                    asked_.push_back(path);
                    gate = gate_;
                }
                if (gate) gate();
                std::lock_guard<std::mutex> lock(m_);
                // The answer is looked up after the gate, so a file served or dropped in the
                // meantime counts.
                auto it = files_.find(path);
                return it == files_.end() ? httpAnswer("404 Not Found", "<html>no such file</html>") : it->second;
            });
        }
        auto host = [this](const char* source) { return "127.0.0.1:" + std::to_string(servers_[source].port()); };
        setenv("QUORVEX_MIRROR_HOST", host("mirror").c_str(), 1);
        setenv("QUORVEX_DATA_REPO_HOST", host("repo").c_str(), 1);
        setenv("QUORVEX_USERSCRIPT_HOST", host("scripts").c_str(), 1);
        // A value left in the environment would send the semi-rare request away from the default
        // place that serveAll provides.
        unsetenv("QUORVEX_SEMIRARE_SOURCE");
    }
    // source: "mirror", "repo" or "scripts".
    void serve(const std::string& source, const std::string& path, const std::string& body,
               const std::string& status = "200 OK") {
        std::lock_guard<std::mutex> lock(m_);
        files_[source + path] = httpAnswer(status, body);
    }
    // The answer as raw bytes, head included (a cut answer, say).
    void serveRaw(const std::string& source, const std::string& path, const std::string& raw) {
        std::lock_guard<std::mutex> lock(m_);
        files_[source + path] = raw;
    }
    void drop(const std::string& source, const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        files_.erase(source + path);
    }
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> lock(m_);
        return asked_;
    }
    void clearAsked() {
        std::lock_guard<std::mutex> lock(m_);
        asked_.clear();
    }
    // Runs before every answer.
    void setGate(std::function<void()> gate) {
        std::lock_guard<std::mutex> lock(m_);
        gate_ = std::move(gate);
    }

private:
    // Guards the answers, the recorded paths and the gate, which the servers' handlers and the
    // test use at the same time. It is mutable so that asked() can lock it in a const object.
    mutable std::mutex m_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> asked_;
    std::function<void()> gate_;
    // Last, so that the servers stop before what their handlers use goes.
    std::map<std::string, LoopbackServer> servers_;
};

// The path parts of mirrorBase() and upstreamDataDirectory(); served under any other prefix, the
// files would not be found and would answer 404.
const std::string kMirror = "/quorvex/files/data-mirror/";
const std::string kData = "/svnroot/myrtally/src/data/";

// Gives two items: the first line is dropped, "#skip" is no row and "bad" is no number. The update
// refuses to store an item table without the first name in exactly this spelling.
const std::string kItemDescs =
    "# itemdescs\n1\tdesc\tpic\tOrcish Frat House blueprints\n2\td\tp\tHot Dog\n#skip\nbad\td\tp\tx\n";
const std::string kFullness = "# fullness\nhot dog\t3\n";
// The CR LF ends leave "1\r" in the amount column, which isn't a number. This is why "Hot Dog" has
// a fullness but no spleen value in kItemsPrinted.
const std::string kSpleen = "# spleen\r\nHOT DOG\t1\r\n";
const std::string kConcoctions = "# concoctions\nfizz\tMIX\tgin\tsoda\nmoon\tBSTILL\tcorn\n";
// The name "All The Rave" is what the update looks for before it stores the semi-rares; with
// another spelling the old file stays.
const std::string kJava = "class X {\n  { \"All The Rave\", SEMIRARE },\n  { \"Other\", SEMIRARE }\n}\n";
const std::string kChoices = "var advOptions = {\n  5:[\"Name\",\"left\",\"right\"],\n};\n";
const std::string kPulverize =
    "var worthless = ({ 4:1\n});\nvar groupList = ({ 2:[1]\n});\nvar groupNames = [\"Worthless\",\"Food\"];\n";

const std::string kItemsPrinted =
    "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],"
    "[(\"name\",\"Hot Dog\"),(\"id\",\"2\"),(\"fullness\",\"3\")]]";

// Every file on the mirror but the spleen table, which only the upstream
// repository has; the semi-rare source upstream at its default place.
void serveAll(DataSources& sources) {
    sources.serve("mirror", kMirror + "itemdescs.txt", kItemDescs);
    sources.serve("mirror", kMirror + "fullness.txt", kFullness);
    sources.serve("repo", kData + "spleenhit.txt", kSpleen);
    sources.serve("mirror", kMirror + "concoctions.txt", kConcoctions);
    sources.serve("repo", "/svnroot/myrtally/src/net/myrtally/Myrtally.java", kJava);
    sources.serve("mirror", kMirror + "68727.user.js", kChoices);
    sources.serve("mirror", kMirror + "67792.user.js", kPulverize);
}

std::vector<std::string> cacheFiles() {
    std::vector<std::string> names;
    // Leaves out the two stamp files but no other name, so a temporary file left behind by an
    // update would show up in the comparison.
    for (const auto& n : listDirectory("cache/data"))
        if (n.rfind("last_", 0) != 0) names.push_back(n);
    return names;
}

}  // namespace

TEST(DataDownload, MirrorFirstThenUpstream) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    sources.serve("mirror", kMirror + "a.txt", "from the mirror");
    sources.serve("repo", kData + "a.txt", "from upstream");
    sources.serve("repo", kData + "b.txt", "b upstream");
    // The redirect has a body on purpose: if the status were not checked, "moved" would be taken
    // for data.
    sources.serve("mirror", kMirror + "c.txt", "moved", "301 Moved Permanently");

    EXPECT_EQ(load_data_file(upstreamDataDirectory() + "a.txt", mirrorBase() + "a.txt"), "from the mirror");
    // One request in total: when the mirror answers, upstream isn't asked.
    EXPECT_EQ(sources.asked(), std::vector<std::string>{"mirror" + kMirror + "a.txt"});
    EXPECT_TRUE(console.lines().empty());

    // An error page from the mirror is a failed fetch, never data.
    EXPECT_EQ(load_data_file(upstreamDataDirectory() + "b.txt", mirrorBase() + "b.txt"), "b upstream");
    ASSERT_EQ(console.out().size(), 1u);
    EXPECT_EQ(console.out()[0], "load_data_file exception: user error (" + mirrorBase() +
                                    "b.txt answered with status 404)");
    // So is a redirect, which is not followed; upstream failing too raises.
    console.clear();
    try {
        load_data_file(upstreamDataDirectory() + "c.txt", mirrorBase() + "c.txt");
        ADD_FAILURE() << "no failure";
    } catch (const Myr::UserError& e) {
        // The error that reaches the caller is the one from upstream. The mirror's failure appears
        // just as the console line counted below.
        EXPECT_EQ(e.message(), upstreamDataDirectory() + "c.txt answered with status 404");
    }
    EXPECT_EQ(console.out().size(), 1u);

    // An address that does not parse fails like an unreachable mirror.
    console.clear();
    EXPECT_EQ(load_data_file(upstreamDataDirectory() + "a.txt", "not an address"), "from upstream");
    ASSERT_EQ(console.out().size(), 1u);
    EXPECT_EQ(console.out()[0].rfind("load_data_file exception: ", 0), 0u);

    // An unreachable mirror: the transport's own line, then ours.
    console.clear();
    // The server is started to get a port that is known to be its own and is then closed, so a
    // connection to that port is refused. The address has to be read before that.
    LoopbackServer closed;
    const std::string deadMirror = closed.base() + "/a.txt";
    closed.refuse();
    EXPECT_EQ(load_data_file(upstreamDataDirectory() + "a.txt", deadMirror), "from upstream");
    ASSERT_FALSE(console.out().empty());
    EXPECT_EQ(console.out().back().rfind("load_data_file exception: ", 0), 0u);
}

// The download happens in the call itself, while the rows are parsed when get() is called. An
// empty table is therefore returned without trouble and fails later, whereas a file that neither
// source has raises at once.
TEST(DataDownload, FetchDataTableFailsWhereTheRowsAreRead) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    sources.serve("mirror", kMirror + "empty.txt", "");
    sources.serve("mirror", kMirror + "t.txt", "h\n1\t2\n");
    const auto empty = fetchDataTable<Row>("empty.txt", [](const Row& r) { return std::optional<Row>(r); });
    EXPECT_THROW(empty.get(), Myr::UserError);
    const auto table = fetchDataTable<Row>("t.txt", [](const Row& r) { return std::optional<Row>(r); });
    EXPECT_EQ(Myr::printValue(table.get()), "[[\"1\",\"2\"]]");
    EXPECT_THROW(fetchDataTable<Row>("none.txt", [](const Row& r) { return std::optional<Row>(r); }),
                 Myr::UserError);
}

TEST(DataDownload, AnAnswerCutShortIsAFailedFetch) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // Each broken answer has status 200 and stops before its announced end: short of its
    // Content-Length, or without the closing chunk and the empty line after it. In the chunk with
    // size "a", 10 bytes are announced and 3 arrive. The two complete answers show that the check
    // doesn't reject good ones.
    const struct {
        const char* name;
        std::string raw;
        bool whole;
    } cases[] = {
        {"Content-Length longer than the body", ok + "Content-Length: 100\r\n\r\nonly a part", false},
        {"Content-Length with nothing after the head", ok + "Content-Length: 5\r\n\r\n", false},
        {"chunked, closed before the last chunk", chunked + "5\r\nhello\r\n", false},
        {"chunked, closed inside a chunk", chunked + "a\r\nhel", false},
        {"chunked, closed inside a size line", chunked + "5\r\nhello\r\n1", false},
        {"chunked, last chunk without the closing line", chunked + "5\r\nhello\r\n0\r\n", false},
        {"chunked and whole", chunked + "5\r\nhello\r\n0\r\n\r\n", true},
        {"Content-Length and whole", ok + "Content-Length: 5\r\n\r\nhello", true},
    };
    sources.serve("repo", kData + "t.txt", "upstream");
    for (const auto& c : cases) {
        console.clear();
        sources.serveRaw("mirror", kMirror + "t.txt", c.raw);
        const std::string text = load_data_file(upstreamDataDirectory() + "t.txt", mirrorBase() + "t.txt");
        EXPECT_EQ(text, c.whole ? "hello" : "upstream") << c.name;
        const auto out = console.out();
        // Compares both ways: a cut answer has to end in a failure line, and a complete one must
        // not.
        EXPECT_EQ(!out.empty() && out.back().rfind("load_data_file exception: ", 0) == 0, !c.whole) << c.name;
    }
    console.clear();
    sources.serveRaw("mirror", kMirror + "t.txt", ok + "Content-Length: 100\r\n\r\nonly a part");
    load_data_file(upstreamDataDirectory() + "t.txt", mirrorBase() + "t.txt");
    EXPECT_EQ(console.out(), std::vector<std::string>{"load_data_file exception: user error (" + mirrorBase() +
                                                      "t.txt ended after 11 bytes, before the length it announced)"});
}

TEST(DataUpdate, ARecipeTableCutOnBothSourcesLeavesTheCacheAsItWas) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    // A first good run fills the cache, so that there is something for the failed run to keep.
    updateDataFiles();
    const std::string recipes = readFileBytes("cache/data/recipes");
    ASSERT_NE(recipes.find("moon"), std::string::npos);

    // Both sources die after the first recipe.
    const std::string whole = httpAnswer("200 OK", kConcoctions);
    // The head still announces the full length, but the body stops after the complete "fizz" line.
    // Read as a table, this would be a valid list with one recipe, so the length check alone tells
    // that it was cut.
    const std::string cut = whole.substr(0, whole.find("moon"));
    sources.serveRaw("mirror", kMirror + "concoctions.txt", cut);
    sources.serveRaw("repo", kData + "concoctions.txt", cut);
    // Text that isn't a stamp counts as due. With the fresh stamps of the first run in place, the
    // second one would do nothing.
    writeFileBytes("cache/data/last_update", "stale");
    writeFileBytes("cache/data/last_attempt", "stale");
    console.clear();
    updateDataFiles();
    const auto out = console.out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("Failed to update data files: user error (" + upstreamDataDirectory() + "concoctions.txt ended after", 0), 0u)
        << out.back();
    EXPECT_EQ(readFileBytes("cache/data/recipes"), recipes);
    EXPECT_EQ(readFileBytes("cache/data/last_update"), "failed");
}

namespace {

// A data mirror in a child process that answers one request with a body of
// the repeated line, so that only the downloading process's memory is measured.
class ForkedMirror {
public:
    ForkedMirror(const std::string& line, std::size_t bodySize) {
        // The address is zeroed, so the port is 0 and the system picks a free one, which
        // getsockname then reads back.
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("ForkedMirror: no listening socket");
        port_ = ntohs(a.sin_port);
        std::string block;
        while (block.size() < 65536) block += line;
        // Cuts the block to whole lines, so that repeating it never breaks one in the middle. With
        // 8-byte lines, 65536 / 8 * 8 leaves 65536 bytes.
        block.resize(65536 / line.size() * line.size());
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
        // The socket listens before the fork, so the parent may connect at once; the connection
        // waits in the queue until the child accepts it. The child doesn't return from serve and
        // so never runs the rest of the test.
        pid_ = ::fork();
        if (pid_ == 0) serve(head, block, bodySize);
        ::close(listen_);
    }
    // Waits for the child, which ends after it has answered one request. A test that builds a
    // mirror therefore has to fetch from it once.
    ~ForkedMirror() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }

private:
    // Runs in the child alone and leaves through _exit, which skips the exit handlers and buffered
    // output that the child has inherited from the test process.
    [[noreturn]] void serve(const std::string& head, const std::string& block, std::size_t bodySize) {
        const int c = ::accept(listen_, nullptr, nullptr);
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) ::_exit(1);
            request.append(buf, std::size_t(n));
        }
        // A write may take fewer bytes than it was given, which is usual for a large body on a
        // socket, so the rest is sent in further turns.
        auto writeAll = [&](const char* p, std::size_t n) {
            while (n > 0) {
                const ssize_t w = ::write(c, p, n);
                if (w <= 0) ::_exit(1);
                p += w;
                n -= std::size_t(w);
            }
        };
        writeAll(head.data(), head.size());
        for (std::size_t sent = 0; sent < bodySize;) {
            const std::size_t n = std::min(block.size(), bodySize - sent);
            writeAll(block.data(), n);
            sent += n;
        }
        ::close(c);
        ::_exit(0);
    }
    int listen_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
};

// On Linux the value is in KiB. It is the highest mark of this process since its start and doesn't
// fall again, so a difference of two readings counts just what went above the earlier peak. The
// child's memory isn't part of it.
long peakResidentKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

TEST(DataDownload, A64MiBTableOfShortLinesIsParsedInASmallMultipleOfItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own bookkeeping is not the parser's memory";
#endif
    TempWorkdir dir;
    ConsoleCapture console;
    constexpr std::size_t kBody = std::size_t(64) << 20;
    // 8 bytes a line, two columns: 8 Mi rows that the recipe parser refuses, so
    // that what is measured is the reading, not the values kept.
    ForkedMirror mirror("xy\tNONE\n", kBody);
    setenv("QUORVEX_MIRROR_HOST", ("127.0.0.1:" + std::to_string(mirror.port())).c_str(), 1);

    const long before = peakResidentKiB();
    std::size_t rows = 0;
    // Counts the rows as they pass through the parser. "NONE" is no recipe type, so all are
    // refused and none is kept.
    const auto recipes = fetchDataTable<Recipe>("concoctions.txt", [&](const Row& row) {
        ++rows;
        return parseRecipeRow(row);
    });
    // The rows are parsed by get(), so the second reading of the memory has to come after it.
    EXPECT_EQ(recipes.get().size(), 0u);
    const long grown = peakResidentKiB() - before;
    // 67108864 bytes in lines of 8 are 8388608 lines; the first is dropped as the header, which
    // leaves 8388607 rows.
    EXPECT_EQ(rows, kBody / 8 - 1);
    std::printf("peak memory of the 64 MiB download and parse: %ld KiB (%.2f times the body)\n", grown,
                double(grown) * 1024 / double(kBody));
    // The bound is 256 MiB for the text and the reading together. Keeping all 8 million rows as
    // vectors of strings would go far beyond it.
    EXPECT_LT(double(grown) * 1024, 4.0 * double(kBody));
}

TEST(DataUpdate, AFullRunWritesEveryFileAndBothStamps) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);

    const Myr::UtcTime before = Myr::nowUtc();
    updateDataFiles();
    // "[Nothing]" is the age of a stamp that doesn't exist yet. The two failure lines belong to
    // the files that only the upstream server has, and they don't make the run a failed one.
    const std::vector<std::string> expectedLines = {
        "Updating data files... [Nothing]",
        "load_data_file exception: user error (" + mirrorBase() + "spleenhit.txt answered with status 404)",
        "load_data_file exception: user error (" + mirrorBase() + "Myrtally.java answered with status 404)",
        "Data files updated."};
    EXPECT_EQ(console.out(), expectedLines);
    EXPECT_EQ(readFileBytes("cache/data/items"), kItemsPrinted);
    EXPECT_EQ(readFileBytes("cache/data/recipes"),
              R"([("fizz",[("type","cocktailcrafting"),("ingredients","[(1,\"gin\"),(2,\"soda\")]")]),)"
              R"(("moon",[("type","still"),("ingredient","\"corn\"")])])");
    EXPECT_EQ(readFileBytes("cache/data/semirares"), R"(["All The Rave","Other"])");
    EXPECT_EQ(readFileBytes("cache/data/choice-spoilers"),
              R"([[("choice number","5"),("spoilers","[\"left\",\"right\"]")]])");
    EXPECT_EQ(readFileBytes("cache/data/pulverize-groups"), R"([("Worthless",[4]),("Food",[2])])");

    // Both stamps hold the same pair: this program's tag and the run's start.
    const std::string update = readFileBytes("cache/data/last_update");
    EXPECT_EQ(update, readFileBytes("cache/data/last_attempt"));
    auto stamp = Myr::maybeRead<std::pair<std::string, Myr::UtcTime>>(update);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->first, Myr::programTag());
    // The stamp is taken during the call, so it has to lie between a time read before and one read
    // after.
    EXPECT_GE(stamp->second, before);
    EXPECT_LE(stamp->second, Myr::nowUtc());

    // The item file is the one the script bridge's item tables read.
    Myr::ItemTables tables(readFileBytes("cache/data/items"));
    EXPECT_EQ(Myr::printValue(tables.byId(2)), "Just [(\"name\",\"Hot Dog\"),(\"id\",\"2\"),(\"fullness\",\"3\")]");

    // A fresh stamp: the next run asks nothing and prints nothing.
    sources.clearAsked();
    console.clear();
    updateDataFiles();
    EXPECT_TRUE(sources.asked().empty());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"choice-spoilers", "items", "pulverize-groups", "recipes",
                                                      "semirares"}));
}

TEST(DataUpdate, AFailedSourceKeepsTheOldCacheAndMarksTheUpdateFailed) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    // The mirror doesn't have this table either, so now both sources fail.
    sources.drop("repo", kData + "spleenhit.txt");
    writeFileBytes("cache/data/items", "old items");
    writeFileBytes("cache/data/pulverize-groups", "old groups");
    // Another program version stamped both an hour ago.
    const std::string oldStamp = Myr::printValue(
        std::pair<std::string, Myr::UtcTime>("quorvex/0.1", Myr::nowUtc() - std::chrono::hours(1)));
    writeFileBytes("cache/data/last_update", oldStamp);
    writeFileBytes("cache/data/last_attempt", oldStamp);

    updateDataFiles();
    const auto out = console.out();
    // The heading, the mirror's failure for the spleen table and the final failure. The last two
    // name different addresses, which shows that upstream was tried.
    ASSERT_EQ(out.size(), 3u);
    // The stamp is an hour old and thus within the limit; its foreign tag is what makes the update
    // due. The digits after the point depend on the run time, so just the start of the line is
    // compared.
    EXPECT_EQ(out[0].rfind("Updating data files... [Just 3600.", 0), 0u) << out[0];
    EXPECT_EQ(out[2], "Failed to update data files: user error (" + upstreamDataDirectory() +
                          "spleenhit.txt answered with status 404)");
    EXPECT_EQ(readFileBytes("cache/data/last_update"), "failed");
    EXPECT_EQ(readFileBytes("cache/data/items"), "old items");
    EXPECT_EQ(readFileBytes("cache/data/pulverize-groups"), "old groups");
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"items", "pulverize-groups"}));  // no temporary left

    // The attempt is fresh: no retry until it is two hours old.
    const std::string attempt = readFileBytes("cache/data/last_attempt");
    // The attempt was stamped anew although the run failed. That stamp holds back the next call,
    // since "failed" in last_update is due by itself.
    EXPECT_NE(attempt, oldStamp);
    sources.clearAsked();
    console.clear();
    updateDataFiles();
    EXPECT_TRUE(sources.asked().empty());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(readFileBytes("cache/data/last_attempt"), attempt);
}

TEST(DataUpdate, FailedSanityChecksKeepTheirFilesAndTheChainGoesOn) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    // Well-formed, but with the expected name in small letters, so the table parses and then fails
    // the check on its content. The semi-rare source below is changed in the same way.
    sources.serve("mirror", kMirror + "itemdescs.txt", "h\n1\td\tp\torcish frat house blueprints\n");
    sources.serve("mirror", kMirror + "Myrtally.java", "{ \"all the rave\", SEMIRARE }\n");
    writeFileBytes("cache/data/items", "old items");
    writeFileBytes("cache/data/semirares", "old semirares");

    updateDataFiles();
    // The failed item check prints its message twice, with the number of items and the data
    // between. The Java source is now on the mirror, so the spleen table is the one fallback left.
    // The run still ends as updated, because a failed check skips its own file and nothing else.
    const std::vector<std::string> expectedLines = {
        "Updating data files... [Nothing]",
        "load_data_file exception: user error (" + mirrorBase() + "spleenhit.txt answered with status 404)",
        "  ---   ",
        "Error parsing item names!",
        "  ---   ",
        "  1 items, data:",
        "      [[(\"name\",\"orcish frat house blueprints\"),(\"id\",\"1\")]]",
        "  ---   ",
        "Error parsing item names!",
        "  ---   ",
        "Error parsing semirares!",
        "Data files updated."};
    EXPECT_EQ(console.out(), expectedLines);
    EXPECT_EQ(readFileBytes("cache/data/items"), "old items");
    EXPECT_EQ(readFileBytes("cache/data/semirares"), "old semirares");
    EXPECT_EQ(readFileBytes("cache/data/pulverize-groups"), R"([("Worthless",[4]),("Food",[2])])");
}

// The data line of a failed sanity check quotes the downloaded table: the
// served request's passwords masked, then cut to 4 KiB.
TEST(DataUpdate, TheDataLineOfAFailedSanityCheckIsMaskedThenCut) {
    const Myr::Uri served = *Myr::Uri::parseReference("/main.php?password=SECRETSECRET");
    const std::optional<Myr::FormPairs> noForm;
    const std::string printedStart = "[[(\"name\",\"";
    const std::string printedEnd = "\"),(\"id\",\"1\")]]";
    // The password starts 10 bytes before the cut.
    const std::string pad(4096 - printedStart.size() - 10, 'n');
    // In the third case the printed start takes 11 bytes and the padding 4075, so the password
    // begins at 4086 and the cut at 4096 falls inside it. Cutting first would leave the 10 letters
    // "SECRETSECR", which no longer equal the password and would stay unmasked.
    struct Case {
        const char* what;
        std::string name, shown;  // the item's name, as the line quotes it before the cut
    } cases[] = {
        {"short", "hot SECRETSECRET", "hot ********"},
        {"long", std::string(5000, 'n'), std::string(5000, 'n')},
        {"straddling the cut", pad + "SECRETSECRET" + std::string(100, 'm'), pad + "********" + std::string(100, 'm')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempWorkdir dir;
        ConsoleCapture console;
        DataSources sources;
        serveAll(sources);
        sources.serve("mirror", kMirror + "itemdescs.txt", "h\n1\td\tp\t" + c.name + "\n");
        // The masking applies while this object lives, so it has to enclose the update.
        const Myr::RequestSecretsScope scope(served, noForm);
        updateDataFiles();
        const auto out = console.out();
        EXPECT_NE(std::find(out.begin(), out.end(), "      " + Myr::cutForLog(printedStart + c.shown + printedEnd)), out.end());
        // Looks for the first half of the password, so that a part of it is found as well as the
        // whole.
        for (const std::string& line : out) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 80);
    }
}

TEST(DataUpdate, AnUnreadableScriptEndsTheChainBeforeItsFile) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    // The script twice over holds two lines with labels, which the parser refuses by raising.
    sources.serve("mirror", kMirror + "67792.user.js", kPulverize + kPulverize);
    writeFileBytes("cache/data/pulverize-groups", "old groups");
    updateDataFiles();
    ASSERT_FALSE(console.out().empty());
    EXPECT_EQ(console.out().back(),
              "Failed to update data files: user error (pulverize groups: 2 lines hold \"var groupNames\", "
              "expected exactly one)");
    EXPECT_EQ(readFileBytes("cache/data/pulverize-groups"), "old groups");
    // The files are written one by one as the chain runs, not together at the end: the items are
    // already the new ones although the run counts as failed.
    EXPECT_EQ(readFileBytes("cache/data/items"), kItemsPrinted);
    EXPECT_EQ(readFileBytes("cache/data/last_update"), "failed");
}

TEST(DataUpdate, StampsThatDecideAlone) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    const std::string fresh =
        Myr::printValue(std::pair<std::string, Myr::UtcTime>(Myr::programTag(), Myr::nowUtc()));
    // A fresh last_update: last_attempt is not even read.
    writeFileBytes("cache/data/last_update", fresh);
    ::mkdir("cache/data/last_attempt", 0755);
    // The directory in place of last_attempt would make reading that stamp fail, so a quiet return
    // shows that it wasn't touched.
    EXPECT_NO_THROW(updateDataFiles());
    // A due last_update and a fresh last_attempt: nothing happens.
    ::rmdir("cache/data/last_attempt");
    writeFileBytes("cache/data/last_update", "failed");
    writeFileBytes("cache/data/last_attempt", fresh);
    updateDataFiles();
    EXPECT_TRUE(sources.asked().empty());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(readFileBytes("cache/data/last_update"), "failed");
    // Just the two stamps themselves: no data file and no temporary file has appeared.
    EXPECT_EQ(listDirectory("cache/data").size(), 2u);
}

TEST(DataUpdate, AMissingCacheDirectoryIsRaisedAfterTheFirstLine) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    ASSERT_EQ(::rmdir("cache/data"), 0);
    // Without its directory the stamp can't be written, and this error reaches the caller instead
    // of becoming a "Failed to update" line. It comes before the first download, so no source is
    // asked.
    EXPECT_THROW(updateDataFiles(), Myr::IoError);
    EXPECT_EQ(console.out(), std::vector<std::string>{"Updating data files... [Nothing]"});
    EXPECT_TRUE(sources.asked().empty());
}

TEST(DataUpdate, OnlyOneUpdateRunsAtATime) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    // The first download waits until the second update has come and gone.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waiting{0};
    // Holds the first run inside its first request and tells the test that it has got there. The
    // flag is tested under the lock, so a release that comes before the wait isn't missed.
    sources.setGate([&] {
        std::unique_lock<std::mutex> lock(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    std::thread first([] { updateDataFiles(); });
    bool arrived;
    {
        std::unique_lock<std::mutex> lock(m);
        // The wait is limited to five seconds, so that an update which asks nothing makes the test
        // fail rather than hang.
        arrived = cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting > 0; });
    }
    // Must not be an ASSERT: leaving the test here would destroy the joinable thread, which ends
    // the whole program.
    EXPECT_TRUE(arrived);
    // A stale attempt stamp cannot make the second run start downloads.
    ::unlink("cache/data/last_attempt");
    updateDataFiles();
    // The one request is that of the held first run. With the attempt stamp removed, just the
    // running update can be what turned the second call away.
    EXPECT_EQ(sources.asked().size(), 1u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    const auto out = console.out();
    // The heading is printed once per run that really starts, so a count of 1 shows that the
    // second call returned before it.
    EXPECT_EQ(std::count(out.begin(), out.end(), "Updating data files... [Nothing]"), 1);
    EXPECT_EQ(out.back(), "Data files updated.");
}

TEST(DataUpdate, AnInterruptOutsideAFetchEndsTheStartUpUpdate) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    serveAll(sources);
    // In this phase a posted interrupt ends the update. It is posted before the run and noticed
    // before the first fetch, so no source is asked.
    setProcessPhase(ProcessPhase::Downloading);
    postInterrupt();
    updateDataFiles();
    // The phase holds for the whole process; left as it was, it would change how later updates
    // treat an interrupt.
    setProcessPhase(ProcessPhase::Starting);
    EXPECT_EQ(console.out(), (std::vector<std::string>{"Updating data files... [Nothing]",
                                                       "Failed to update data files: user interrupt"}));
    EXPECT_EQ(readFileBytes("cache/data/last_update"), "failed");
    EXPECT_TRUE(sources.asked().empty());
    // Outside the start-up downloads an interrupt is not the update's.
    postInterrupt();
    ::unlink("cache/data/last_attempt");
    console.clear();
    // In the starting phase the run goes through and leaves the interrupt pending, which the last
    // line confirms by taking it, so that it isn't carried into another test. The attempt stamp
    // was removed first because a fresh one would stop this run.
    updateDataFiles();
    EXPECT_EQ(console.out().back(), "Data files updated.");
    EXPECT_TRUE(takeInterrupt());
}

TEST(DataDownload, AnInterruptDuringAMirrorFetchFailsThatFetchOnly) {
    TempWorkdir dir;
    ConsoleCapture console;
    DataSources sources;
    sources.serve("mirror", kMirror + "a.txt", "from the mirror");
    sources.serve("repo", kData + "a.txt", "from upstream");
    // The mirror is slow to answer; the interrupt comes while its answer is awaited.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    sources.setGate([fired] {
        // exchange gives the earlier value, so the first request alone posts the interrupt and is
        // delayed. The upstream request that follows is answered at once.
        if (fired->exchange(true)) return;
        postInterrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    setProcessPhase(ProcessPhase::Downloading);
    const std::string text = load_data_file(upstreamDataDirectory() + "a.txt", mirrorBase() + "a.txt");
    setProcessPhase(ProcessPhase::Starting);
    // The interrupt is used up by the mirror's fetch, which fails like any other, and the fallback
    // to upstream then runs undisturbed.
    EXPECT_EQ(text, "from upstream");
    EXPECT_EQ(console.out(), std::vector<std::string>{"load_data_file exception: user interrupt"});
}

TEST(DataUpdate, BackgroundCheckReportsAnEscapingFailureOnStandardError) {
    TempWorkdir dir;
    ConsoleCapture console;
    ASSERT_EQ(::rmdir("cache/data"), 0);
    startDataFileCheck();
    // Two lines are expected: the heading on standard output and the failure on standard error.
    // They come from another thread, so the test has to wait before it looks.
    ASSERT_TRUE(console.waitForLines(2));
    ASSERT_EQ(console.err().size(), 1u);
    EXPECT_EQ(console.err()[0].rfind("quorvex: cache/data/temp-file.tmp: mkstemps: ", 0), 0u) << console.err()[0];
    // The background work has to end before the console capture and the temporary directory are
    // destroyed.
    waitForBackgroundIdle();
}
