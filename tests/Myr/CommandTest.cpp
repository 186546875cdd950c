/*
 * Tests how loadState, saveState and resetSessionState move the state sets between the handle's
 * cell, the state files and the game pages. A load starts from the session file, named by a digest
 * of the cookie, and fetches pages just for what that file and the day map lack; the caller then
 * puts the result in the cell. A save writes session, character, ascension and day in that order,
 * skips files whose content is unchanged and stops at the first failure. Each test works in its
 * own TempWorkdir, and blocks inside one test often build on files left by earlier ones.
 */
#include "Myr/Command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Myr/Util.hpp"
#include "State.hpp"
#include "support/TestKit.hpp"

using namespace Myr;
using Lines = std::vector<std::string>;

namespace {

const std::string sessionId = md5Hex("abc123");  // the fake handle's cookie is PHPSESSID=abc123

// The numbers end up in the day map's file name: 1,050 turns played less 50 this run gives 1000,
// and rollover is 7, hence daymap-Bob-1000-7.state. The comma checks that thousands separators are
// read.
std::string charpane(const std::string& name = "Bob") {
    return "<a target=mainpane href=\"charsheet.php\"><b>" + name +
           "</b></a><script>var turnsplayed = 1,050;\nvar turnsthisrun = 50;\nvar rollover = 7;\n"
           "var pwdhash = \"f00d\";</script>";
}
// Four finished ascensions make the current one number 5. The day must come from the "this run"
// row, 9, and not from the total of 1,200 just above it.
const std::string charsheet =
    "<tr><td><a href=x>Ascensions:</a></td><td><b>4</b></td></tr>"
    "<tr><td align=right>Days Played (total):</td><td><b>1,200</b></td></tr>"
    "<tr><td align=right>Days Played (this run):</td><td><b>9</b></td></tr>"
    "<tr><td align=right>Sign:</td><td><b>Wombat</b></td></tr>";

void serveGame(FakeHandle& h, const std::string& name = "Bob") {
    h.setPage("/charpane.php", charpane(name));
    h.setPage("/charsheet.php", charsheet);
}

// The two parts are joined as they are, so getDirectory has to return the path with its trailing
// separator.
std::string stateFile(const std::string& name) { return getDirectory("state") + name; }

void storeSet(const std::string& name, const StateMap& m) { writeStateFile(name, m); }

StateMap storedSet(const std::string& name) { return readStateFile(name).get(); }

}  // namespace

TEST(Command, FirstLoadOfANewSessionRetrievesEverything) {
    TempWorkdir wd;
    FakeHandle h;
    serveGame(h);
    ConsoleCapture console;
    const StateSets s = loadState(h.ref());
    EXPECT_EQ(console.lines(), (Lines{
                                   "State file session-" + sessionId + ".state does not already exist.",
                                   "Retrieving session data...",
                                   "retrieved name=Bob",
                                   "Retrieving day data...",
                                   "State file daymap-Bob-1000-7.state does not already exist.",
                                   "retrieved asc=5 sign=Just \"Wombat\" day=9",
                                   "State file char-Bob.state does not already exist.",
                                   "State file ascension-Bob-5.state does not already exist.",
                                   "State file day-Bob-5-9.state does not already exist.",
                               }));
    EXPECT_EQ(s.session.get(),
              (StateMap{{"character", "Bob"}, {"pwd", "f00d"}, {"ascension number", "5"}, {"day", "9"}}));
    EXPECT_TRUE(s.request.get().empty() && s.character.get().empty() && s.day.get().empty());
    // Two of these fetches belong to the session data and one to the day data; a session that
    // lacks just its day costs a single fetch, as the next test shows.
    EXPECT_EQ(h.fetchCount("/charpane.php"), 3);
    EXPECT_EQ(h.fetchCount("/charsheet.php"), 1);
    // The day map is the one file a load writes itself. The other sets reach the disk when
    // saveState runs.
    EXPECT_EQ(listDirectory(getDirectory("state")), Lines{"daymap-Bob-1000-7.state"});
    EXPECT_EQ(storedSet("daymap-Bob-1000-7.state"), (StateMap{{"ascension number", "5"}, {"day", "9"}}));
    EXPECT_TRUE(std::holds_alternative<NoState>(h.state()->get())) << "the load leaves the cell alone";

    // Saved, the next load reads four files and fetches nothing.
    h.state()->set(s);
    setState(*h.state(), "request", "r", "1");
    setState(*h.state(), "day", "d", "1");
    saveState(h.ref());
    EXPECT_EQ(listDirectory(getDirectory("state")),
              (Lines{"ascension-Bob-5.state", "char-Bob.state", "day-Bob-5-9.state", "daymap-Bob-1000-7.state",
                     "session-" + sessionId + ".state"}));
    console.clear();
    const StateSets again = loadState(h.ref());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(h.fetchCount(), 4);
    EXPECT_EQ(again.day.get(), (StateMap{{"d", "1"}}));
    // The request set held r=1 in the cell but has no file, so it starts empty after a load.
    EXPECT_TRUE(again.request.get().empty());
}

