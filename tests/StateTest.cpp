/*
 * Exercises the state store at three levels: single maps read from and written to files in the
 * state directory, a cell holding the named sets that game code reads and changes, and a JSON
 * snapshot that saves and restores part of that cell. Failures are often deferred: a bad file or
 * restored text becomes a failed set, and a bad set name becomes a failed cell, so the error
 * appears where the value is examined. The tests therefore separate the call that plants a failure
 * from the call that raises it. File tests work in a temporary directory, and expected console
 * lines are checked through a capture object.
 */
#include "State.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Myr/Util.hpp"
#include "support/TestKit.hpp"

using Myr::Json;
using Myr::StateCell;
using Myr::StateMap;
using Myr::StateSets;

namespace {

// Session comes first because most cells need it, and sets left out become empty maps. The request
// set is not touched here, so it keeps its default state.
StateSets sets(StateMap session, StateMap character = {}, StateMap ascension = {}, StateMap day = {}) {
    StateSets s;
    s.session = std::move(session);
    s.character = std::move(character);
    s.ascension = std::move(ascension);
    s.day = std::move(day);
    return s;
}

// Callers append a file name directly, so the returned path has to end in a separator.
std::string stateDir() { return Myr::getDirectory("state"); }

}  // namespace

TEST(State, StateFileTextsReadAsMapsOrFailAtFirstUse) {
    TempWorkdir wd;
    const std::string map = R"(fromList [("a","1"),("b","")])";
    const StateMap expected{{"a", "1"}, {"b", ""}};
    // The accepted forms fix how lenient reading is: leading white space, enclosing parentheses
    // and one final line ending, LF or CRLF, are tolerated. A second line ending, a lone trailing
    // space or text after the line ending makes the set unreadable, as does an empty file.
    const struct {
        std::string bytes;
        bool reads;
    } cases[] = {
        {map, true},
        {map + "\r\n", true},
        {map + "\n", true},
        {"  \n " + map + "\r\n", true},
        {"((" + map + "))", true},
        {R"(fromList [("b",""),("a","0"),("a","1")])", true},  // any order; a repeated key keeps its last value
        {map + "\r\n\r\n", false},
        {map + " ", false},
        {map + "\r\nx", false},
        {"", false},
        {"fromList", false},
    };
    for (const auto& c : cases) {
        writeFileBytes(stateDir() + "t.state", c.bytes);
        Myr::StateSet s = readStateFile("t.state");  // never fails here
        if (c.reads) {
            EXPECT_EQ(s.get(), expected) << c.bytes;
        } else {
            EXPECT_THROW(s.get(), StateParseError) << c.bytes;
            // The second use must throw as well: the failure stays with the set and is not
            // replaced by an empty map after the first report.
            EXPECT_THROW(s.get(), StateParseError) << "fails at every use";
        }
    }
}

TEST(State, MissingFileGivesEmptySetAndALineButNoFile) {
    TempWorkdir wd;
    ConsoleCapture console;
    EXPECT_TRUE(readStateFile("char-Nobody.state").get().empty());
    EXPECT_EQ(console.lines(), std::vector<std::string>{"State file char-Nobody.state does not already exist."});
    // Reading a missing file must not create it; only the console line tells that it was absent.
    EXPECT_TRUE(listDirectory(stateDir()).empty());
}

TEST(State, WriteStoresThePrintedMapWhole) {
    TempWorkdir wd;
    writeStateFile("x.state", StateMap{});
    EXPECT_EQ(readFileBytes(stateDir() + "x.state"), "fromList []\r\n");
    writeStateFile("x.state", StateMap{{"z", "1"}, {"", "e"}, {"a\"\xc3\xa9", "q"}});
    // Keys come out sorted, so the empty key is first and "z" last whatever the insertion order.
    // Bytes above ASCII are printed as decimal escapes: 0xc3 0xa9 becomes \195\169, and the quote
    // gets a backslash.
    EXPECT_EQ(readFileBytes(stateDir() + "x.state"),
              "fromList [(\"\",\"e\"),(\"a\\\"\\195\\169\",\"q\"),(\"z\",\"1\")]\r\n");
    EXPECT_EQ(readStateFile("x.state").get().at("a\"\xc3\xa9"), "q");
    // The new text is shorter than the old one, so leftover bytes would show here if the file were
    // overwritten in place without being cut.
    writeStateFile("x.state", StateMap{{"z", "1"}});
    EXPECT_EQ(readFileBytes(stateDir() + "x.state"), "fromList [(\"z\",\"1\")]\r\n");

    // A failed set raises its error and the file keeps its content.
    writeFileBytes(stateDir() + "bad.state", "junk");
    // readStateFile returns a failed set without throwing, so the exception comes from
    // writeStateFile, which must examine the set before it touches the existing file.
    EXPECT_THROW(writeStateFile("x.state", readStateFile("bad.state")), StateParseError);
    EXPECT_EQ(readFileBytes(stateDir() + "x.state"), "fromList [(\"z\",\"1\")]\r\n");
}

