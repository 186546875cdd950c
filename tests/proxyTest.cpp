#include "proxy.hpp"
#include "Logging.hpp"
#include "Platform.hpp"
#include "Myr/Connection.hpp"
#include "Myr/Mask.hpp"
#include "State.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/GameServer.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

// Gives the headers as an ordered list of pairs, so a comparison notices a header that moved or
// came twice. That matters here because the plain road sends Content-Type two times and the script
// road once.
HeaderList pairs(const Response& r) { return headerPairs(r.headers); }

}  // namespace

// ---- the main request pipeline ----------------------------------------------------------------

namespace {

// Session state files are named by this hash, as in "session-<hash>.state". What is hashed is the
// cookie's value, without the "PHPSESSID=" in front or attributes such as "; path=/" behind it, as
// the login tests show.
const std::string kSessionId = md5Hex("abc123");  // of the cookie "PHPSESSID=abc123"

// The two parts are joined without a separator, so the directory string has to end in one. This
// path is for checks on the file system; readStateFile and writeStateFile are given the bare name.
std::string stateFile(const std::string& name) { return getDirectory("state") + name; }

// A handle whose page operations are the fake's, with the main processPage.
RefType withMainProcessing(const FakeHandle& fake) {
    // One handle is taken from the fake and its parts are passed on in the constructor's order:
    // page processing, the two retrievals, the status read and refresh, then connection, state,
    // session data and log channel. The first alone is replaced, so fetches still go to the fake
    // and state set through fake.state() is what mainProcessPage works on.
    const RefType f = fake.ref();
    return RefType(mainProcessPage, f.rawRetrievePage(), f.nochangeRawRetrievePage(), f.readstatus(),
                   f.refreshstatus(), f.connection(), f.state(), f.sessionData(), f.logChannel());
}

// The five sets with a session set naming Bob, ascension 5, day 9.
StateSets bobState() {
    // The other four sets stay as the default constructor leaves them. The three names decide the
    // file names that tests look for: "char-Bob.state", "ascension-Bob-5.state" and
    // "day-Bob-5-9.state". The pwd value is the hash that requests to the proxy's own pages have
    // to send.
    StateSets s;
    s.session = StateMap{{"character", "Bob"}, {"ascension number", "5"}, {"day", "9"}, {"pwd", "f00d"}};
    return s;
}

// The once-a-second console lines (a failing refresh, a skipped background
// job) are limited process-wide: a run of the same test just before, in this
// process (--gtest_repeat), would silence this run's line.
void waitPastOnceASecondLines() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// Compares whole lines, so text added before or after the expected message makes the check fail.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool hasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
    // A reverse search that starts at position 0 can match there and nowhere else, which makes
    // this a prefix test. It serves lines whose end varies, such as error messages that carry a
    // traceback.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

// A working directory with the default scripts and fresh data stamps, and a
// request context on the loopback game, which serves a character and "/main.php".
struct ScriptedGame {
    // The declaration order matters. The working directory comes first so that files written later
    // land in it, and the game comes before the context that is built on it. Destruction runs the
    // other way round, so the context goes before the server and the directory goes last.
    TempWorkdir dir;
    ConsoleCapture console;
    Game game;
    MainContext m{game};
    // The body runs once the members exist, so the scripts and data stamps land in the temporary
    // directory. The routes are in place before a test can send its first request.
    ScriptedGame() {
        defaultScripts();
        freshDataStamps();
        game.serveCharacter();
        game.route("/main.php", answer200("<main>"));
    }
};

// A working directory and a request context on the loopback game, which
// answers the status and "/main.php".
struct StatusGame {
    // Same member order as in ScriptedGame and for the same reason. No scripts are written here,
    // so tests using it call the handle's operations directly, unless they write scripts of their
    // own.
    TempWorkdir dir;
    ConsoleCapture console;
    Game game;
    MainContext m{game};
    StatusGame() {
        game.route("/api.php", answer200(kStatus));
        game.route("/main.php", answer200("<main>"));
    }
};

}  // namespace

// Follows the status cache through one life: filled by a read, emptied by a retrieval that goes
// through rawRetrievePage, filled again by the background refresh, and left as it is by
// nochangeRawRetrievePage.
TEST(MainHandle, StatusIsCachedUntilARetrievalEmptiesItAndTheRefreshFillsIt) {
    StatusGame g;
    const ConsoleCapture& console = g.console;
    Game& game = g.game;
    const MainContext& m = g.m;
    const RefType ref = m.handle();

    // Two reads and one request: the first asks the game and fills the cache, the second is
    // answered from it.
    EXPECT_EQ(ref.readstatus()(ref), kStatus);
    EXPECT_EQ(ref.readstatus()(ref), kStatus);
    EXPECT_EQ(game.requestsFor("/api.php").size(), 1u);

    // A post: the cache is emptied, the page retrieved, then one refresh fetches the status again.
    const PageResult page = ref.rawRetrievePage()(ref, *Uri::parseReference("/main.php"), FormPairs{{"password", "pw"}, {"a", "1"}});
    EXPECT_EQ(page.pageText, "<main>");
    EXPECT_EQ(page.finalUri.toString(), game.base() + "main.php");
    // This shows that the second status request reached the server, not that its answer has been
    // stored. The cache is filled later on the refresh thread, which is why the loop below polls
    // it.
    ASSERT_TRUE(game.waitFor("/api.php", 2));
    // Waits at most 500 times 10 ms, about five seconds. Running out of time does not fail here;
    // the comparison after the loop then reports an empty cache.
    for (int i = 0; i < 500 && !m.context.sessionData->statusCache.get().text; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m.context.sessionData->statusCache.get().text, kStatus);
    EXPECT_EQ(ref.readstatus()(ref), kStatus);
    // Still two requests, the first read and the refresh. The read just above was answered from
    // the cache that the refresh had filled.
    EXPECT_EQ(game.requestsFor("/api.php").size(), 2u);
    // The search text starts with the blank line that ends the request headers, so the form has to
    // be at the very start of the body. The game gets the real password here, while the log
    // further down shows it masked.
    EXPECT_NE(game.requestsFor("/main.php").at(0).find("\r\n\r\npassword=pw&a=1"), std::string::npos);

    // A retrieval that leaves the status alone.
    ref.nochangeRawRetrievePage()(ref, *Uri::parseReference("/main.php"), std::nullopt);
    // The cached text survives this kind of retrieval, which the status fetch itself uses. The
    // time of the last retrieval is recorded all the same.
    EXPECT_EQ(m.context.sessionData->statusCache.get().text, kStatus);
    EXPECT_TRUE(m.context.sessionData->lastRetrievalTime.get());

    // The retrieval log names the address and the masked parameters, never the password.
    drainLogChannel(*m.context.logChannel);
    // Read after the drain, so that lines still waiting in the channel are in the file.
    const std::string http = readFileBytes("http-log.txt");
    EXPECT_NE(http.find("/main.php Just [(\"password\",\"********\"),(\"a\",\"1\")]"), std::string::npos) << http;
    EXPECT_EQ(http.find("\"pw\""), std::string::npos);
    EXPECT_TRUE(console.lines().empty());
}

// Runs the main status operations over a scripted fetch, so a test step can decide what happens
// while a status request is under way. The counter tells a cached answer from a fetched one.
TEST(MainHandle, AStatusFetchedAcrossARetrievalIsNotKeptAndFailuresLeaveTheCacheEmpty) {
    FakeHandle fake;
    auto data = fake.sessionData();
    int fetches = 0;
    bool retrieveDuringFetch = true;
    bool fail = false;
    // The status fetch: a retrieval empties the cache while it runs, or it fails.
    RetrievePageOp nochange = [&](const RefType&, const Uri& uri, const OptionalForm&) {
        // Counted before the failure is raised, so failed fetches are part of the totals checked
        // below.
        ++fetches;
        if (fail) throw IoError("connect: Connection refused");
        if (retrieveDuringFetch) data->clearStatusCache();
        return PageResult{kStatus, uri.resolvedAgainst(*Uri::parseAbsolute("http://www.myr.test/")), {}};
    };
    const RefType f = fake.ref();
    // The status read and refresh are the real ones and reach the game through the handle's third
    // operation, the lambda above. That is how they can be observed without a server. The session
    // data is the same object the lambda empties, so the emptying hits the cache under test.
    const RefType ref(f.processPage(), f.rawRetrievePage(), nochange, mainReadstatus, mainRefreshstatus,
                      f.connection(), f.state(), data, f.logChannel());

    EXPECT_EQ(mainReadstatus(ref), kStatus);
    EXPECT_FALSE(data->statusCache.get().text);  // fetched before the retrieval ended: not served later
    retrieveDuringFetch = false;
    // With no retrieval in the way the refresh keeps what it fetched, and the read that follows
    // needs no request of its own.
    mainRefreshstatus(ref);
    EXPECT_EQ(data->statusCache.get().text, kStatus);
    EXPECT_EQ(mainReadstatus(ref), kStatus);
    // One fetch for the first read, whose result was not kept, and one for the refresh. The last
    // read added none.
    EXPECT_EQ(fetches, 2);

    data->clearStatusCache();
    fail = true;
    EXPECT_THROW(mainReadstatus(ref), IoError);
    EXPECT_FALSE(data->statusCache.get().text);
    fail = false;
    EXPECT_EQ(mainReadstatus(ref), kStatus);  // the lock was given back
    // Two from before, one that failed and one that succeeded. A failure is therefore not
    // remembered: the next read asks again.
    EXPECT_EQ(fetches, 4);
}

// A retrieval can change what the status should say, so a status the game answered before it must
// not be served afterwards. The awkward moment is a status read that starts and finishes while the
// retrieval is still running, after the cache was emptied at its start.
TEST(MainHandle, AStatusThatReachedTheGameBeforeARetrievalIsNotServedAfterIt) {
    // The retrieval's request reached the game whether its answer came back
    // or the retrieval failed after sending it (a time-out, a cut answer).
    for (const bool retrievalFails : {false, true}) {
        SCOPED_TRACE(retrievalFails ? "the retrieval fails" : "the retrieval returns");
        FakeHandle fake;
        const std::string before = "{\"status\":\"before\"}", after = "{\"status\":\"after\"}";
        bool retrieved = false;
        RetrievePageOp nochange = [&](const RefType& ref, const Uri& uri, const OptionalForm&) {
            const Uri final = uri.resolvedAgainst(*Uri::parseAbsolute("http://www.myr.test/"));
            // The same operation serves both kinds of request. Status requests are answered by
            // what the game would know at that moment: "before" until the page request has been
            // handled, "after" from then on.
            if (uri.path == "/api.php") return PageResult{retrieved ? after : before, final, {}};
            // A status read that began once the retrieval had emptied the cache,
            // and whose request the game answered before the retrieval's.
            EXPECT_EQ(mainReadstatus(ref), before);
            // Set after the nested status read and before the failure is thrown, so the game
            // counts as changed in both rounds of the loop, also when the retrieval ends in an
            // exception.
            retrieved = true;
            if (retrievalFails) throw StreamError("socket read timed out after 120000 ms", false);
            return PageResult{"<main>", final, {}};
        };
        const RefType f = fake.ref();
        // No refresh behind the retrieval: what the next read finds is what the retrieval left.
        const RefType ref(f.processPage(), mainRawRetrievePage, nochange, mainReadstatus, [](const RefType&) {},
                          f.connection(), f.state(), f.sessionData(), f.logChannel());
        const Uri main = *Uri::parseReference("/main.php");
        if (retrievalFails)
            EXPECT_THROW(ref.rawRetrievePage()(ref, main, std::nullopt), StreamError);
        else
            EXPECT_EQ(ref.rawRetrievePage()(ref, main, std::nullopt).pageText, "<main>");
        // The read inside the retrieval saw "before". Getting "after" here shows that this earlier
        // text was not left in the cache, whichever way the retrieval ended.
        EXPECT_EQ(mainReadstatus(ref), after);
    }
    waitForBackgroundIdle();  // the refreshes, empty as they are
}