// The blocks share one directory. The day map stored in the first block, ascension 3 and day 2,
// also answers the second and third, until the last block overwrites it.
TEST(Command, PartialSessionsRetrieveOnlyWhatIsMissing) {
    TempWorkdir wd;
    ConsoleCapture console;
    {   // A cached day map spares the character sheet.
        FakeHandle h;
        serveGame(h);
        storeSet("daymap-Bob-1000-7.state", {{"ascension number", "3"}, {"day", "2"}});
        const StateSets s = loadState(h.ref());
        EXPECT_EQ(s.session.get().at("ascension number"), "3");
        EXPECT_EQ(h.fetchCount("/charsheet.php"), 0);
        for (const auto& line : console.lines()) EXPECT_EQ(line.find("retrieved asc="), std::string::npos);
    }
    {   // Character known, day missing: only the day data; other keys stay.
        FakeHandle h;
        serveGame(h);
        // The old pwd shows that a known character keeps its stored session values; nothing but
        // the day data is merged in.
        storeSet(sessionStateFile(sessionId), {{"character", "Bob"}, {"pwd", "old"}, {"x", "1"}});
        const StateSets s = loadState(h.ref());
        EXPECT_EQ(s.session.get(), (StateMap{{"character", "Bob"}, {"pwd", "old"}, {"x", "1"},
                                             {"ascension number", "3"}, {"day", "2"}}));
        // The day map's name needs the turn counts and rollover, so the character pane is read
        // once even though the map is cached.
        EXPECT_EQ(h.fetchCount("/charpane.php"), 1);
    }
    {   // No character: the session set is rebuilt from scratch.
        FakeHandle h;
        serveGame(h);
        // Day 8 and ascension 9 must not survive: without a character they can't be tied to
        // anyone, so both are taken from the day map again.
        storeSet(sessionStateFile(sessionId), {{"x", "1"}, {"day", "8"}, {"ascension number", "9"}});
        const StateSets s = loadState(h.ref());
        EXPECT_EQ(s.session.get(),
                  (StateMap{{"character", "Bob"}, {"pwd", "f00d"}, {"ascension number", "3"}, {"day", "2"}}));
    }
    {   // A day map without "ascension number" fails the load.
        FakeHandle h;
        serveGame(h);
        storeSet("daymap-Bob-1000-7.state", {{"day", "2"}});
        // With the day missing, the load has to consult the incomplete day map.
        storeSet(sessionStateFile(sessionId), {{"character", "Bob"}});
        EXPECT_THROW(loadState(h.ref()), UserError);
    }
}

TEST(Command, AscensionAndDayTextsNameFilesAsStoredWhenLoadingAndAsNumbersWhenSaving) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    // Loading puts the text "05" into the file names, while saving turns it into the number 5. The
    // sets are therefore read from the 05 files and written to new ones ending in 5.
    storeSet(sessionStateFile(sessionId), {{"character", "Bob"}, {"ascension number", "05"}, {"day", "05"}});
    storeSet("ascension-Bob-05.state", {{"a", "1"}});
    storeSet("day-Bob-05-05.state", {{"d", "1"}});
    StateSets s = loadState(h.ref());
    EXPECT_EQ(s.ascension.get(), (StateMap{{"a", "1"}}));
    EXPECT_EQ(s.day.get(), (StateMap{{"d", "1"}}));
    EXPECT_EQ(h.fetchCount(), 0);
    h.state()->set(s);
    saveState(h.ref());
    EXPECT_EQ(storedSet("ascension-Bob-5.state"), (StateMap{{"a", "1"}}));
    EXPECT_EQ(storedSet("day-Bob-5-5.state"), (StateMap{{"d", "1"}}));

    // A day that is no number: the load names the file by the text; the save
    // writes session, character and ascension, then stops at the day.
    std::filesystem::remove_all(getDirectory("state"));
    storeSet(sessionStateFile(sessionId), {{"character", "Bob"}, {"ascension number", "05"}, {"day", "x"}});
    console.clear();
    s = loadState(h.ref());
    EXPECT_EQ(console.lines().back(), "State file day-Bob-05-x.state does not already exist.");
    h.state()->set(s);
    EXPECT_THROW(saveState(h.ref()), UserError);
    EXPECT_TRUE(fileExists(stateFile("ascension-Bob-5.state")));
    EXPECT_TRUE(fileExists(stateFile("char-Bob.state")));
    EXPECT_FALSE(fileExists(stateFile("day-Bob-5-x.state")));

    // A session set without "ascension number" fails when the files are named.
    storeSet(sessionStateFile(sessionId), {{"character", "Bob"}, {"day", "1"}});
    // The day is present, so no day data is retrieved that could fill in the ascension number.
    EXPECT_THROW(loadState(h.ref()), UserError);
}