TEST(State, NamesThatCouldLeaveTheStateDirectoryAreRefused) {
    TempWorkdir wd;
    ConsoleCapture console;
    // The explicit length keeps the embedded zero byte; without it the string would end at
    // "char-a". The 15 also takes in the literal's own terminator, after 14 characters.
    const std::string names[] = {"char-../x.state", "char-a/b.state", std::string("char-a\0b.state", 15), "..", "c\\d"};
    for (const std::string& name : names) {
        EXPECT_THROW(readStateFile(name), Myr::UserError) << name;
        EXPECT_THROW(writeStateFile(name, StateMap{}), Myr::UserError) << name;
    }
    // The name is refused before the file is looked for, otherwise the "does not already exist"
    // line would have been printed.
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(listDirectory(stateDir()).empty());
    EXPECT_TRUE(listDirectory(wd.dataDir()) == std::vector<std::string>{"state"});
}

TEST(State, ResetFightStateRemovesExactlyTheFightKeys) {
    StateCell cell;
    // Only keys of the day set that begin with exactly "fight." go, including the bare "fight."
    // itself. "fightx" lacks the dot, "Fight.a" differs in case and "afight.b" has the prefix in
    // the wrong place, so all three stay. The character set's "fight.x" shows that other sets are
    // left alone.
    cell.set(sets({}, {{"fight.x", "c"}}, {}, {{"fight.round", "3"}, {"fight.", "1"}, {"fightx", "2"},
                                                {"Fight.a", "4"}, {"afight.b", "5"}, {"other", "6"}}));
    resetFightState(cell);
    EXPECT_EQ(std::get<StateSets>(cell.get()).day.get(),
              (StateMap{{"fightx", "2"}, {"Fight.a", "4"}, {"afight.b", "5"}, {"other", "6"}}));
    EXPECT_EQ(std::get<StateSets>(cell.get()).character.get().size(), 1u);
}

TEST(State, SetGetUnsetOnTheNamedSet) {
    StateCell cell;
    cell.set(sets({{"character", "Bob"}}));
    setState(cell, "day", "k", "v");
    setState(cell, "request", "r", "1");
    EXPECT_EQ(getState(cell, "day", "k").get(), "v");
    EXPECT_EQ(getState(cell, "session", "k").get(), std::nullopt);
    // Unsetting an absent key is a no-op, not an error.
    unsetState(cell, "day", "missing");
    unsetState(cell, "day", "k");
    EXPECT_EQ(getState(cell, "day", "k").get(), std::nullopt);
    // A lookup also converts straight to an optional, which examines it just as get() does.
    std::optional<std::string> r = getState(cell, "request", "r");
    EXPECT_EQ(r, "1");

    // The result reflects the cell at the call.
    StateLookup before = getState(cell, "session", "character");
    setState(cell, "session", "character", "Eve");
    EXPECT_EQ(before.get(), "Bob");
}

TEST(State, FailuresOfTheCell) {
    {   // No state: getState fails when examined, resetFightState at once.
        StateCell cell;
        // The lookup carries the failure and raises nothing until get() is called, whereas
        // resetFightState has to read the day set and so throws immediately.
        StateLookup r = getState(cell, "day", "k");
        EXPECT_THROW(r.get(), NoStateError);
        EXPECT_THROW(resetFightState(cell), NoStateError);
        EXPECT_TRUE(std::holds_alternative<Myr::NoState>(cell.get()));
        setState(cell, "day", "k", "v");  // raises nothing, leaves the cell failed
        EXPECT_THROW(getState(cell, "day", "k").get(), NoStateError);
    }
    {   // An unknown set name fails the cell for good.
        FakeHandle h;
        StateCell& cell = *h.state();
        cell.set(sets({}));
        // Set names are case-sensitive, so "Day" is unknown. The call itself raises nothing; it
        // replaces the cell's good contents with the failure that later calls report.
        setState(cell, "Day", "k", "v");
        EXPECT_EQ(failureOf([&] { getState(cell, "day", "k").get(); }), "unrecognised state set name: \"Day\"");
        // A valid write afterwards does not revive the cell.
        setState(cell, "day", "k", "v");
        EXPECT_THROW(getState(cell, "day", "k").get(), UnknownStateSetError);
        EXPECT_THROW(resetFightState(cell), UnknownStateSetError);
        EXPECT_THROW(Myr::haveState(h.ref()), UnknownStateSetError);
        EXPECT_THROW(getState(cell, "nonsense", "k").get(), UnknownStateSetError);
    }
    {   // A write to a failed set raises its error; the set stays failed and
        // the others take their changes.
        StateCell cell;
        StateSets s = sets({{"a", "1"}});
        // Only this one set is failed; the cell itself still holds usable sets, unlike the two
        // blocks above.
        s.day = Myr::StateSet::failedWith(StateParseError());
        cell.set(s);
        EXPECT_THROW(setState(cell, "day", "k", "v"), StateParseError);
        EXPECT_THROW(unsetState(cell, "day", "k"), StateParseError);
        EXPECT_THROW(resetFightState(cell), StateParseError);
        EXPECT_THROW(getState(cell, "day", "k").get(), StateParseError);
        setState(cell, "session", "a", "2");
        EXPECT_EQ(getState(cell, "session", "a").get(), "2");
    }
}