TEST(MainHandle, ARefreshThatMeetsAConnectionExceptionPrintsIt) {
    // A long answer is quoted at 4 KiB.
    const std::string longAnswer(100000, 'n');
    const struct {
        std::string answer, line;
    } cases[] = {
        {"not json", "status retrieval connection error: PageErrorException \"api returned: not json\""},
        {longAnswer, "status retrieval connection error: " +
                         ("PageErrorException \"api returned: " + longAnswer).substr(0, 4096) + " ... (100035 bytes)"},
    };
    for (const auto& c : cases) {
        TempWorkdir dir;
        ConsoleCapture console;
        Game game;
        game.route("/api.php", answer200(c.answer));
        game.route("/main.php", answer200("<main>"));
        const MainContext m(game);
        const RefType ref = m.handle();
        ref.rawRetrievePage()(ref, *Uri::parseReference("/main.php"), std::nullopt);
        ASSERT_TRUE(game.waitFor("/api.php", 1));
        waitForBackgroundIdle();
        EXPECT_TRUE(hasLine(console.out(), c.line)) << console.out().size() << " lines";
        EXPECT_FALSE(m.context.sessionData->statusCache.get().text);
    }
}

TEST(MainHandle, ARefreshThatCannotStartIsSkippedAndThePageReturned) {
    StatusGame g;
    const Game& game = g.game;
    const RefType ref = g.m.handle();
    const Uri main = *Uri::parseReference("/main.php");
    // No background thread can start for either refresh: both pages come
    // back, with one line for the two.
    waitForBackgroundIdle();
    waitPastOnceASecondLines();
    injectThreadStartFailures(2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ref.rawRetrievePage()(ref, main, std::nullopt).pageText, "<main>");
    EXPECT_EQ(g.console.out(), std::vector<std::string>{"status refresh: Resource temporarily unavailable; skipped"});
    EXPECT_TRUE(game.requestsFor("/api.php").empty());
    EXPECT_FALSE(g.m.context.sessionData->statusCache.get().text);
    // The next retrieval's refresh starts.
    ref.rawRetrievePage()(ref, main, std::nullopt);
    EXPECT_TRUE(game.waitFor("/api.php", 1));
}

TEST(MainHandle, RefreshesThatFailAlikeAreOneConsoleLineASecond) {
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/main.php", "<main>");
    std::atomic<int> refreshes{0};
    const RefType f = fake.ref();
    const RefType ref(f.processPage(), mainRawRetrievePage, f.nochangeRawRetrievePage(), f.readstatus(),
                      [&](const RefType&) {
                          ++refreshes;
                          throw IoError("connect: Connection refused");
                      },
                      f.connection(), f.state(), f.sessionData(), f.logChannel());
    waitPastOnceASecondLines();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ref.rawRetrievePage()(ref, *Uri::parseReference("/main.php"), std::nullopt).pageText, "<main>");
        waitForBackgroundIdle();
    }
    EXPECT_EQ(refreshes.load(), 2);
    // The job is named, on standard output like the other background lines.
    EXPECT_EQ(console.out(), std::vector<std::string>{"status refresh: connect: Connection refused"});
    EXPECT_TRUE(console.err().empty()) << testing::PrintToString(console.err());
}

TEST(ProxyHandler, ADataFileCheckThatCannotStartLeavesThePageAnswered) {
    ScriptedGame g;
    // The request's first background job is its data-file check.
    waitForBackgroundIdle();
    waitPastOnceASecondLines();
    injectThreadStartFailures(1);
    const Response r = g.m.request("/main.php");
    EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(r.body, "<main>");
    const std::vector<std::string> lines = g.console.out();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "data-file check: Resource temporarily unavailable; skipped"), 1);
}

// Takes one page through the real page processing: fetch, script, save and the log lines along the
// way.
TEST(ProcessPage, FetchesLogsRunsTheScriptAndSaves) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setStatus(kStatus);
    // The last argument is where the fetch ends, so a request for "/inv.php" behaves like one that
    // was redirected to "/inventory.php?which=2&a=2". The key "a" stands in the request query, the
    // final query and the form, which makes the order of the merged parameters visible.
    fake.setPage("/inv.php", "<inv>", {}, "/inventory.php?which=2&a=2");
    fake.state()->set(bobState());
    // The script returns the variables it was given, so the page text below shows them: path and
    // query belong to the final address, requestpath and requestquery to the address that was
    // asked for.
    writeFileBytes("scripts/process-page.lua",
                   "return text .. '|' .. path .. query .. '|' .. requestpath .. requestquery .. '|' .. params");
    const RefType ref = withMainProcessing(fake);

    const ProcessResult r = ref.processPage()(ref, *Uri::parseReference("/inv.php?a=1"), FormPairs{{"a", "3"}});
    const auto& ok = std::get<ProcessSuccess>(r);
    EXPECT_EQ(ok.finalUri.toString(), "http://www.myr.test/inventory.php?which=2&a=2");
    // Request query, final query, then the form: duplicates kept.
    EXPECT_EQ(ok.pageText, "<inv>|/inventory.php?which=2&a=2|/inv.php?a=1|"
                           "[(\"a\",\"1\"),(\"which\",\"2\"),(\"a\",\"2\"),(\"a\",\"3\")]");
    // The session file is named by the cookie's hash, the day file by character, ascension and day
    // from the session set. Both exist because the state was set before the page was processed.
    EXPECT_TRUE(fileExists(stateFile("session-" + kSessionId + ".state")));
    EXPECT_TRUE(fileExists(stateFile("day-Bob-5-9.state")));

    fake.drainLog();
    const auto debug = debugMessages();
    const std::string label = "/inv.php?a=1 [Just [(\"a\",\"3\")]]";
    // The label holds the requested address and the form, not the final address, so the three
    // lines of one page can be matched with each other even after a redirect.
    for (const std::string& line : {"process page: " + label, "process-savestate: " + label, "processed: " + label})
        EXPECT_TRUE(hasLine(debug, line)) << line;
    const std::string timing = readFileBytes("timing-log.txt");
    EXPECT_NE(timing.find("fetchpage: /inv.php?a=1"), std::string::npos);
    EXPECT_NE(timing.find("processed: /inv.php?a=1"), std::string::npos);
    EXPECT_NE(readFileBytes("files-downloaded.txt").find("/inv.php?a=1  Just [(\"a\",\"3\")]"), std::string::npos);
    // The turn record went to the character's detailed log.
    const std::string detailed = readFileBytes(getDirectory("detailed log") + "Bob-5-detailed.txt");
    EXPECT_NE(detailed.find("page load"), std::string::npos);
    EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
}

// Sorts failures by what they do to the page. A failing script still gives a page, a connection
// exception while reading the status costs one console line, and other status or fetch failures
// reach the caller.
TEST(ProcessPage, ScriptFailuresStatusFailuresAndFetchFailures) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/main.php", "<html><body>page</body></html>");
    const Uri main = *Uri::parseReference("/main.php");

    // A failing script: console line, red box with message and traceback; no
    // state, so nothing is saved and no turn record is written.
    writeFileBytes("scripts/process-page.lua", "error('bad <b>')");
    RefType ref = withMainProcessing(fake);
    // std::get throws if the result holds the other alternative, so this line also states that a
    // script failure counts as a processed page.
    const auto failed = std::get<ProcessSuccess>(ref.processPage()(ref, main, std::nullopt));
    // The script's text is shown as text, not markup.
    EXPECT_NE(failed.pageText.find("process-page.lua error: error running code (scripts/process-page.lua):\n"),
              std::string::npos) << failed.pageText;
    EXPECT_NE(failed.pageText.find("]:1: bad &lt;b&gt;\n\nstack traceback:"), std::string::npos) << failed.pageText;
    // The fetched page is still delivered along with the box.
    EXPECT_NE(failed.pageText.find("<html><body>page</body></html>"), std::string::npos);
    const auto out = console.out();
    const auto line = std::find_if(out.begin(), out.end(),
                                   [](const std::string& l) { return l.rfind("Error processing page: ", 0) == 0; });
    ASSERT_NE(line, out.end());
    EXPECT_EQ(line->rfind("Error processing page: error running code (scripts/process-page.lua):\n", 0), 0u) << *line;
    // The console gets the message as the script raised it, with "<b>" unescaped, while the page
    // text above has "&lt;b&gt;".
    EXPECT_NE(line->find("]:1: bad <b>\n\nstack traceback:"), std::string::npos) << *line;
    EXPECT_TRUE(listDirectory(getDirectory("state")).empty());

    // A connection exception while taking the turn-log context: one line, and the page is processed.
    console.clear();
    writeFileBytes("scripts/process-page.lua", "return 'ok'");
    const RefType f = fake.ref();
    // Builds a handle whose status read raises whatever the test passes in. The return after the
    // call is there for the declared result type; the functions passed below throw before reaching
    // it.
    auto statusFails = [&](std::function<void()> raise) {
        return RefType(mainProcessPage, f.rawRetrievePage(), f.nochangeRawRetrievePage(),
                       [raise](const RefType&) -> std::string { raise(); return ""; }, f.refreshstatus(),
                       f.connection(), f.state(), f.sessionData(), f.logChannel());
    };
    ref = statusFails([] { throw NotLoggedInException(); });
    EXPECT_EQ(std::get<ProcessSuccess>(ref.processPage()(ref, main, std::nullopt)).pageText, "ok");
    // A missing login while the log context is gathered is reported and passed over, so the script
    // still ran and returned "ok".
    EXPECT_EQ(console.out(), (std::vector<std::string>{"setup logdata connection error: NotLoggedInException"}));

    // Any other failure there ends it before the fetch; a fetch failure ends it before the script.
    const int before = fake.fetchCount();
    ref = statusFails([] { throw IoError("connect: Connection refused"); });
    EXPECT_THROW(ref.processPage()(ref, main, std::nullopt), IoError);
    // The count is unchanged, so the status is read before the page is requested and its failure
    // keeps the request from going out.
    EXPECT_EQ(fake.fetchCount(), before);
    // A failing script would come back as a page with a box, not as an exception. The UserError
    // expected below can therefore only come from the fetch of a page the fake does not know.
    writeFileBytes("scripts/process-page.lua", "error('must not run')");
    ref = withMainProcessing(fake);
    EXPECT_THROW(ref.processPage()(ref, *Uri::parseReference("/missing.php"), std::nullopt), UserError);
}