TEST(Command, SessionIdsAndTheCellDecideWhatIsTouched) {
    TempWorkdir wd;
    // No cookie, a cookie without PHPSESSID, and one with two of them all count as having no
    // session id. Load and reset then throw, but a save returns quietly although the cell holds
    // sets.
    for (std::optional<std::string> cookie :
         {std::optional<std::string>(), std::optional<std::string>("other=1"),
          std::optional<std::string>("PHPSESSID=aa; PHPSESSID=bb")}) {
        FakeHandle h;
        h.setCookie(cookie);
        serveGame(h);
        h.state()->set(StateSets{});
        EXPECT_THROW(loadState(h.ref()), UserError);
        EXPECT_THROW(resetSessionState(h.ref()), UserError);
        saveState(h.ref());
        EXPECT_FALSE(getSessionIdAndState(h.ref()).first);
        EXPECT_EQ(h.fetchCount(), 0);
    }
    FakeHandle h;
    saveState(h.ref());  // no state: nothing written
    EXPECT_TRUE(listDirectory(getDirectory("state")).empty());
    // An empty cell makes a save do nothing, but changing a key in it turns the cell into a stored
    // error, which the next save throws before writing.
    setState(*h.state(), "day", "k", "v");  // fails the cell
    EXPECT_THROW(saveState(h.ref()), NoStateError);
    EXPECT_TRUE(listDirectory(getDirectory("state")).empty());

    // The id and the state are independent: a failed cell still yields its id, and the error waits
    // for get().
    auto [id, state] = getSessionIdAndState(h.ref());
    EXPECT_EQ(id, sessionId);
    EXPECT_THROW(state.get(), NoStateError);

    h.setCharName(std::nullopt);
    EXPECT_THROW(getCharName(h.ref()), UserError);
    h.setCharName("Bob");
    EXPECT_EQ(getCharName(h.ref()), "Bob");
}

TEST(Command, ResetSessionStateMakesTheNextLoadRetrieveAgain) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    serveGame(h);
    h.state()->set(loadState(h.ref()));
    saveState(h.ref());
    resetSessionState(h.ref());
    EXPECT_TRUE(storedSet(sessionStateFile(sessionId)).empty());
    const int before = h.fetchCount("/charpane.php");
    loadState(h.ref());
    // An emptied session file has no character, so the load repeats all three character pane
    // fetches.
    EXPECT_EQ(h.fetchCount("/charpane.php"), before + 3);
    EXPECT_EQ(h.fetchCount("/charsheet.php"), 1) << "the day map is still there";
}

TEST(Command, ACharacterNameThatWouldLeaveTheStateDirectoryFailsTheLoad) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    serveGame(h, "../../evil");
    EXPECT_THROW(loadState(h.ref()), UserError);
    EXPECT_TRUE(listDirectory(getDirectory("state")).empty());
    // The name would climb two levels if it were joined into a path, so the data directory is
    // checked for strays as well.
    EXPECT_EQ(listDirectory(wd.dataDir()), Lines{"state"});

    // Saving a session set whose character holds "/" stops before the character file.
    StateSets s;
    // The session file is named by the id and not by the character, so it is written before the
    // bad name is met.
    s.session = StateMap{{"character", "a/b"}, {"ascension number", "1"}, {"day", "1"}};
    h.state()->set(s);
    EXPECT_THROW(saveState(h.ref()), UserError);
    EXPECT_EQ(listDirectory(getDirectory("state")), Lines{"session-" + sessionId + ".state"});
}