// ---- the snapshot -----------------------------------------------------------------

TEST(StateSnapshot, BuildsThreeEntriesOfPrintedSets) {
    StateCell cell;
    // Numbers are parsed and printed again rather than copied: "007" becomes "7" and the leading
    // space of " 3" is dropped, giving the day label "7-3". A trailing space is not accepted, as
    // the "3 " case below shows.
    cell.set(sets({{"character", "Bob"}, {"ascension number", "007"}, {"day", " 3"}}));
    EXPECT_EQ(stateToJSON(cell).write(),
              R"({"character":{"name":"Bob","state":"fromList []"},)"
              R"("ascension":{"ascension":"7","state":"fromList []"},)"
              R"("day":{"ascension-day":"7-3","state":"fromList []"}})");

    cell.set(sets({{"character", "Bob"}, {"ascension number", "7"}, {"day", "3"}}, {{"q\"", "\\"}}, {},
                  {{"fight.x", "1"}}));
    Json j = stateToJSON(cell);
    EXPECT_EQ(j.member("character").member("state").asText(), R"(fromList [("q\"","\\")])");
    EXPECT_EQ(j.member("day").member("state").asText(), R"(fromList [("fight.x","1")])");

    const struct {
        StateMap session;
        const char* message;
    } bad[] = {
        {{{"ascension number", "7"}, {"day", "3"}}, "no \"character\""},
        {{{"character", "Bob"}, {"day", "3"}}, "no \"ascension number\""},
        {{{"character", "Bob"}, {"ascension number", "7"}, {"day", "3 "}}, "day is not a whole number"},
    };
    for (const auto& c : bad) {
        cell.set(sets(c.session));
        // Only a fragment is searched for, so the rest of the message may change freely.
        EXPECT_NE(failureOf([&] { stateToJSON(cell); }).find(c.message), std::string::npos) << c.message;
    }
    StateSets s = sets({{"character", "Bob"}, {"ascension number", "7"}, {"day", "3"}});
    // One failed set makes the whole snapshot fail, so no partial document is produced.
    s.ascension = Myr::StateSet::failedWith(StateParseError());
    cell.set(s);
    EXPECT_THROW(stateToJSON(cell), StateParseError);
}

TEST(StateSnapshot, RestoresAsFarAsTheSnapshotMatches) {
    const StateMap session{{"character", "Bob"}, {"ascension number", "7"}, {"day", "3"}};
    // Each set gets one key with the value "new", while the cell starts with "old", so the value
    // read back tells whether that set was replaced.
    auto snapshot = [](const char* name, const char* asc, const char* ascDay) {
        return Json::parse(std::string(R"({"character":{"name":")") + name +
                           R"(","state":"fromList [(\"c\",\"new\")]"},"ascension":{"ascension":")" + asc +
                           R"(","state":"fromList [(\"a\",\"new\")]"},"day":{"ascension-day":")" + ascDay +
                           R"(","state":"fromList [(\"d\",\"new\")]"}})");
    };
    using L = std::vector<std::string>;
    // Restoring goes character, ascension, day, and stops at the first mismatch. Names compare by
    // exact case, so "bob" restores nothing. Ascensions compare as numbers, so "07" matches 7, and
    // "x7" is a mismatch rather than an error. The day label compares as text, so "07-3" differs
    // from "7-3". Each line is printed before its comparison, which is why a failed stage still
    // leaves its line.
    const struct {
        Json snap;
        L restored;
        L lines;
    } cases[] = {
        {snapshot("bob", "7", "7-3"), {}, {"loading character state"}},
        {snapshot("Bob", "8", "8-3"), {"account", "skills"}, {"loading character state", "loading ascension state"}},
        {snapshot("Bob", "x7", "7-3"), {"account", "skills"}, {"loading character state", "loading ascension state"}},
        {snapshot("Bob", "07", "07-3"),
         {"account", "skills", "ascension flags"},
         {"loading character state", "loading ascension state", "loading day state"}},
        {snapshot("Bob", "7", "7-3"),
         {"account", "skills", "ascension flags", "day flags"},
         {"loading character state", "loading ascension state", "loading day state"}},
    };
    for (const auto& c : cases) {
        StateCell cell;
        cell.set(sets(session, {{"c", "old"}}, {{"a", "old"}}, {{"d", "old"}}));
        ConsoleCapture console;
        EXPECT_EQ(loadStateFromJSON(cell, c.snap), c.restored) << c.snap.write();
        EXPECT_EQ(console.lines(), c.lines);
        const std::size_t n = c.restored.size();
        // The character stage reports two names, ascension adds a third and day a fourth, so the
        // count of names shows which sets must hold new values.
        EXPECT_EQ(getState(cell, "character", "c").get(), n >= 2 ? "new" : "old");
        EXPECT_EQ(getState(cell, "ascension", "a").get(), n >= 3 ? "new" : "old");
        EXPECT_EQ(getState(cell, "day", "d").get(), n >= 4 ? "new" : "old");
        EXPECT_EQ(getState(cell, "session", "day").get(), "3");
    }
}