TEST(Completion, HandlereqSavesAroundThePrinterAndShowsItsFailures) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    const RefType ref = withMainProcessing(fake);
    const Uri request = *Uri::parseReference("/fight.php?x=1");
    const Uri page = *Uri::parseReference("/main.php");
    const HeaderList extra = {{"Content-Type", "text/html; charset=UTF-8"}};

    // Without state: no save, the printer still runs.
    writeFileBytes("scripts/printer.lua", "return 'printed:' .. text .. '|' .. path .. '|' .. requestquery");
    // The request address and the page address differ on purpose. The printer's output
    // "printed:|/main.php|?x=1" shows that path comes from the page and requestquery from the
    // request; the text between "printed:" and the first bar is empty because the body passed in
    // is empty.
    Response r = handlereq(ref, request, page, extra, std::nullopt, "");
    EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(r.body, "printed:|/main.php|?x=1");
    // The header passed in is kept and the builder adds its own Content-Type after it, followed by
    // Cache-Control. This is why pages from the plain road carry the type twice.
    EXPECT_EQ(pairs(r), (HeaderList{extra[0], extra[0], {"Cache-Control", "no-cache"}}));
    EXPECT_TRUE(listDirectory(getDirectory("state")).empty());
    fake.drainLog();
    EXPECT_TRUE(hasLine(debugMessages(), "handlereq: got uri: /main.php |  (from /fight.php?x=1), size 0, params: Nothing"));
    EXPECT_TRUE(hasLine(debugMessages(), "handlereq: no state yet"));

    // With state: saved before the printer and again after it (the printer drops the fight keys).
    StateSets s = bobState();
    s.day = StateMap{{"fight.round", "3"}, {"kept", "1"}};
    fake.state()->set(s);
    writeFileBytes("scripts/printer.lua", "reset_fight_state() return text");
    r = handlereq(ref, request, page, {}, FormPairs{{"password", "x"}}, "<p>");
    EXPECT_EQ(r.body, "<p>");
    // The day set went in with "fight.round" and "kept". The file has "kept" alone, so it was
    // written after the printer had called reset_fight_state.
    EXPECT_EQ(readStateFile("day-Bob-5-9.state").get(), (StateMap{{"kept", "1"}}));
    fake.drainLog();
    EXPECT_TRUE(hasLine(debugMessages(), "handlereq: saving state"));
    EXPECT_TRUE(hasLineStarting(debugMessages(), "handlereq: got uri: /main.php |  (from /fight.php?x=1), size 3, "
                                                 "params: Just [(\"password\",\"********\")]"));

    // A printer that returns two values: the box with the runner's message, no console line.
    writeFileBytes("scripts/printer.lua", "return 'a', 'b'");
    r = handlereq(ref, request, page, {}, std::nullopt, "<p>");
    EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
    // Two return values are a call error for the printer. The answer keeps status 200 and carries
    // the error box.
    EXPECT_NE(r.body.find("printer.lua error: Lua call error, return values = "), std::string::npos) << r.body;
    EXPECT_TRUE(console.lines().empty());

    // An image the printer fails on: the box is HTML, the other headers stay.
    const HeaderList image = {{"X-A", "1"}, {"Content-Type", "image/png"}};
    r = handlereq(ref, request, page, image, std::nullopt, "<p>");
    // The image type is dropped because the answer is now a box of HTML, while "X-A" keeps its
    // place in front. Once the printer works again, the next check finds image/png and no HTML
    // type beside it.
    EXPECT_EQ(pairs(r), (HeaderList{image[0], extra[0], {"Cache-Control", "no-cache"}}));
    writeFileBytes("scripts/printer.lua", "return text");
    r = handlereq(ref, request, page, image, std::nullopt, "<p>");
    EXPECT_EQ(pairs(r), (HeaderList{image[0], image[1], {"Cache-Control", "no-cache"}}));
}

TEST(Completion, ReturnPageAndTheNoStateRoad) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    // The fake pages set up three cases: one whose processing fails, one that is asked for as an
    // adventure and ends on a fight, and one that is asked for as a fight and ends on the main
    // page.
    fake.setProcessFailure("/broken.php", "it broke");
    fake.setPage("/adventure.php", "<fight>", {}, "/fight.php");
    fake.setPage("/fight.php", "<done>", {}, "/main.php");
    const RefType ref = fake.ref();
    writeFileBytes("scripts/printer.lua", "return 'printed:' .. text");

    const PageResult broken = returnPage(ref, *Uri::parseReference("/broken.php"), std::nullopt);
    // returnPage does not pass the failure on as an exception; its text becomes a small page with
    // an HTML type of its own.
    EXPECT_EQ(broken.pageText, "<pre>it broke</pre>");
    EXPECT_EQ(broken.pageHeaders, (HeaderList{{"Content-Type", "text/html; charset=UTF-8"}}));

    // Redirected to a fight: the red box, no printer, only the two builder headers.
    Response r = handleNoStatePage(ref, *Uri::parseReference("/adventure.php"), std::nullopt, "meh, nolog handle");
    EXPECT_NE(r.body.find("Error: quorvex can't read state!"), std::string::npos);
    EXPECT_EQ(r.body.find("printed:"), std::string::npos);
    // The two are the builder's Content-Type and Cache-Control. The type that returnPage adds is
    // missing on this branch, while the fight request below has it as a third header.
    EXPECT_EQ(pairs(r).size(), 2u);
    // A fight request that ends elsewhere goes through the printer.
    r = handleNoStatePage(ref, *Uri::parseReference("/fight.php"), std::nullopt, "another line");
    EXPECT_EQ(r.body, "printed:<done>");
    EXPECT_EQ(pairs(r).size(), 3u);
    // The last argument is the console line and is printed on both branches, so a caller's text
    // tells which caller took this road.
    EXPECT_EQ(console.out(), (std::vector<std::string>{"meh, nolog handle", "another line"}));
}

TEST(Completion, CheckPwdComparesTheFirstPwdWithTheCurrentHash) {
    FakeHandle fake;
    struct Case {
        const char* pane;  // the hash the pane declares; "" for none
        FormPairs params;
        bool ok;
    };
    const Case cases[] = {
        {"f00d", {{"pwd", "f00d"}}, true},
        {"f00d", {{"pwd", "F00D"}}, false},
        {"f00d", {{"a", "1"}}, false},
        {"f00d", {{"pwd", "f00d"}, {"pwd", "bad"}}, true},   // the query's comes first
        {"f00d", {{"pwd", "bad"}, {"pwd", "f00d"}}, false},  // a later one never counts
        {"", {{"pwd", "?"}}, false},                         // no hash on the pane matches nothing
        {"", {}, false},
    };
    for (const Case& c : cases) {
        // The pane is replaced before each call, so the hash compared is the one the pane shows
        // now. The test on the first character picks a page without a hash for the empty string.
        fake.setPage("/charpane.php", *c.pane ? charpanePage("Bob", c.pane) : "<html>no hash</html>");
        EXPECT_EQ(checkPwd(c.params, fake.ref()), c.ok) << c.pane << " " << printValue(c.params);
    }
}