TEST(Command, ASaveRewritesOnlyTheFilesWhoseSetsChanged) {
    TempWorkdir wd;
    ConsoleCapture console;
    const std::string session = sessionStateFile(sessionId);
    const StateMap bob = {{"character", "Bob"}, {"ascension number", "5"}, {"day", "9"}, {"pwd", "f00d"}};
    struct Case {
        const char* what;
        std::function<void(StateCell&)> change;
        // Names of existing files the save is expected to replace. A newly created file isn't
        // listed, which is why the day number case names just the session file.
        Lines replaced;
    };
    // Setting and removing a key leaves the same content, so no file is replaced: what counts is
    // the content, not whether a set was touched. Keep the day number case last, because the check
    // after the loop reads the file it leaves behind.
    const Case cases[] = {
        {"nothing", [](StateCell&) {}, {}},
        {"the request set, which is never saved", [](StateCell& c) { setState(c, "request", "r", "1"); }, {}},
        {"one day key", [](StateCell& c) { setState(c, "day", "d", "2"); }, {"day-Bob-5-9.state"}},
        {"a key set and removed again", [](StateCell& c) { setState(c, "day", "x", "1"); unsetState(c, "day", "x"); }, {}},
        {"character and day",
         [](StateCell& c) {
             setState(c, "day", "d", "2");
             setState(c, "character", "c", "2");
         },
         {"char-Bob.state", "day-Bob-5-9.state"}},
        {"the day number: the session and a new day file",
         [](StateCell& c) { setState(c, "session", "day", "10"); },
         {session}},
    };
    const auto seed = [&] {
        std::filesystem::remove_all(getDirectory("state"));
        storeSet(session, bob);
        storeSet("char-Bob.state", {{"c", "1"}});
        storeSet("ascension-Bob-5.state", {});
        // Written by another hand without a line end: the same text all the same.
        writeFileBytes(stateFile("day-Bob-5-9.state"), "fromList [(\"d\",\"1\")]");
    };
    for (const Case& c : cases) {
        seed();
        FakeHandle h;
        h.state()->set(loadState(h.ref()));
        // The watch must start after seeding and loading and before the save, or it would miss or
        // misattribute replacements.
        const ReplacedFiles watch(getDirectory("state"));
        c.change(*h.state());
        saveState(h.ref());
        EXPECT_EQ(watch.names(), c.replaced) << c.what;
        // The old day file keeps d=1 when nothing or just the session was replaced. The other
        // cases set d to 2.
        EXPECT_EQ(storedSet("day-Bob-5-9.state").at("d"), c.replaced == Lines{} || c.replaced == Lines{session} ? "1" : "2") << c.what;
    }
    EXPECT_EQ(storedSet("day-Bob-5-10.state"), (StateMap{{"d", "1"}})) << "the new day's file is written";

    // What was written is what the next saves compare with; a file missing at
    // the load is written even for an empty set.
    seed();
    std::filesystem::remove(stateFile("ascension-Bob-5.state"));
    FakeHandle h;
    h.state()->set(loadState(h.ref()));
    saveState(h.ref());
    EXPECT_TRUE(fileExists(stateFile("ascension-Bob-5.state")));
    setState(*h.state(), "day", "d", "3");
    saveState(h.ref());
    {
        const ReplacedFiles watch(getDirectory("state"));
        saveState(h.ref());
        EXPECT_EQ(watch.names(), Lines{});
        setState(*h.state(), "day", "d", "1");  // the loaded value, but the file holds "3" now
        saveState(h.ref());
        EXPECT_EQ(watch.names(), Lines{"day-Bob-5-9.state"});
    }
    // A reset of the session file under loaded sets: the next save writes the session set again.
    resetSessionState(h.ref());
    saveState(h.ref());
    EXPECT_EQ(storedSet(session), bob);

    // A write that fails still fails the save; the files before it were skipped, those after it not reached.
    setState(*h.state(), "character", "c", "9");
    setState(*h.state(), "day", "d", "9");
    std::filesystem::remove(stateFile("char-Bob.state"));
    // A directory with something in it stands where the file belongs, so the file can't be put in
    // place.
    std::filesystem::create_directories(stateFile("char-Bob.state") + "/occupied");
    EXPECT_THROW(saveState(h.ref()), IoError);
    // The value 1 is from the save before; the new 9 never reached the disk because the day file
    // comes after the character file.
    EXPECT_EQ(storedSet("day-Bob-5-9.state").at("d"), "1");
}