TEST(StateSnapshot, RoundTripAndTheRulesOfTheDocument) {
    ConsoleCapture console;
    StateCell cell;
    const StateSets original = sets({{"character", "Bob"}, {"ascension number", "7"}, {"day", "3"}},
                                    {{"c", "1"}}, {{"a", "2"}}, {{"fight.d", "3"}, {"", ""}});
    cell.set(original);
    const std::string text = stateToJSON(cell).write();
    // The three saved sets are emptied first, so what is found afterwards can only come from the
    // snapshot text.
    cell.set(sets({{"character", "Bob"}, {"ascension number", "7"}, {"day", "3"}}));
    EXPECT_EQ(loadStateFromJSON(cell, Json::parse(text)).size(), 4u);
    const StateSets back = std::get<StateSets>(cell.get());
    EXPECT_EQ(back.character.get(), original.character.get());
    EXPECT_EQ(back.ascension.get(), original.ascension.get());
    EXPECT_EQ(back.day.get(), original.day.get());

    // The first of two "character" members counts; other members are ignored.
    EXPECT_EQ(loadStateFromJSON(cell, Json::parse(R"({"x":{},"character":{"name":"Eve"},"character":{"name":"Bob"}})")),
              std::vector<std::string>{});

    // A number anywhere inside fails the whole restore and leaves the cell as it was.
    const char* wrongShapes[] = {
        R"({"character":{"name":"Bob","state":"fromList []"},"ascension":{"ascension":7,"state":"fromList []"}})",
        R"({"character":{"name":"Bob"},"other":[]})",
        R"("text")",
        R"([])",
    };
    // The document's shape is checked as a whole before any set is replaced: the first text has a
    // matching character part, yet "c" keeps "1" from the round trip. Lists are refused too, even
    // inside a member that would otherwise be ignored.
    for (const char* doc : wrongShapes) {
        console.clear();
        EXPECT_THROW(loadStateFromJSON(cell, Json::parse(doc)), Myr::UserError) << doc;
        EXPECT_EQ(console.lines(), std::vector<std::string>{"loading character state"});
        EXPECT_EQ(getState(cell, "character", "c").get(), "1");
    }
    // Missing members that a comparison needs fail; a missing or unreadable restored state makes a failed set.
    EXPECT_THROW(loadStateFromJSON(cell, Json::parse(R"({"character":{"name":"Bob"}})")), Myr::UserError);
    EXPECT_THROW(loadStateFromJSON(cell, Json::parse(R"({"character":{"state":"fromList []"}})")), Myr::UserError);
    // The \n is a JSON escape, so the character text ends in a real newline; a state file may end
    // that way, but a snapshot state may not. The ascension part has no state at all. Both stages
    // still report their names, because matching decides that and the bad text fails only at use.
    // "7-4" does not match "7-3", so the day set keeps its contents.
    EXPECT_EQ(loadStateFromJSON(cell, Json::parse(R"({"character":{"name":"Bob","state":"fromList []\n"},)"
                                                  R"("ascension":{"ascension":"7"},"day":{"ascension-day":"7-4"}})")),
              (std::vector<std::string>{"account", "skills", "ascension flags"}));
    EXPECT_THROW(getState(cell, "character", "c").get(), StateParseError);
    EXPECT_THROW(getState(cell, "ascension", "a").get(), StateParseError);
    EXPECT_EQ(getState(cell, "day", "fight.d").get(), "3");

    // Session values absent: fails before printing anything.
    console.clear();
    // The session lacks its ascension number. Session values are read before the first stage
    // begins, so unlike the wrong shapes above this leaves the console empty.
    cell.set(sets({{"character", "Bob"}, {"day", "3"}}));
    EXPECT_THROW(loadStateFromJSON(cell, Json::parse(text)), Myr::UserError);
    EXPECT_TRUE(console.lines().empty());
}