TEST(ProxyHandler, WithoutStateEveryPathIsFetchedOnThePlainRoad) {
    TempWorkdir dir;
    ConsoleCapture console;
    defaultScripts();
    freshDataStamps();
    Game game;
    // A status request that is redirected to the login page is how the game says that nobody is
    // logged in. Loading the state then ends in NotLoggedInException, and requests are handled
    // without state.
    game.route("/api.php", answer302("/login.php"));
    game.route("/login.php", answer200("<login>"));
    game.route("/custom-logs", answer200("<game's own>"));
    game.route("/adventure.php", answer302("/fight.php"));
    game.route("/fight.php", answer200("<fight>"));
    const MainContext m(game);
    const std::string guardLine =
        "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
        "don't log in while in valhalla!";

    // An own page is not served: its path is asked of the game server.
    Response r = m.request("/custom-logs?which=Bob-5");
    EXPECT_EQ(r.body, "<game's own>");
    // returnPage's Content-Type, the builder's Content-Type and Cache-Control.
    EXPECT_EQ(pairs(r).size(), 3u);
    EXPECT_TRUE(hasLine(console.out(), "loadstate exception: NotLoggedInException"));
    EXPECT_TRUE(hasLine(console.out(), guardLine));
    // A match at position 0 covers the whole request line, so the query has to reach the game
    // unchanged although the path is one the proxy would serve itself if it had state.
    EXPECT_EQ(game.requestsFor("/custom-logs").at(0).rfind("GET /custom-logs?which=Bob-5 HTTP/1.1\r\n", 0), 0u);
    const auto debug = debugMessages();
    EXPECT_TRUE(hasLine(debug, "proxy handler: /custom-logs?which=Bob-5 [Nothing]"));
    EXPECT_TRUE(hasLine(debug, "proxy handler: state{False}, allparams [[(\"which\",\"Bob-5\")]]"));
    // Without state there is nothing to save, so a request of this kind leaves no file behind.
    EXPECT_TRUE(listDirectory(getDirectory("state")).empty());

    // A page that ends on a fight: the red box and only the builder's headers.
    console.clear();
    r = m.request("/adventure.php");
    EXPECT_NE(r.body.find("Error: quorvex can't read state!"), std::string::npos);
    EXPECT_NE(r.body.find("<fight>"), std::string::npos);
    EXPECT_EQ(pairs(r), (HeaderList{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
    EXPECT_TRUE(hasLine(console.out(), "meh, nolog handle"));

    // "/login.php" without a body is a game page; the log lines mask a password.
    console.clear();
    EXPECT_EQ(m.request("/login.php?password=secret").body, "<login>");
    EXPECT_TRUE(hasLine(console.out(), "meh, nolog handle"));
    EXPECT_TRUE(hasLine(debugMessages(), "proxy handler: state{False}, allparams [[(\"password\",\"********\")]]"));
    EXPECT_TRUE(game.waitFor("/api.php", 6));  // each status read after a retrieval tried again
}

// Follows one character from the script road to the plain road. The setting is changed through the
// proxy's own settings page, as a browser would do it.
TEST(ProxyHandler, WithStateTheScriptsFetchThePageAndTheSettingSelectsThePlainRoad) {
    ScriptedGame g;
    Game& game = g.game;
    const MainContext& m = g.m;

    // The intercept script fetches the page itself: one Content-Type.
    Response r = m.request("/main.php");
    EXPECT_EQ(r.body, "<main>");
    EXPECT_EQ(pairs(r), (HeaderList{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
    EXPECT_TRUE(fileExists(stateFile("session-" + kSessionId + ".state")));
    EXPECT_TRUE(fileExists(stateFile("day-Bob-5-9.state")));
    EXPECT_NE(readFileBytes(getDirectory("detailed log") + "Bob-5-detailed.txt").find("page load"), std::string::npos);
    EXPECT_TRUE(hasLine(debugMessages(), "run-intercept: /main.php [[]]"));
    EXPECT_TRUE(hasLine(debugMessages(), "handling: " + game.base() + "main.php  <- /main.php [[]]"));

    // The settings page with a wrong hash does nothing; with the right one it stores the setting.
    const std::string set = "/custom-settings?action=set+state&stateset=character&name=run+automation+scripts&value=no";
    EXPECT_EQ(m.request(set + "&pwd=beef").body, "Invalid pwd field");
    r = m.request(set + "&pwd=f00d");
    EXPECT_EQ(r.body, "Empty page.");
    EXPECT_EQ(readStateFile("char-Bob.state").get(), (StateMap{{"run automation scripts", "no"}}));

    // Now the plain road: the page keeps returnPage's Content-Type before the builder's.
    const auto intercepts = [] {
        // Counts the intercept lines in the debug log. The first page of this test already left
        // some, so the check below compares the count before and after the request instead of
        // expecting none.
        const auto d = debugMessages();
        return std::count(d.begin(), d.end(), "run-intercept: /main.php [[]]");
    };
    const auto interceptsBefore = intercepts();
    r = m.request("/main.php");
    EXPECT_EQ(r.body, "<main>");
    // The third header is the sign of the plain road: on the script road above the same page had
    // two.
    EXPECT_EQ(pairs(r).size(), 3u);
    EXPECT_EQ(intercepts(), interceptsBefore);

    EXPECT_EQ(m.request("/custom-automate-page?pwd=f00d").body, "OK.");
    EXPECT_TRUE(game.waitFor("/api.php", 2));
}

TEST(GamePage, PagesArriveWholeWithTheGamesOwnType) {
    TempWorkdir dir;
    ConsoleCapture console;
    defaultScripts();
    freshDataStamps();
    // The length is given because the text holds zero bytes, where the constructor without a
    // length would stop. The same goes for the page below: three characters of opening tag, three
    // of content with a zero in the middle, and four of closing tag make 10.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x01", 24);
    const std::string page("<p>a\0b</p>", 10);
    struct Case {
        const char* path;
        std::string body;
        std::string gameHeaders;
        const char* type;  // what the browser gets instead of the HTML type, or null
    } cases[] = {
        {"/images/main.png", png, "Content-Type: image/png\r\n", "image/png"},
        {"/zero.php", page, "Content-Type: text/html; charset=UTF-8\r\n", nullptr},
        {"/upper.php", page, "Content-Type:  Text/HTML \r\n", nullptr},
        {"/untyped.php", page, "", nullptr},
        {"/style.css", "p { color: rgb(1, 2, 3) }", "Content-Type: text/css; charset=ISO-8859-1\r\n",
         "text/css; charset=ISO-8859-1"},
    };
    const HeaderList html = {{"Content-Type", "text/html; charset=UTF-8"}};
    const HeaderList noCache = {{"Cache-Control", "no-cache"}};
    // Says which headers a case gets. A page with a type of its own gets that type and
    // Cache-Control on both roads. An HTML or untyped page gets the HTML type once on the script
    // road and twice on the plain road. " Text/HTML " counts as HTML, so case and surrounding
    // spaces do not matter.
    auto expected = [&](const Case& c, bool plainRoad) {
        HeaderList h;
        if (c.type) h.emplace_back("Content-Type", c.type);
        // The plain roads keep returnPage's HTML header before the builder's.
        if (!c.type && plainRoad) h.insert(h.end(), html.begin(), html.end());
        if (!c.type) h.insert(h.end(), html.begin(), html.end());
        h.insert(h.end(), noCache.begin(), noCache.end());
        return h;
    };
    auto serve = [&](Game& game) {
        for (const auto& c : cases) game.route(c.path, answer200(c.body, c.gameHeaders));
    };

    Game game;
    game.serveCharacter();
    serve(game);
    const MainContext m(game);
    // The script road has to come first: the setting that selects the plain road is stored with
    // the character and stays in force for the requests after it.
    for (const bool plainRoad : {false, true}) {
        if (plainRoad)
            m.request("/custom-settings?action=set+state&stateset=character&name=run+automation+scripts&value=no"
                      "&pwd=f00d");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (plainRoad ? " (plain road)" : " (script road)"));
            const Response r = m.request(c.path);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(pairs(r), expected(c, plainRoad));
        }
    }

    // Without state.
    Game stateless;
    stateless.route("/api.php", answer302("/login.php"));
    serve(stateless);
    const MainContext n(stateless);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " (no state)");
        const Response r = n.request(c.path);
        EXPECT_EQ(r.body, c.body);
        // Without state the headers are those of the plain road, hence the fixed true.
        EXPECT_EQ(pairs(r), expected(c, true));
    }
}

// The red box of a failed page script makes any page HTML: the browser gets
// the HTML type with it on every road, not the game's type of the page.
TEST(GamePage, APageWithTheProcessScriptsFailureBoxIsAnsweredAsHtml) {
    TempWorkdir dir;
    ConsoleCapture console;
    defaultScripts();
    freshDataStamps();
    // Level 0 tells Lua's error function to add no position to the message. The text can then be
    // expected right after the line feed, without a chunk name and line number in between.
    writeFileBytes("scripts/process-page.lua", "error('no page today', 0)");
    const struct {
        const char* path;
        std::string body;
        const char* gameHeaders;
    } cases[] = {
        {"/awesomemenu.php", "{\"a\": 1}", "Content-Type: application/json\r\n"},
        {"/style.css", "p { color: red }", "Content-Type: text/css; charset=ISO-8859-1\r\n"},
        {"/images/main.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "Content-Type: image/png\r\n"},
    };
    const HeaderList html = {{"Content-Type", "text/html; charset=UTF-8"}};
    const HeaderList noCache = {{"Cache-Control", "no-cache"}};
    // Sends the cases down one road and expects the same headers for each. Every case has a game
    // type other than HTML, so an HTML type in the answer can only be due to the box. The road's
    // name serves the failure message, the flag decides whether the type comes twice.
    auto expectBoxAsHtml = [&](const MainContext& m, const char* road, bool plainRoad) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " (" + road + ")");
            const Response r = m.request(c.path);
            EXPECT_NE(r.body.find("process-page.lua error: error running code (scripts/process-page.lua):\n"
                                  "no page today"),
                      std::string::npos)
                << r.body;
            HeaderList expected = html;
            // The plain roads keep returnPage's HTML header before the builder's.
            if (plainRoad) expected.insert(expected.end(), html.begin(), html.end());
            expected.insert(expected.end(), noCache.begin(), noCache.end());
            EXPECT_EQ(pairs(r), expected);
        }
    };

    Game game;
    game.serveCharacter();
    for (const auto& c : cases) game.route(c.path, answer200(c.body, c.gameHeaders));
    const MainContext m(game);
    expectBoxAsHtml(m, "script road", false);
    m.request("/custom-settings?action=set+state&stateset=character&name=run+automation+scripts&value=no&pwd=f00d");
    expectBoxAsHtml(m, "plain road", true);

    Game stateless;
    stateless.route("/api.php", answer302("/login.php"));
    for (const auto& c : cases) stateless.route(c.path, answer200(c.body, c.gameHeaders));
    const MainContext n(stateless);
    expectBoxAsHtml(n, "no state", true);
}

namespace {

// The logs for diagnosis that lie directly in the working directory. The turn record in the
// detailed log is left out because it follows other rules: long values are cut in these files and
// kept whole there.
const char* const kDiagnosticLogs[] = {"debug-log.txt", "timing-log.txt", "http-log.txt", "lua-log.txt",
                                       "files-downloaded.txt"};

// A missing file reads as empty text instead of raising an error. The caller checks for empty
// text, so the failure names the log that was not written and the remaining ones are still looked
// at.
std::string fileOrNothing(const std::string& path) { return fileExists(path) ? readFileBytes(path) : std::string(); }

}  // namespace

TEST(LoggedValues, NoSecretReachesALogOrTheConsole) {
    ScriptedGame g;
    Game& game = g.game;
    const MainContext& m = g.m;
    const std::string hostPort = game.base().substr(7);  // "127.0.0.1:<port>/"

    m.request("/main.php?password=secret&x=1");
    // "%77" is the percent form of "w", so this key decodes to "password" and must be masked like
    // the plain spelling. The log is expected to keep the key as it was typed and hide the value
    // alone.
    m.request("/main.php?x=1&pass%77ord=secret");
    m.request("http://u:secret@" + hostPort + "main.php?y=2");
    m.request("/main.php", FormPairs{{"password", "secret"}});
    ASSERT_TRUE(game.waitFor("/api.php", 4));
    waitForBackgroundIdle();  // status refreshes log behind the requests
    drainLogChannel(*m.context.logChannel);

    std::vector<std::string> files(std::begin(kDiagnosticLogs), std::end(kDiagnosticLogs));
    files.push_back(getDirectory("detailed log") + "Bob-5-detailed.txt");
    for (const std::string& file : files) {
        const std::string bytes = fileOrNothing(file);
        // A log without content would pass the search for the secret without proving anything, so
        // each file must have some first.
        EXPECT_FALSE(bytes.empty()) << file;
        EXPECT_EQ(bytes.find("secret"), std::string::npos) << file;
    }
    for (const std::string& line : g.console.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // What the logs show instead.
    const std::string debug = readFileBytes("debug-log.txt");
    EXPECT_NE(debug.find("page not specifically handled: /main.php?password=********&x=1"), std::string::npos);
    EXPECT_NE(debug.find("page not specifically handled: /main.php?x=1&pass%77ord=********"), std::string::npos);
    // For an address with user information the user name stays and the password becomes three
    // dots. This is a different mark from the eight stars used for parameters.
    EXPECT_NE(debug.find("page not specifically handled: http://u:...@" + hostPort + "main.php?y=2"), std::string::npos);
    EXPECT_NE(readFileBytes("timing-log.txt").find("ms] loadstate: http://u:...@"), std::string::npos);
    // The game still got what the browser sent.
    EXPECT_FALSE(game.requestsFor("/main.php").empty());
}

// Sends a query and a form value that are both far over the cut length, then compares the two
// kinds of log: shortened with a note of the full length for diagnosis, whole in the turn record.
TEST(LoggedValues, LongValuesAreCutInTheDiagnosticLogsAndKeptInTheTurnRecord) {
    ScriptedGame g;
    Game& game = g.game;
    const MainContext& m = g.m;

    const std::string query = std::string(10000, 'q');
    const std::string value = std::string(9000, 'v');
    // Twelve characters of path and key plus 10000 of value give the 10012 bytes named in the cut
    // mark.
    const std::string address = "/main.php?q=" + query;  // 10012 bytes
    m.request(address, FormPairs{{"big", value}});
    ASSERT_TRUE(game.waitFor("/api.php", 2));
    waitForBackgroundIdle();  // status refreshes log behind the request
    drainLogChannel(*m.context.logChannel);

    // The address, and the form the intercept script posts with the query's parameter.
    const std::string cutAddress = address.substr(0, 4096) + " ... (10012 bytes)";
    // The quotes stand outside the cut: the value is shortened to 4096 bytes and given its note
    // first, then printed as a quoted string. With two such values the printed list is over 8192
    // bytes, so it is cut once more as a whole.
    const std::string cutValue = "\"" + value.substr(0, 4096) + " ... (9000 bytes)\"";
    // Each value is cut, then the printed list as a whole.
    const std::string cutForm = cutForLog(
        "Just [(\"q\",\"" + query.substr(0, 4096) + " ... (10000 bytes)\"),(\"big\"," + cutValue + ")]");
    // Pairs a log with the pieces of text it must contain. Most pieces end in a line end, which
    // shows that nothing follows the cut text on that line.
    struct Case {
        const char* file;
        std::vector<std::string> shows;
    } cases[] = {
        {"debug-log.txt", {"page not specifically handled: " + cutAddress + "\r\n", "process page: /main.php [" + cutForm + "]\r\n"}},
        {"timing-log.txt", {"ms] loadstate: " + cutAddress + "\r\n", "ms] printing: " + cutAddress + "\r\n"}},
        {"http-log.txt", {"   ... doing /main.php " + cutForm + "\r\n", "ms load] /main.php " + cutForm + "\r\n"}},
        {"lua-log.txt", {"ms load] /main.php " + cutForm + "\r\n"}},
        {"files-downloaded.txt", {"/main.php  " + cutForm + "\r\n"}},
    };
    for (const Case& c : cases) {
        const std::string bytes = readFileBytes(c.file);
        for (const std::string& shown : c.shows) EXPECT_NE(bytes.find(shown), std::string::npos) << c.file << ": " << shown.substr(0, 60);
        // No line holds a whole value.
        EXPECT_EQ(bytes.find(query), std::string::npos) << c.file;
        EXPECT_EQ(bytes.find(value), std::string::npos) << c.file;
    }
    // The turn record of the page the script posted keeps the values whole.
    const std::string record = readFileBytes(getDirectory("detailed log") + "Bob-5-detailed.txt");
    EXPECT_NE(record.find(query), std::string::npos);
    EXPECT_NE(record.find(value), std::string::npos);
    // The cut mark must not occur in the turn record, so the values found above are not
    // accompanied by shortened copies.
    EXPECT_EQ(record.find(" ... ("), std::string::npos);
}

TEST(GamePage, InterceptAndAutomateFailuresAndTheSetting) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/main.php", "<plain>");
    writeFileBytes("scripts/printer.lua", "return text");
    // Calls the game page handler directly with an address, an optional form and a flag for state.
    // The parameters come from allParams, which puts the query before the form, as the first
    // result below shows with "q" ahead of "f".
    auto request = [&](const std::string& uri, OptionalForm form, bool hasState = true) {
        const Uri u = *Uri::parseReference(uri);
        return handleGamePage(MainRequest{u, form, fake.ref(), allParams(u, form), hasState});
    };
    fake.state()->set(bobState());

    // The intercept script sees the request type from the body alone.
    writeFileBytes("scripts/intercept.lua", "return request_type .. params, '/shown.php'");
    writeFileBytes("scripts/automate.lua", "return 'auto:' .. text .. '|' .. path .. '|' .. requestpath");
    // The request counts as a POST because a form was given, though it also has a query. The
    // automation script sees the path that the intercept script returned, while requestpath stays
    // what the browser asked for.
    EXPECT_EQ(request("/main.php?q=1", FormPairs{{"f", "2"}}).body,
              "auto:POST[(\"q\",\"1\"),(\"f\",\"2\")]|/shown.php|/main.php");
    EXPECT_EQ(request("/main.php", std::nullopt).body, "auto:GET[]|/shown.php|/main.php");

    // Only the exact setting "no" takes the plain road.
    for (const char* setting : {"", "No", "yes", "no"}) {
        setState(*fake.state(), "character", "run automation scripts", setting);
        // The setting is turned into a string before it is compared; comparing the two character
        // pointers would compare addresses, not text. "", "No" and "yes" are expected to run the
        // scripts.
        const std::string expected = std::string(setting) == "no" ? "<plain>" : "auto:GET[]|/shown.php|/main.php";
        EXPECT_EQ(request("/main.php", std::nullopt).body, expected) << setting;
    }
    // The loop ended on "no". Without this the cases that follow would take the plain road and
    // their scripts would not run.
    unsetState(*fake.state(), "character", "run automation scripts");

    // A failing intercept script: "{No page loaded.}" with the box, address "/error", no automation.
    console.clear();
    fake.drainLog();
    // Counts the automation runs noted so far. Earlier cases left such lines, so the failing
    // intercept case is judged by the count staying the same.
    const auto automations = [] {
        const auto d = debugMessages();
        return std::count_if(d.begin(), d.end(), [](const std::string& l) { return l.rfind("run-automate: ", 0) == 0; });
    };
    const auto automatedBefore = automations();
    writeFileBytes("scripts/intercept.lua", "error('no way')");
    writeFileBytes("scripts/printer.lua", "return path .. '|' .. text");
    Response r = request("/main.php", std::nullopt);
    // The printer puts the path in front of the text, which makes the address "/error" visible in
    // the body. The box comes before the replacement text.
    EXPECT_EQ(r.body.rfind("/error|<pre style=\"color: red\">intercept.lua error: error running code", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("</pre>{No page loaded.}"), std::string::npos) << r.body;
    EXPECT_TRUE(hasLineStarting(console.out(), "intercept.lua error: error running code"));
    EXPECT_EQ(pairs(r).size(), 2u);
    fake.drainLog();
    EXPECT_TRUE(hasLine(debugMessages(), "ran-intercept: /main.php [[]]"));
    EXPECT_EQ(automations(), automatedBefore);

    // A failing automation script: the box goes into the intercept script's page.
    writeFileBytes("scripts/intercept.lua", "return 'intercepted', '/shown.php'");
    writeFileBytes("scripts/automate.lua", "return 1, 2");
    r = request("/main.php", std::nullopt);
    // Unlike a failed intercept script, a failed automation script keeps the page and its address:
    // "/shown.php" is still there, with the box in front and the intercepted text behind it.
    EXPECT_EQ(r.body.rfind("/shown.php|<pre style=\"color: red\">automate.lua error: Lua automate call error", 0), 0u)
        << r.body;
    EXPECT_NE(r.body.find("intercepted"), std::string::npos);

    // Without state neither script runs, whatever the setting.
    writeFileBytes("scripts/intercept.lua", "error('must not run')");
    EXPECT_EQ(request("/main.php", std::nullopt, false).body, "/main.php|<plain>");
}

TEST(Login, RefusedUnlessThePasswordFieldIsPresentAndEmpty) {
    TempWorkdir dir;
    ConsoleCapture console;
    Game game;
    const MainContext m(game);
    const char* refusal =
        "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
        "especially for proxy connections. Enable javascript to use Myr's safer hash-based login system!";
    struct Case {
        const char* uri;
        FormPairs form;
    };
    // The first password field of the form must exist and be exactly empty. A single space is not
    // empty, a second empty field does not make up for a filled first one, and an empty password
    // in the query does not stand in for the form's.
    const Case cases[] = {
        {"/login.php", {{"loginname", "Bob"}}},
        {"/login.php", {{"loginname", "Bob"}, {"password", " "}}},
        {"/login.php", {{"password", "secret"}, {"password", ""}}},
        {"/login.php?password=", {{"loginname", "Bob"}}},
        // The query travels to the game too: a password there is as clear as in the form.
        {"/login.php?password=secret", {{"loginname", "Bob"}, {"password", ""}}},
        {"/login.php?a=1&password=x", {{"password", ""}}},
    };
    for (const Case& c : cases) {
        const Uri u = *Uri::parseReference(c.uri);
        const Response r = handleLogin(MainRequest{u, c.form, m.handle(), allParams(u, c.form), false});
        EXPECT_EQ(r.body, refusal) << c.uri;
        EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
        EXPECT_EQ(pairs(r).size(), 2u);
    }
    // A refused login sends nothing to the game, not even a status request.
    EXPECT_TRUE(game.server.requests().empty());
    EXPECT_TRUE(console.lines().empty());
}

// Posts a login three times: for a new session, for the same session again, and for a character
// whose scripts are turned off.
TEST(Login, ANewSessionIsRegisteredLoadedAndRedirected) {
    TempWorkdir dir;
    ConsoleCapture console;
    // The script returns nothing, which counts as an automation error. The login is expected to
    // report it and carry on to the redirect.
    writeFileBytes("scripts/automate.lua", "return");
    Game game;
    game.serveCharacter();
    game.route("/login.php", answer302("/main.php", "Set-Cookie: PHPSESSID=newsess1; path=/\r\nSet-Cookie: other=1\r\n", "moved"));
    MainContext m(game);
    const DatabasePtr db = openSessionDatabase();
    // Logins handled by this context are registered in the database opened here, so the test can
    // look the session up afterwards and the second post can collide with the first.
    m.storeIn(db);
    const Uri login = *Uri::parseReference("/login.php");
    const FormPairs form = {{"loginname", "Bob"}, {"password", ""}, {"secure", "1"}};
    auto post = [&] {
        return handleLogin(MainRequest{login, form, m.handle(), allParams(login, form), false});
    };

    const Response r = post();
    EXPECT_EQ(r.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(r.body, "moved");
    // The game's headers come first in their own order, both cookies included, and the builder's
    // two follow, which makes five. The repeated login below is checked by that number.
    EXPECT_EQ(pairs(r), (HeaderList{{"Location", "/main.php"}, {"Set-Cookie", "PHPSESSID=newsess1; path=/"},
                                    {"Set-Cookie", "other=1"}, {"Content-Type", "text/html; charset=UTF-8"},
                                    {"Cache-Control", "no-cache"}}));
    // The hash is taken from the value alone, though the header reads "PHPSESSID=newsess1;
    // path=/".
    const std::string id = md5Hex("newsess1");
    EXPECT_EQ(sessionCharName(db, std::string("PHPSESSID=newsess1"), Lazy<Uri>::ready(login), std::nullopt), "Bob");
    EXPECT_TRUE(fileExists(stateFile("session-" + id + ".state")));
    EXPECT_EQ(readStateFile("session-" + id + ".state").get().at("character"), "Bob");

    // The post goes without a cookie; the pages read for the new session carry the new one.
    const std::string posted = game.requestsFor("/login.php").at(0);
    EXPECT_EQ(posted.find("Cookie:"), std::string::npos);
    EXPECT_NE(posted.find("\r\n\r\nloginname=Bob&password=&secure=1"), std::string::npos);
    // The text of the Set-Cookie header is sent back as it came, attribute included, so the search
    // has to contain "; path=/".
    EXPECT_NE(game.requestsFor("/charpane.php").at(0).find("Cookie: PHPSESSID=newsess1; path=/\r\n"), std::string::npos);

    const std::vector<std::string> expected = {
        "Logging in...",
        "posting login!",
        "Login fetch \"/login.php\", gave \"/login.php\"",
        "new_cookie: Just \"********\"",
        "login.php getting state",
        "Registering new login: (Just \"" + id + "\"," + game.base() + ",\"Bob\")",
    };
    // (the transport's own lines left out)
    auto out = console.out();
    std::erase_if(out, [](const std::string& l) { return l.rfind("set-cookie", 0) == 0; });
    // Checked with ASSERT because the range built on the next line would run past the end if fewer
    // lines had been printed.
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + long(expected.size())), expected);
    EXPECT_TRUE(hasLine(out, "Logging in as Bob (ascension 5)"));
    EXPECT_TRUE(hasLineStarting(out, "automate.lua login error: Lua automate call error, return values = "));
    EXPECT_EQ(out.back(), "login.php redirect");
    // The session id must not appear on the console. The expected lines above show stars for the
    // cookie and the hash for the registration instead.
    for (const auto& line : out) EXPECT_EQ(line.find("newsess1"), std::string::npos) << line;

    // The same session again: the insert is refused, the browser still gets the game's cookie.
    console.clear();
    const Response again = post();
    EXPECT_EQ(again.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(pairs(again).size(), 5u);
    out = console.out();
    const auto failed = std::find(out.begin(), out.end(),
                                  "Error: Failed to read state. This can happen if you try to log in for the first "
                                  "time in a day while in combat, in a choice adventure or in valhalla.");
    ASSERT_NE(failed, out.end());
    // Both positions are asserted before they are read: the message has to be found, and there has
    // to be a line after it that gives the cause.
    ASSERT_NE(failed + 1, out.end());
    EXPECT_EQ((failed + 1)->rfind("Login error: SQLite3 returned ", 0), 0u) << *(failed + 1);

    // A character that turned the scripts off logs in without the automation script.
    console.clear();
    // A new session id, since the first one is already registered and would be refused again. The
    // settings file is written before the post so that the login finds it when it loads the
    // character.
    game.route("/login.php", answer302("/main.php", "Set-Cookie: PHPSESSID=newsess2\r\n"));
    writeStateFile("char-Bob.state", StateMap{{"run automation scripts", "no"}});
    // If the script ran after all, its error would show up as an "automate.lua login error: "
    // line, which the check below looks for.
    writeFileBytes("scripts/automate.lua", "error('must not run')");
    EXPECT_EQ(post().code, (StatusCode{3, 0, 2}));
    out = console.out();
    EXPECT_TRUE(hasLine(out, "Logging in as Bob (ascension 5)"));
    EXPECT_FALSE(hasLineStarting(out, "automate.lua login error: "));
    EXPECT_EQ(out.back(), "login.php redirect");
}

TEST(Login, AnAbsoluteFormTargetIsPostedToTheGameServerOnly) {
    TempWorkdir dir;
    ConsoleCapture console;
    writeFileBytes("scripts/automate.lua", "return");
    // Two servers, so that each can be asked what it received. The second has a login route too,
    // so a post sent to it would be answered and recorded there.
    Game game, other;
    game.serveCharacter();
    game.route("/login.php", answer302("/main.php", "Set-Cookie: PHPSESSID=newsess3\r\n"));
    other.route("/login.php", answer302("/main.php", "Set-Cookie: PHPSESSID=stolen\r\n"));
    const MainContext m(game);
    const Uri login = *Uri::parseReference(other.base() + "login.php?from=x");
    ASSERT_EQ(login.path, "/login.php");
    const FormPairs form = {{"loginname", "Bob"}, {"password", ""}};
    const Response r = handleLogin(MainRequest{login, form, m.handle(), allParams(login, form), false});

    EXPECT_TRUE(other.server.requests().empty());
    const auto posted = game.requestsFor("/login.php");
    ASSERT_EQ(posted.size(), 1u);
    // Path and query are taken from the browser's address, while the Host line names the port of
    // the configured game. The host in the submitted address has no effect on where the login
    // goes.
    EXPECT_EQ(posted[0].rfind("POST /login.php?from=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(game.server.port()) + "\r\n", 0), 0u)
        << posted[0];
    EXPECT_EQ(r.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(pairs(r).at(1), (std::pair<std::string, std::string>{"Set-Cookie", "PHPSESSID=newsess3"}));
    // What is registered also names the configured server: one row with the session hash, the
    // game's address and the character name.
    EXPECT_EQ(*m.stored, (std::vector<std::vector<std::string>>{{md5Hex("newsess3"), game.base(), "Bob"}}));
}

// Tells apart two answers to a login post: none of the cookies the browser would need, which is
// shown as a page, and a cookie that holds no session id, which still ends in a redirect.
TEST(Login, AnswersWithoutASessionCookie) {
    TempWorkdir dir;
    ConsoleCapture console;
    writeFileBytes("scripts/printer.lua", "return 'printed:' .. text");
    Game game;
    const MainContext m(game);
    const Uri login = *Uri::parseReference("/login.php");
    const FormPairs form = {{"loginname", "Bob"}, {"password", ""}};
    auto post = [&] { return handleLogin(MainRequest{login, form, m.handle(), allParams(login, form), false}); };

    // No cookie at all: the game's answer through the printer, status 200 with its Location.
    game.route("/login.php", answer302("/login.php?bad=1", "", "wrong"));
    Response r = post();
    EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(r.body, "printed:wrong");
    // The game's 302 becomes a page with status 200, but its Location header is kept and stays
    // first.
    EXPECT_EQ(pairs(r).at(0), (std::pair<std::string, std::string>{"Location", "/login.php?bad=1"}));
    EXPECT_TRUE(hasLine(console.out(), "new_cookie: Nothing"));
    EXPECT_TRUE(hasLine(console.out(), "wtf, no cookie!"));
    EXPECT_TRUE(hasLine(console.out(), "headers: [(\"Location\",\"/login.php?bad=1\")]"));
    EXPECT_TRUE(hasLine(console.out(), "effuri: " + game.base() + "login.php"));
    EXPECT_TRUE(hasLine(console.out(), "pt: wrong"));

    // A cookie without a session id: registration fails, the cookie still reaches the browser.
    console.clear();
    game.route("/login.php", answer200("welcome", "Set-Cookie: other=1\r\n"));
    game.serveCharacter();
    r = post();
    // The game answered this post with 200. The cookie alone is what leads to the redirect,
    // although no session could be registered from it.
    EXPECT_EQ(r.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(pairs(r).at(0), (std::pair<std::string, std::string>{"Set-Cookie", "other=1"}));
    EXPECT_TRUE(m.stored->empty());
    // The hash is printed as Nothing because the only cookie is "other". The character name is
    // known all the same, since the pages of the character could be read.
    EXPECT_TRUE(hasLine(console.out(), "Registering new login: (Nothing," + game.base() + ",\"Bob\")"));
    EXPECT_TRUE(hasLineStarting(console.out(), "Login error: user error ("));
}

// The lines that quote the game's answer without a cookie (its headers, its
// page) show none of the served request's passwords, masked before each
// value is cut to 4 KiB.
TEST(Login, TheLinesOfAnAnswerWithoutACookieAreMaskedThenCut) {
    TempWorkdir dir;
    ConsoleCapture console;
    writeFileBytes("scripts/printer.lua", "return text");
    Game game;
    const MainContext m(game);
    const Uri login = *Uri::parseReference("/login.php");
    const FormPairs form = {{"loginname", "Bob"}, {"password", ""}};
    const Uri served = *Uri::parseReference("/login.php?password=SECRETSECRET");
    const OptionalForm noForm;
    const std::string headersStart = "[(\"Location\",\"";
    // Each password starts 10 bytes before the cut of its quoted value.
    const std::string padLocation = "/" + std::string(4096 - headersStart.size() - 1 - 10, 'l');
    const std::string padText(4096 - 10, 'w');
    struct Case {
        const char* what;
        std::string location, text;
        std::string locationShown, textShown;  // before the cut
    } cases[] = {
        {"short", "/login.php?k=SECRETSECRET", "wrong SECRETSECRET", "/login.php?k=********", "wrong ********"},
        {"long", "/" + std::string(5000, 'l'), std::string(5000, 'w'), "/" + std::string(5000, 'l'), std::string(5000, 'w')},
        {"straddling the cut", padLocation + "SECRETSECRET", padText + "SECRETSECRET" + std::string(100, 'w'),
         padLocation + "********", padText + "********" + std::string(100, 'w')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.clear();
        game.route("/login.php", answer302(c.location, "", c.text));
        const RequestSecretsScope scope(served, noForm);
        const Response r = handleLogin(MainRequest{login, form, m.handle(), allParams(login, form), false});
        EXPECT_EQ(r.body, c.text);
        const auto out = console.out();
        EXPECT_TRUE(hasLine(out, "headers: " + cutForLog(headersStart + c.locationShown + "\")]")));
        EXPECT_TRUE(hasLine(out, "effuri: " + game.base() + "login.php"));
        EXPECT_TRUE(hasLine(out, "pt: " + cutForLog(c.textShown)));
        for (const std::string& line : out) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 80);
    }
}

TEST(OwnPages, SettingsChangeOneKeyOfOneSet) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/charpane.php", charpanePage());
    writeFileBytes("scripts/printer.lua", "return path .. ':' .. text");
    // Calls the settings page directly. The printer puts the path in front of the text, so a page
    // that was printed reads "/custom-settings:Empty page.", while the refusal comes back bare,
    // without having passed the printer.
    auto request = [&](const std::string& uri, OptionalForm form = std::nullopt) {
        const Uri u = *Uri::parseReference(uri);
        return customSettings(MainRequest{u, form, fake.ref(), allParams(u, form), true});
    };
    StateSets s = bobState();
    s.character = StateMap{{"old", "1"}};
    fake.state()->set(s);

    EXPECT_EQ(request("/custom-settings?action=set+state&stateset=character&name=x&value=1").body, "Invalid pwd field");
    // The hash is compared letter by letter: "F00D" is not "f00d".
    EXPECT_EQ(request("/custom-settings?pwd=F00D&action=set+state&stateset=character&name=x&value=1").body,
              "Invalid pwd field");
    // Fields from the query win over those of the form.
    Response r = request("/custom-settings?pwd=f00d&value=2",
                         FormPairs{{"pwd", "bad"}, {"action", "set state"}, {"stateset", "character"},
                                   {"name", "x"}, {"value", "3"}});
    EXPECT_EQ(r.body, "/custom-settings:Empty page.");
    // The query's value 2 was stored and not the form's 3, and the query's hash was used although
    // the form had a bad one. The key that was there before is untouched.
    EXPECT_EQ(readStateFile("char-Bob.state").get(), (StateMap{{"old", "1"}, {"x", "2"}}));
    request("/custom-settings?pwd=f00d&action=set+state&stateset=character&name=old&value=");
    // An empty value removes the key instead of storing an empty text.
    EXPECT_EQ(readStateFile("char-Bob.state").get(), (StateMap{{"x", "2"}}));
    // A missing field changes nothing; an unknown action prints one line.
    request("/custom-settings?pwd=f00d&action=set+state&stateset=character&name=y");
    EXPECT_TRUE(console.out().empty());
    request("/custom-settings?pwd=f00d&action=drop");
    EXPECT_EQ(console.out(), (std::vector<std::string>{"Custom settings action not recognized: Just \"drop\""}));
    EXPECT_EQ(readStateFile("char-Bob.state").get(), (StateMap{{"x", "2"}}));
    // An unknown set leaves the cell failed: the save inside handlereq raises.
    EXPECT_THROW(request("/custom-settings?pwd=f00d&action=set+state&stateset=nope&name=a&value=b"),
                 UnknownStateSetError);
}

// Goes through the log list as a browser would: reads the links from the page, follows each one
// and expects the log it names. The names hold the characters that have a meaning in a query.
TEST(OwnPages, EveryNameTheLogListShowsOpensItsOwnLog) {
    TempWorkdir dir;
    ConsoleCapture console;
    // One entry in the form the log reader expects: a printed list of pairs whose status and page
    // text are themselves printed strings, so their quotes are escaped twice.
    const std::string record =
        printValue(FormPairs{{"status", printValue(std::string(R"({"status":{"turnsthisrun":3,"lastadv":{"name":"Z","link":"main.php"}}})"))},
                             {"requested url", "/main.php"},
                             {"parameters", "Nothing"},
                             {"retrieved url", "/main.php"},
                             {"page text", printValue(std::string("<html>"))}});
    const std::string dirPath = getDirectory("detailed log");
    for (const char* name : {"Mr. Dot-3", "Mr-3", "a&b=c+d %-2"}) writeFileBytes(dirPath + name + "-detailed.txt", record + "\r\n");
    const std::string list = customLogs(*Uri::parseReference("/custom-logs")).body;
    const CaptureLists links = matchGroups("href=\"(custom-logs[^\"]*)\"", list);
    ASSERT_EQ(links.size(), 3u) << list;
    std::vector<std::string> hrefs;
    for (const auto& link : links) {
        hrefs.push_back(link[0]);
        const Uri target = *Uri::parseReference("/" + link[0]);
        // Checked apart from opening the log, because a name that could not be read from the link
        // would bring up a different page rather than an error about the name.
        EXPECT_TRUE(requestedLogName(target)) << link[0];
        EXPECT_EQ(customLogs(target).body.rfind("<html><pre>", 0), 0u) << link[0];
    }
    // "Mr-3" comes before "Mr. Dot-3" because "-" sorts below ".". The dot is written as "%2E"
    // because a plain dot in the address makes requestedLogName return no name, as the next test
    // shows.
    EXPECT_EQ(hrefs, (std::vector<std::string>{"custom-logs?which=Mr-3", "custom-logs?which=Mr%2E+Dot-3",
                                                "custom-logs?which=a%26b%3Dc%2Bd+%25-2"}));
    // "Mr. Dot" opens its own log, not "Mr"'s: with that one gone it still opens.
    std::filesystem::remove(dirPath + "Mr-3-detailed.txt");
    EXPECT_EQ(customLogs(*Uri::parseReference("/" + hrefs[1])).body.rfind("<html><pre>", 0), 0u);
    // The first link's file is gone, so opening it raises an error. It does not fall back to the
    // other name that begins alike.
    EXPECT_THROW(customLogs(*Uri::parseReference("/" + hrefs[0])), std::exception);
}

TEST(OwnPages, LogNamesAndTheAutomationPage) {
    struct Case {
        const char* uri;
        std::optional<std::string> name;
    };
    // The name is the text after the first "which=" up to the end of the query, not a parsed
    // parameter. So "&x=1" becomes part of it, "nowhich=" is accepted, and "%20" stays undecoded.
    // An empty name or one with a dot gives nothing, and a later "which=" is not tried instead.
    const Case cases[] = {
        {"/custom-logs", std::nullopt},
        {"/custom-logs?which=", std::nullopt},
        {"/custom-logs?which=.x", std::nullopt},
        {"/custom-logs?which=Name-3", "Name-3"},
        {"/custom-logs?which=Name-3&x=1", "Name-3&x=1"},
        {"/custom-logs?which=a&which=b", "a&which=b"},
        {"/custom-logs?which=a.x&which=b", std::nullopt},
        {"/custom-logs?nowhich=Name-3", "Name-3"},
        {"/custom-logs?which=My%20Name-3", "My%20Name-3"},
    };
    for (const Case& c : cases) EXPECT_EQ(requestedLogName(*Uri::parseReference(c.uri)), c.name) << c.uri;

    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/charpane.php", charpanePage());
    const Uri page = *Uri::parseReference("/custom-automate-page?pwd=f00d");
    auto run = [&](const Uri& u) { return customAutomatePage(MainRequest{u, std::nullopt, fake.ref(), allParams(u, std::nullopt), true}); };

    writeFileBytes("scripts/automate.lua", "return text .. path .. requestpath");
    // The script's result is not shown; a run without error is answered with "OK.".
    EXPECT_EQ(run(page).body, "OK.");
    EXPECT_EQ(run(*Uri::parseReference("/custom-automate-page")).body, "Invalid pwd field");
    writeFileBytes("scripts/automate.lua", "return");
    const Response r = run(page);
    EXPECT_EQ(r.body, "Error: (&quot;Lua automate call error, return values = []&quot;,&quot;&quot;)");
    // The console has the error as it is printed, with plain quotes, while the page has it with
    // the quotes escaped for HTML.
    EXPECT_EQ(console.out(), (std::vector<std::string>{"automate.lua error: (\"Lua automate call error, return values = []\",\"\")"}));
}

TEST(StoredSettings, StoreReplacesOurMemberAndLoadRestoresIt) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/charpane.php", charpanePage());
    fake.setPage("/actionbar.php", "posted");
    const std::string fetch = storedSettingsAddress();
    EXPECT_EQ(fetch, "/actionbar.php?action=fetch&for=quorvex+2.16b-sablecut+by+Varnel&format=json");
    StateSets s = bobState();
    s.character = StateMap{{"k", "v"}};
    fake.state()->set(s);
    // Takes the handler as a parameter, so storing and loading are called with requests built the
    // same way.
    auto request = [&](const std::string& uri, auto handler) {
        const Uri u = *Uri::parseReference(uri);
        return handler(MainRequest{u, std::nullopt, fake.ref(), allParams(u, std::nullopt), true});
    };

    // Our member is dropped wherever it stood (twice here) and added last.
    fake.setPage(fetch, "{\"a\":1,\"quorvex state\":{},\"b\":[true],\"quorvex state\":2}");
    Response r = request("/custom-store-settings?pwd=f00d", customStoreSettings);
    const auto fetches = fake.fetches();
    // The list of fetches was copied into a local variable, so the reference taken to its last
    // form stays valid. The operation's name is asserted first because the form exists only if the
    // last fetch was the post.
    ASSERT_EQ(fetches.back().op, "processPage");
    const FormPairs& posted = *fetches.back().form;
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0], (std::pair<std::string, std::string>{"action", "set"}));
    EXPECT_EQ(posted[1], (std::pair<std::string, std::string>{"for", "quorvex 2.16b-sablecut by Varnel"}));
    EXPECT_EQ(posted[2], (std::pair<std::string, std::string>{"format", "json"}));
    const std::string bar = posted[3].second;
    const std::string snapshot = stateToJSON(*fake.state()).write();
    // The members of others keep their order and values: "a" and "b" remain, both old copies of
    // ours are gone, and the new snapshot stands at the end.
    EXPECT_EQ(bar, "{\"a\":1,\"b\":[true],\"quorvex state\":" + snapshot + "}");
    EXPECT_EQ(r.body, "Stored " + std::to_string(bar.size()) + " bytes...");

    // Loading from the first member restores the sets and saves them.
    fake.setPage(fetch, "{\"quorvex state\":" + snapshot + ",\"quorvex state\":{}}");
    // The state is changed away from what was stored, so that finding "v" in the file afterwards
    // can only come from the load. The document also holds a second, empty member of the same
    // name, which must not win.
    s.character = StateMap{{"k", "changed"}};
    fake.state()->set(s);
    r = request("/custom-load-settings?pwd=f00d", customLoadSettings);
    EXPECT_EQ(r.body, "Loaded settings (account, skills, ascension flags, day flags)...");
    EXPECT_EQ(readStateFile("char-Bob.state").get(), (StateMap{{"k", "v"}}));

    fake.setPage(fetch, "{\"a\":1}");
    EXPECT_EQ(request("/custom-load-settings?pwd=f00d", customLoadSettings).body,
              "Error: No quorvex settings stored on server.");
    // A wrong hash: nothing fetched from the action bar.
    const int before = fake.fetchCount("/actionbar.php");
    EXPECT_EQ(request("/custom-store-settings?pwd=bad", customStoreSettings).body, "Invalid pwd field");
    EXPECT_EQ(request("/custom-load-settings", customLoadSettings).body, "Invalid pwd field");
    EXPECT_EQ(fake.fetchCount("/actionbar.php"), before);
    // A document that is no object fails before anything is posted.
    fake.setPage(fetch, "[1]");
    EXPECT_THROW(request("/custom-store-settings?pwd=f00d", customStoreSettings), JsonError);
    // One more request than before: the settings were fetched, and the unsuitable document ended
    // the page before a post.
    EXPECT_EQ(fake.fetchCount("/actionbar.php"), before + 1);
}

TEST(Dispatch, PathsMatchExactlyAndOwnPagesNeedState) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    writeFileBytes("scripts/printer.lua", "return text");
    // The game has a page for each path, so the body is the same whichever way a request goes. The
    // console line is what tells the roads apart.
    for (const char* path : {"/custom-logs", "/Custom-logs", "/custom-logs/", "/custom-settings.php", "/custom-settings",
                             "/custom-automate-page", "/custom-store-settings", "/custom-load-settings", "/main.php"})
        fake.setPage(path, "game page");
    // Kept in a named string because the cases below hold pointers into it.
    const std::string guard = "Error: Can't read state! Don't log in for the first time in a day while in a fight or "
                              "choice noncombat, and don't log in while in valhalla!";
    struct Case {
        const char* uri;
        const char* line;  // the console line of the road taken
    };
    const Case cases[] = {
        {"/custom-logs?which=Bob-5", guard.c_str()},
        {"/custom-settings", guard.c_str()},
        {"/custom-automate-page", guard.c_str()},
        {"/custom-store-settings", guard.c_str()},
        {"/custom-load-settings", guard.c_str()},
        {"/Custom-logs", "meh, nolog handle"},
        {"/custom-logs/", "meh, nolog handle"},
        {"/custom-settings.php", "meh, nolog handle"},
        {"/main.php", "meh, nolog handle"},
    };
    for (const Case& c : cases) {
        console.clear();
        const Uri u = *Uri::parseReference(c.uri);
        const Response r = dispatchRequest(MainRequest{u, std::nullopt, fake.ref(), allParams(u, std::nullopt), false});
        EXPECT_EQ(r.body, "game page") << c.uri;
        // The whole console is compared, so the line of the road taken is also the only one. A
        // different letter case, a slash at the end or an added ".php" makes the path an ordinary
        // game page.
        EXPECT_EQ(console.out(), (std::vector<std::string>{c.line})) << c.uri;
    }
    // A login post reaches the login flow without state (here its refusal).
    const Uri login = *Uri::parseReference("/login.php");
    const FormPairs form = {{"loginname", "Bob"}};
    EXPECT_EQ(dispatchRequest(MainRequest{login, form, fake.ref(), allParams(login, form), false}).body.rfind("Non-secure", 0), 0u);
}

// Visiting this page ends the stored session: the file is replaced by an empty set. The file is
// written beforehand so that emptying it can be told from it never having existed.
TEST(Dispatch, AfterlifeEmptiesTheSessionFileWithOrWithoutState) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setPage("/afterlife.php", "valhalla");
    writeFileBytes("scripts/printer.lua", "return text");
    const Uri u = *Uri::parseReference("/afterlife.php");
    auto request = [&](bool hasState) {
        return dispatchRequest(MainRequest{u, std::nullopt, fake.ref(), allParams(u, std::nullopt), hasState});
    };
    const std::string session = "session-" + kSessionId + ".state";

    writeStateFile(session, StateMap{{"character", "Old"}});
    EXPECT_EQ(request(false).body, "valhalla");
    EXPECT_EQ(readStateFile(session).get(), StateMap{});
    EXPECT_TRUE(console.out().empty());

    // With state the save inside handlereq writes the cell's session set again.
    fake.state()->set(bobState());
    EXPECT_EQ(request(true).body, "valhalla");
    // The cell can hold something other than sets, so std::get also checks that loading did not
    // fail. The file matches the cell because the save comes after the reset.
    EXPECT_EQ(readStateFile(session).get(), std::get<StateSets>(fake.state()->get()).session.get());

    // Without a session cookie the reset fails after the page was fetched.
    fake.setCookie(std::nullopt);
    const int before = fake.fetchCount("/afterlife.php");
    EXPECT_THROW(request(false), UserError);
    // The file is named after the session cookie, so without one there is nothing to reset. The
    // count shows that the game had already been asked for the page by then.
    EXPECT_EQ(fake.fetchCount("/afterlife.php"), before + 1);
}

// ---- the logs of a series of pages --------------------------------------------------------------

namespace {

// A log text with what differs between runs masked: the debug lines' time
// column (stamped), clock times, durations and the game server's port.
std::string maskedLog(const std::string& text, bool stamped) {
    // The patterns are compiled once and kept between calls. A duration such as "[  12.3ms load]"
    // becomes "[<ms>ms load]": the padding in front of the number is swallowed too, since its
    // width changes with the number.
    static const std::regex debugStamp(R"(^\[[^\]]*\] )");
    static const std::regex clockTime(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?( [A-Z]+|[+-][0-9]{4})?)");
    static const std::regex duration(R"(\[ *-?[0-9]+\.[0-9]ms)");
    static const std::regex port(R"(127\.0\.0\.1:[0-9]+)");
    std::string out;
    for (const std::string& line : splitLines(text)) {
        // Only the debug log starts its lines with a bracketed time. Doing this for the other logs
        // would also remove the first bracket of a line, such as a duration that should be masked
        // and kept.
        std::string l = stamped ? std::regex_replace(line, debugStamp, "[<time>] ") : line;
        l = std::regex_replace(l, clockTime, "<time>");
        l = std::regex_replace(l, duration, "[<ms>ms");
        l = std::regex_replace(l, port, "127.0.0.1:<port>");
        out += l + "\n";
    }
    return out;
}

// The status refresh runs on a thread of its own beside the rest of the page:
// its lines (all of which name the status address) may fall anywhere among the
// page's. The text becomes the page's lines in order, then the status lines in
// order, so that each thread's lines are compared byte for byte.
std::string threadOrdered(const std::string& masked) {
    std::string page, status;
    // The condition picks one of the two strings and the line is appended to it, so both groups
    // keep the order in which their lines were logged.
    for (const std::string& line : splitLines(masked)) (line.find("/api.php") == std::string::npos ? page : status) += line + "\n";
    return page + "--- status lines ---\n" + status;
}

}  // namespace

// Compares the logs of six requests with stored files. What would differ between runs is either
// fixed beforehand, like the state files, or masked before the comparison.
TEST(ProxyHandler, TheLogsOfASeriesOfPagesKeepTheirBytes) {
    TempWorkdir dir;
    ConsoleCapture console;
    defaultScripts();
    freshDataStamps();
    Game game;
    game.serveCharacter();
    // Texts with quotes, a backslash, a tab, line feeds and bytes above 127, which
    // the printed forms escape.
    game.route("/main.php", answer200("<html><body>Main \"map\"\n\tof the \\realm\\ \xc3\xa9t\xe9</body></html>"));
    game.route("/inventory.php", answer200("<html>inventory: 3 \"widgets\"\r\n</html>"));
    game.route("/inv_use.php", answer200("<html>You use the widget. It's <b>fine</b>.</html>"));
    game.route("/adventure.php", answer302("/fight.php?ireallymeanit=1"));
    game.route("/fight.php", answer200("<html>You're fighting <span id='monname'>a spooky gremlin</span></html>"));
    const MainContext m(game);
    // A character logged in earlier: the session names Bob, ascension 5, day 9.
    // (A first load would fetch the pane several times, and how many status
    // refreshes that starts depends on timing.)
    writeStateFile("session-" + kSessionId + ".state", bobState().session);
    writeStateFile("char-Bob.state", StateMap{{"greeting", "hello \"there\"\n"}, {"run automation scripts", "yes"}});
    writeStateFile("ascension-Bob-5.state", StateMap{{"path", "none"}});
    writeStateFile("day-Bob-5-9.state", StateMap{{"fight.round", "2"}, {"seen", "\xc3\xa9"}});

    // The series covers a plain page, one with a query, a form post, a redirect, a settings change
    // on the proxy's own page, and the first page again after that change.
    const std::vector<std::pair<std::string, OptionalForm>> pages = {
        {"/main.php", std::nullopt},
        {"/inventory.php?which=2", std::nullopt},
        {"/inv_use.php", FormPairs{{"whichitem", "1"}, {"ajax", "1"}, {"pwd", "f00d"}}},
        {"/adventure.php?snarfblat=9", std::nullopt},
        {"/custom-settings?pwd=f00d&action=set+state&stateset=day&name=noted&value=yes", std::nullopt},
        {"/main.php", std::nullopt},
    };
    for (const auto& [uri, form] : pages) {
        m.request(uri, form);
        // The refresh the page started has logged its lines once it filled the cache.
        for (int i = 0; i < 500 && !m.context.sessionData->statusCache.get().text; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Stops the series if the refresh did not finish, since the next request would overlap
        // with it and the number of status lines would no longer be predictable.
        ASSERT_TRUE(m.context.sessionData->statusCache.get().text) << uri;
        drainLogChannel(*m.context.logChannel);
    }

    // The tests run in a temporary directory, so the stored files are found through the source
    // directory given at build time.
    const std::string fixtures = std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/page-series-logs/";
    // With this variable set, the run writes its own output over the stored files instead of
    // comparing. The test then reports itself as skipped, so such a run is not taken for a passed
    // comparison.
    const bool regenerate = getEnvVar("QUORVEX_WRITE_GOLDEN_LOGS").has_value();
    // The first name is the stored file, the second the log it is compared with. They differ for
    // the turn record, whose real name contains the character and ascension.
    const std::pair<const char*, std::string> logs[] = {
        {"debug-log.txt", "debug-log.txt"},
        {"timing-log.txt", "timing-log.txt"},
        {"http-log.txt", "http-log.txt"},
        {"lua-log.txt", "lua-log.txt"},
        {"detailed-log.txt", getDirectory("detailed log") + "Bob-5-detailed.txt"},
    };
    for (const auto& [fixture, path] : logs) {
        const std::string got = threadOrdered(maskedLog(readFileBytes(path), path == "debug-log.txt"));
        if (regenerate) writeFileBytes(fixtures + fixture, got);
        else EXPECT_EQ(got, readFileBytes(fixtures + fixture)) << fixture;
    }
    if (regenerate) GTEST_SKIP() << "fixtures written to " << fixtures;
}

TEST(ProxyHandler, APageReplacesOnlyTheStateFilesOfTheSetsItsScriptsChanged) {
    ScriptedGame g;
    Game& game = g.game;
    const MainContext& m = g.m;
    ConsoleCapture& console = g.console;
    writeStateFile("session-" + kSessionId + ".state", bobState().session);
    writeStateFile("char-Bob.state", StateMap{{"c", "1"}});
    writeStateFile("ascension-Bob-5.state", StateMap{});
    writeStateFile("day-Bob-5-9.state", StateMap{{"d", "1"}});
    const std::string automate = readFileBytes("scripts/automate.lua");
    struct Case {
        const char* automate;  // prepended to the default script
        std::vector<std::string> replaced;
    };
    const Case cases[] = {
        {"", {}},
        {"set_state('day', 'visited', 'yes')\n", {"day-Bob-5-9.state"}},
        {"set_state('day', 'visited', 'yes')\n", {}},  // the day set holds it already
        {"set_state('day', 'd', '1')\n", {}},  // a value the set has
    };
    for (const Case& c : cases) {
        writeFileBytes("scripts/automate.lua", c.automate + automate);
        const ReplacedFiles watch(getDirectory("state"));
        // A refresh of the page before, still under way, would supply the read.
        waitForBackgroundIdle();
        const std::size_t statusReads = game.requestsFor("/api.php").size();
        EXPECT_EQ(m.request("/main.php").body, "<main>");
        EXPECT_EQ(watch.names(), c.replaced) << c.automate;
        // Each page asks the game for its status anew.
        EXPECT_TRUE(game.waitFor("/api.php", statusReads + 1));
    }
    EXPECT_EQ(readStateFile("day-Bob-5-9.state").get(), (StateMap{{"d", "1"}, {"visited", "yes"}}));
    EXPECT_EQ(listDirectory(getDirectory("state")).size(), 4u) << "no temporary file left";
    EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
}
