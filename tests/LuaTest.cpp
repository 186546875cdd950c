/*
 * Runs short Lua scripts against the host functions and checks what comes back to C++, to the
 * console, to the Lua log and to the state files. Most tests make a TempWorkdir first and a
 * FakeHandle second, because the cache, state and log files are looked up under that directory. A
 * script then goes through run(), which builds a state, registers the kind's functions and hands
 * everything to finishScriptRun; valuesOf and failureOf unpack the two possible outcomes. Larger
 * tests are tables of cases, and where the cases share one handle, what one case writes is still
 * there for the next. Console output is captured separately from the log, which is written through
 * a queue and has to be drained before it is read.
 */
#include "Lua.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Logging.hpp"
#include "Myr/Console.hpp"
#include "Myr/Json.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "State.hpp"
#include "support/TestKit.hpp"

using namespace Lua;
using LuaModded::registerHostFunction;
using Myr::StateMap;
using Myr::StateSets;

namespace {

using Values = ScriptValues;
// Stands in expected lists for a returned value that has no text: nil, a boolean or a table. A
// failed pcall therefore shows up as absent followed by its message, and scripts that need to
// report a boolean wrap it in tostring or turn it into a word.
const std::optional<std::string> absent = std::nullopt;

// One run of code as a script of the kind, with the kind's set and the
// version functions registered, as the runner does.
ScriptRunResult run(const Myr::RefType& ref, ScriptKind kind, const std::string& code,
                    const ScriptGlobals& globals = {},
                    const std::function<void(lua_State*)>& extra = nullptr) {
    // A fresh state for each call, so Lua globals set by one script cannot reach the next. What
    // does carry over between runs is whatever the handle and the working directory hold.
    LuaModded::LuaState state;
    LuaModded::openlibs(state);
    registerVersionFunctions(state);
    registerKindFunctions(ref, state, kind);
    // Extra functions go in after the kind's own set and before the code is compiled, so a test
    // can add to the globals that the script will see.
    if (extra) extra(state);
    // The state is moved into the run, which from here on decides when it is closed. Nothing in
    // this function may touch it afterwards.
    return finishScriptRun(ref, std::move(state), "scripts/test.lua", globals, code);
}

Values valuesOf(const ScriptRunResult& r) {
    // ADD_FAILURE marks the test as failed but does not stop it, so the remaining cases of a table
    // still run. The empty list is only a placeholder to return; the failure has been recorded
    // even if a case happens to expect no values.
    if (auto* f = std::get_if<ScriptFailure>(&r)) {
        ADD_FAILURE() << "script failed: " << f->message << f->traceback;
        return {};
    }
    return std::get<Values>(r);
}

ScriptFailure failureOf(const ScriptRunResult& r) {
    // Returned by value because callers pass the temporary result of run(), which is gone at the
    // end of their statement.
    if (auto* f = std::get_if<ScriptFailure>(&r)) return *f;
    ADD_FAILURE() << "script did not fail";
    return {};
}

// Lines of the Lua log once the handle's queued writes have run.
std::vector<std::string> luaLogLines(const FakeHandle& h) {
    h.drainLog();
    std::vector<std::string> lines;
    // No file simply means that nothing was logged, which callers get as an empty list.
    if (!fileExists("lua-log.txt")) return lines;
    std::string text = Myr::fromTextMode(readFileBytes("lua-log.txt"));
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text. Setting start to end + 1 then
        // puts it past the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // "[%8.1fms] " before the label
        auto close = line.find("] ");
        // Drops the elapsed time, which differs from run to run, so that lines can be compared
        // exactly: "[     1.5ms] two" becomes "two". Only the first "] " counts, so a later one
        // inside the label is kept, and a line without the prefix is kept whole.
        lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
        start = end + 1;
    }
    return lines;
}

// The parameters are in a different order from StateSets: day comes first here because it is the
// set most tests fill, but it is the last member there. The first member of StateSets is left
// empty.
void loadState(FakeHandle& h, StateMap day, StateMap session = {}, StateMap character = {},
               StateMap ascension = {}) {
    h.state()->set(StateSets{StateMap{}, session, character, ascension, day});
}

// Works only once state is loaded. std::get throws if the handle holds no StateSets, and get()
// throws StateParseError if the day set did not read.
StateMap daySet(const FakeHandle& h) {
    return std::get<StateSets>(h.state()->get()).day.get();
}

}  // namespace


// ---- typed host functions ---------------------------------------------------------

TEST(LuaBridge, TypedArgumentsAreReadAsTexts) {
    TempWorkdir dir;
    FakeHandle h;
    loadState(h, {{"5", "five"}, {"a", "cut"}, {"k", "v"}});
    // Arguments are converted as Lua converts them, so the number 5 finds the key "5". A missing
    // argument and an explicit nil are told apart in the message, surplus arguments are ignored,
    // and a key is cut at its zero byte, so "a\0b" finds "a". A function without a result still
    // gives the script one nil, which is why select counts 1.
    struct Case {
        const char* code;
        Values expected;
    } cases[] = {
        {"return get_state('day', 5)", {"five"}},
        {"return pcall(set_state, 'day', 'x')",
         {absent, "bad argument #3 to '?' (string expected, got no value)"}},
        {"return pcall(get_state, 'day', nil)", {absent, "bad argument #2 to '?' (string expected, got nil)"}},
        {"return pcall(get_state, {}, 'k')", {absent, "bad argument #1 to '?' (string expected, got table)"}},
        {"return get_state('day', 'k', {}, 7)", {"v"}},
        {"return get_state('day', 'a\\0b')", {"cut"}},
        {"local x = reset_fight_state() return type(x), select('#', reset_fight_state())", {"nil", "1"}},
        {"local x = quorvex_debug_print('m') return type(x)", {"nil"}},
        {"return pcall(get_state, 'm', 'k')", {absent, "user error (cannot read stateset \"m\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Process, c.code)), c.expected);
    }
    // The call that lacked its third argument must fail before anything is stored, not write an
    // empty value under "x".
    EXPECT_EQ(daySet(h).count("x"), 0u);
}

// ---- state functions -------------------------------------------------------------

TEST(LuaBridge, StateFunctionsWithState) {
    TempWorkdir dir;
    FakeHandle h;
    // The day keys surround the prefix "fight." from both sides. "fight.a", "fight.a.b" and the
    // bare "fight." begin with it; "fightx" lacks the dot and "xfight.y" has the word in the wrong
    // place. The ascension set gets a "fight.z" of its own to show that a reset stays within the
    // day set.
    loadState(h, {{"fight.a", "1"}, {"fight.a.b", "2"}, {"fight.", "3"}, {"fightx", "4"}, {"xfight.y", "5"},
                  {"k", "v"}},
              {{"s", "1"}}, {{"c", "2"}}, {{"fight.z", "3"}});
    // The set name "fight" is a view of the day set: writing "x" through it stores "fight.x"
    // there. Set names are matched with case, and a name that needs escaping is printed quoted in
    // the message. A missing key reads as an empty text, so reading alone cannot tell it from a
    // key written as ''.
    struct Case {
        const char* code;
        Values expected;
    } cases[] = {
        {"set_state('fight', 'x', 1) return get_state('fight', 'x'), get_state('day', 'fight.x')", {"1", "1"}},
        {"set_state('day', 'k', '') return get_state('day', 'k')", {""}},
        // Keys end at their first zero byte.
        {"set_state('fight', 'z\\0x', 'v') return get_state('day', 'fight.z'), get_state('fight', 'z\\0y')",
         {"v", "v"}},
        {"return can_read_state(), get_state('character', 'c'), get_state('ascension', 'nope')", {"yes", "2", ""}},
        {"return pcall(set_state, 'character', 'k', 'v')",
         {absent, "user error (cannot write to stateset \"character\")"}},
        {"return pcall(get_state, 'request', 'k')", {absent, "user error (cannot read stateset \"request\")"}},
        {"return pcall(get_state, 'Day', 'k')", {absent, "user error (cannot read stateset \"Day\")"}},
        {"return pcall(set_state, 'a\"\\233', 'k', 'v')",
         {absent, "user error (cannot write to stateset \"a\\\"\\233\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Process, c.code)), c.expected);
    }

    // Goes through valuesOf although no values are wanted, so that a failing script is reported.
    valuesOf(run(h.ref(), ScriptKind::Process, "reset_fight_state()"));
    const auto sets = std::get<StateSets>(h.state()->get());
    // Besides the keys under "fight.", the key "k" is gone: an earlier case wrote '' to it, and an
    // empty value does not stay in the day set. The keys that merely look similar survive.
    EXPECT_EQ(sets.day.get(), (StateMap{{"fightx", "4"}, {"xfight.y", "5"}}));
    EXPECT_EQ(sets.ascension.get(), (StateMap{{"fight.z", "3"}}));
    EXPECT_EQ(sets.session.get(), (StateMap{{"s", "1"}}));
}

TEST(LuaBridge, StateFunctionsWithoutState) {
    TempWorkdir dir;
    FakeHandle h;
    // Availability is checked before the set name: "bogus" gets the message about state not being
    // available, not the one about a set that cannot be written. The extra parentheses around
    // pcall keep only its status, so the wording of the reset failure is left open.
    struct Case {
        const char* code;
        Values expected;
    } cases[] = {
        {"return can_read_state()", {"no"}},
        {"return pcall(set_state, 'bogus', 'k', 'v')",
         {absent, "user error (Error: Trying to set state \"k\" before state is available.)"}},
        {"return pcall(get_state, 'day', 'k')",
         {absent, "user error (Error: Trying to get state \"k\" before state is available.)"}},
        {"return (pcall(reset_fight_state))", {absent}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Process, c.code)), c.expected);
    }
}

TEST(LuaBridge, WritesToASetThatDidNotReadFailInTheScript) {
    TempWorkdir dir;
    FakeHandle h;
    writeFileBytes(dir.dataDir() + "state/day.state", "not a printed map");
    // Reading a malformed file does not throw here. The set carries its failure along, and it
    // surfaces when something asks for the contents.
    StateSets sets{StateMap{}, StateMap{{"s", "1"}}, StateMap{}, StateMap{}, readStateFile("day.state")};
    h.state()->set(sets);
    // Each write runs in its own pcall, so one failure does not hide the next. Status and message
    // are joined into one text, such as "true:nil" for a write that worked, because a bare boolean
    // would come back as absent.
    const char* code = R"(
        local results = {}
        for _, write in ipairs{function() set_state('day', 'x', '1') end,
                               function() set_state('fight', 'x', '') end,
                               reset_fight_state,
                               function() set_state('session', 's', '2') end} do
            local ok, e = pcall(write)
            results[#results + 1] = tostring(ok) .. ':' .. tostring(e)
        end
        return unpack(results)
    )";
    // The first three writes all depend on the day set, the "fight" one and the reset included,
    // and fail alike. The session write succeeds, so one unreadable set does not block the others.
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Process, code)),
              (Values{"false:state set does not read as a printed map", "false:state set does not read as a printed map",
                      "false:state set does not read as a printed map", "true:nil"}));
    const auto after = std::get<StateSets>(h.state()->get());
    EXPECT_THROW(after.day.get(), StateParseError);
    EXPECT_EQ(after.session.get(), (StateMap{{"s", "2"}}));
    // The file must keep its bytes. Had a failed write started from an empty map instead, it would
    // have replaced contents that somebody might still recover.
    EXPECT_EQ(readFileBytes(dir.dataDir() + "state/day.state"), "not a printed map");
}

// ---- printed pair lists as Lua source ----------------------------------------------

TEST(LuaBridge, ParseTableString) {
    ConsoleCapture console;
    // Input is a printed list of pairs, output is Lua source. Spaces before and inside the list
    // and extra parentheses are accepted, but anything after the closing bracket, even a newline,
    // refuses the whole text: the result is then empty and one console line quotes the input.
    // Character codes keep their low byte, so \300 becomes 300 - 256 = 44, a comma, and \x141
    // becomes 0x41, an "A". Numeric Lua escapes have three digits, so byte 1 followed by "2" is
    // written \0012 and reads back correctly. Repeated keys stay separate entries.
    struct Case {
        std::string input;
        std::string expected;
        bool consoleLine;
    } cases[] = {
        {"[]", "return {  }", false},
        {"[(\"a\",\"x\"),(\"b\",\"\")]",
         "return { [1] = { key = \"a\", value = \"x\" }, [2] = { key = \"b\", value = \"\" } }", false},
        {" [ ( \"a\" , (\"x\") ) ]", "return { [1] = { key = \"a\", value = \"x\" } }", false},
        {"[(\"a\",\"x\")]\n", "", true},
        {"[(\"a\",\"x\")] ", "", true},
        {"", "", true},
        {"[\"a\",\"b\"]", "", true},
        {"[(\"a\",5)]", "", true},
        {"[(\"k\\\"\\\\\",\"\\233\\&1\\SOH2\")]",
         "return { [1] = { key = \"k\\\"\\\\\", value = \"\\2331\\0012\" } }", false},
        {"[(\"k\",\"\\300x\\x141\")]", "return { [1] = { key = \"k\", value = \",xA\" } }", false},
        {"[(\"k\",\"a\"),(\"k\",\"b\"),(\"k\",\"c\")]",
         "return { [1] = { key = \"k\", value = \"a\" }, [2] = { key = \"k\", value = \"b\" }, "
         "[3] = { key = \"k\", value = \"c\" } }",
         false},
        {"[(\"\\t'~\",\"\\DEL\\ESC\\a\\r\")]",
         "return { [1] = { key = \"\\t'~\", value = \"\\127\\027\\a\\r\" } }", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        console.clear();
        EXPECT_EQ(parse_table_string(c.input), c.expected);
        if (c.consoleLine)
            EXPECT_EQ(console.out(),
                      std::vector<std::string>{"parse_table_string error: " + Myr::printValue(c.input)});
        else
            EXPECT_TRUE(console.out().empty());
    }
    // The loop builds its expected console lines with printValue; this one spells the line out, so
    // a change in printValue itself is noticed too.
    console.clear();
    parse_table_string("[]\n");
    EXPECT_EQ(console.out(), std::vector<std::string>{"parse_table_string error: \"[]\\n\""});
}

TEST(LuaBridge, ParseTableStringKeepsEveryByteThroughLoadstring) {
    TempWorkdir dir;
    FakeHandle h;
    // Collects the 256 byte values in order, to be sent as one key and one value after the
    // single-byte pairs.
    std::string all;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int b = 0; b < 256; ++b) {
        all += char(b);
        // Each byte followed by a digit: an escape must not swallow it.
        pairs.emplace_back(std::string(1, char(b)), std::string(1, char(b)) + "1");
    }
    pairs.emplace_back(all, all);
    // Lua indexes from 1, so byte b is entry b + 1 and the long pair is entry 257; entry 258 must
    // not exist. On a mismatch the script returns the number of the first bad byte, which is
    // easier to act on than a plain false.
    const std::string code = R"(
        local t = assert(loadstring(parse_table_string(printed)))()
        for b = 0, 255 do
            local e = t[b + 1]
            if e.key ~= string.char(b) or e.value ~= string.char(b) .. "1" then return "byte " .. b end
        end
        if t[257].key ~= all or t[257].value ~= all or t[258] ~= nil then return "whole" end
        return "ok"
    )";
    // The printed list and the raw bytes go in as globals, not pasted into the source, so the only
    // Lua escaping under test is the one parse_table_string writes.
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, code,
                           {{"printed", Myr::printValue(pairs)}, {"all", all}})),
              Values{"ok"});
}

// ---- item tables ---------------------------------------------------------------------

namespace {

// Built around collisions: two records are called "pie", the first pie and the cake share id 2,
// and the cake has a second "id" field of 9. Lookups by id and by name therefore each have an
// earlier and a later candidate.
const char* const items =
    "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],[(\"name\",\"pie\"),(\"id\",\"2\"),"
    "(\"fullness\",\"3\")],[(\"name\",\"pie\"),(\"id\",\"3\")],[(\"name\",\"cake\"),(\"id\",\"2\"),(\"id\",\"9\")]]";

// Gives different texts for a missing record and for a record without the field, so a failed
// comparison says which it was. With repeated fields the first one counts.
std::string fieldOf(const std::optional<Myr::ItemRecord>& record, const std::string& name) {
    if (!record) return "<none>";
    for (const auto& [k, v] : *record)
        if (k == name) return v;
    return "<no field>";
}

}  // namespace

TEST(LuaBridge, ItemTablesAreReadOncePerSession) {
    TempWorkdir dir;
    FakeHandle h;
    EXPECT_THROW(loadItemTables(h.ref()), std::exception);  // missing file: retried later
    writeFileBytes("cache/data/items", items);
    auto tables = loadItemTables(h.ref());
    EXPECT_EQ(fieldOf(tables->byId(2), "name"), "cake");  // the later record, its first "id"
    EXPECT_EQ(fieldOf(tables->byId(9), "name"), "<none>");
    // Names follow the same rule as ids: of the two pies the later one, id 3, is found. Case
    // matters, so "Pie" finds nothing.
    EXPECT_EQ(fieldOf(tables->byName("pie"), "id"), "3");
    EXPECT_EQ(fieldOf(tables->byName("Pie"), "id"), "<none>");
    writeFileBytes("cache/data/items", "[]");
    EXPECT_EQ(loadItemTables(h.ref()), tables);  // the session keeps what it read
    // A second handle is a new session and reads the file as it is now, an empty list, so the pie
    // known to the first session is not found.
    FakeHandle other;
    EXPECT_EQ(fieldOf(loadItemTables(other.ref())->byName("pie"), "id"), "<none>");
}

TEST(LuaBridge, ItemTableFailuresStayForTheSession) {
    TempWorkdir dir;
    // The two lookups fail independently. One record with an unusable id, such as "5 " with its
    // trailing space, makes byId throw even for id 6, whose own record is fine, while byName still
    // works; a record without a name does the reverse. A newline after the list spoils both. An id
    // too large for 32 bits does not cause a failure.
    struct Case {
        std::string text;
        bool idFails;
        bool nameFails;
    } cases[] = {
        {std::string(items) + "\n", true, true},
        {"[[(\"name\",\"a\"),(\"id\",\"5 \")],[(\"name\",\"b\"),(\"id\",\"6\")]]", true, false},
        {"[[(\"name\",\"a\"),(\"id\",\"x\")]]", true, false},
        {"[[(\"name\",\"a\")]]", true, false},
        {"[[(\"id\",\"5\")],[(\"name\",\"b\"),(\"id\",\"6\")]]", false, true},
        {"[[(\"name\",\"a\"),(\"id\",\"99999999999\")]]", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeHandle h;
        writeFileBytes("cache/data/items", c.text);
        // The second round runs after the file has been replaced with good data. Its lookups must
        // give the same outcome as before, failures included.
        for (int round = 0; round < 2; ++round) {
            // With a file that exists but has bad contents, loading itself does not throw; the
            // failure waits until a lookup is made. A missing file is different and throws here.
            auto tables = loadItemTables(h.ref());
            if (c.idFails)
                EXPECT_THROW(tables->byId(6), std::exception);
            else
                EXPECT_NO_THROW(tables->byId(6));
            if (c.nameFails)
                EXPECT_THROW(tables->byName("b"), std::exception);
            else
                EXPECT_NO_THROW(tables->byName("b"));
            writeFileBytes("cache/data/items", items);  // not seen by this session
        }
        writeFileBytes("cache/data/items", c.text);
    }
}

TEST(LuaBridge, ItemLookupsFromMainAndChatThreadsAtOnce) {
    TempWorkdir dir;
    // 2000 records in printed form, the first being [("name","item 1"),("id","1")]. A list this
    // long makes the first read take a while, which gives the threads a better chance to overlap
    // in it.
    std::string text = "[";
    for (int i = 1; i <= 2000; ++i) {
        if (i > 1) text += ",";
        text += "[(\"name\",\"item " + std::to_string(i) + "\"),(\"id\",\"" + std::to_string(i) + "\")]";
    }
    writeFileBytes("cache/data/items", text + "]");
    FakeHandle h;
    // Both references come from the same handle, so the three threads share one session and its
    // item tables.
    const Myr::RefType mainRef = h.ref();
    const Myr::RefType chatRef = h.ref();
    std::atomic<int> found{0};
    // Holds the workers back until all three exist. Without it the first thread could finish
    // loading the tables before the others start, and the contended first load would not be
    // exercised.
    std::atomic<bool> go{false};
    auto worker = [&](const Myr::RefType& ref, bool byId) {
        while (!go) std::this_thread::yield();
        for (int i = 1; i <= 200; ++i) {
            // Asked for in each round, so the first pass competes to load the tables and later
            // passes read what the session already holds.
            auto tables = loadItemTables(ref);
            auto record = byId ? tables->byId(i) : tables->byName("item " + std::to_string(i));
            if (record) ++found;
        }
    };
    std::thread a(worker, mainRef, true), b(worker, chatRef, false), c(worker, chatRef, true);
    go = true;
    // The workers use found, go and the handle by reference, so they have to be joined before the
    // count is read and before these locals go away.
    a.join();
    b.join();
    c.join();
    // Three workers with 200 lookups each, all for records that exist.
    EXPECT_EQ(found, 600);
}

TEST(LuaBridge, GetRecipesReadsTheFileEveryCall) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    const char* code = "local ok, r = pcall(get_recipes) return tostring(ok), r";
    // Only the status is pinned for the missing file. The message depends on how the file failed
    // to open, so the test checks merely that two values came back.
    auto missing = valuesOf(run(h.ref(), ScriptKind::Automate, code));
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0], "false");
    writeFileBytes("cache/data/recipes", "");
    // An empty file is a valid answer and not a failure; the text is handed over as it is, without
    // being parsed.
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Automate, code)), (Values{"true", ""}));
    writeFileBytes("cache/data/recipes", "[(\"a\",[])]");
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Automate, code)), (Values{"true", "[(\"a\",[])]"}));
    auto log = luaLogLines(h);
    // Three calls were made but two lines are expected: the call that failed on the missing file
    // does not leave this line.
    EXPECT_EQ(std::count(log.begin(), log.end(), "get_recipes"), 2);
}

// ---- Lua tables for script data ------------------------------------------------------

namespace {

// A raw function "rp" that reads its first argument as a parameter table and
// returns the pairs in printed form.
void registerParamsReader(const Myr::RefType& ref, lua_State* L) {
    registerRawFunction(ref, L, "rp", [](lua_State* L) {
        // A failure thrown while reading becomes a Lua error, so the script's pcall receives
        // either the printed pairs or the failure text in the same place.
        auto pairs = readParamsTable(L, 1);
        LuaModded::pushstring(L, Myr::printValue(pairs));
        return 1;
    });
}

}  // namespace

TEST(LuaBridge, ReadParamsTable) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    // The list is read from index 1 up to the first nil, so {nil, {...}} counts as empty and named
    // fields of the outer table are ignored. Inside an entry the order of key and value does not
    // matter and extra text fields are skipped. Numbers are not converted: value=5 is refused, and
    // the message gives the Lua types of field name and field value, in that order. One bad entry
    // fails the whole list, even after good ones.
    struct Case {
        const char* table;
        std::string expected;
    } cases[] = {
        {"{}", "[]"},
        {"{nil, {key='a', value='b'}}", "[]"},
        {"{x={key='a', value='b'}}", "[]"},
        {"{{key='a', value='b'}, {value='d', key='c'}}", "[(\"a\",\"b\"),(\"c\",\"d\")]"},
        {"{{key='a', value='b', note='n'}}", "[(\"a\",\"b\")]"},
        // Form texts keep their zero bytes; the field names end at theirs.
        {"{{key='a\\0b', value='b\\0c'}}", "[(\"a\\NULb\",\"b\\NULc\")]"},
        {"{{['key\\0x']='a', value='b'}}", "[(\"a\",\"b\")]"},
        {"{{key='a'}}", "user error (key or value missing from param table)"},
        {"{{key='a', value=5}}", "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
        {"{{'a', 'b'}}", "user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
        {"{{key='a', value='b'}, 'x'}", "user error (Wrong types for params table)"},
        {"{'x'}", "user error (Wrong types for params table)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // pcall puts the result and the error message in the same second position, so one returned
        // value covers both kinds of case.
        const std::string code = std::string("local ok, r = pcall(rp, ") + c.table + ") return r";
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, code, {},
                               [&](lua_State* L) { registerParamsReader(h.ref(), L); })),
                  Values{c.expected});
    }
}

TEST(LuaBridge, TextArraysAndMaps) {
    TempWorkdir dir;
    FakeHandle h;
    auto extra = [&](lua_State* L) {
        registerRawFunction(h.ref(), L, "arr", [](lua_State* L) {
            // The explicit length of 3 matters: built from the bare literal, the string would end
            // at the zero byte and hold only "b". The script checks that #a[2] is 3.
            pushTextArray(L, {"a", std::string("b\0c", 3)});
            pushTextArray(L, {});
            return 2;
        });
        registerRawFunction(h.ref(), L, "map", [](lua_State* L) {
            // Repeated keys collapse to the later value, so m.x is "2" and the script counts two
            // fields, not three.
            pushTextMap(L, {{"x", "1"}, {"x", "2"}, {"y", "3"}});
            return 1;
        });
    };
    const char* code = R"(
        local a, e = arr()
        local m = map()
        local n = 0 for _ in pairs(m) do n = n + 1 end
        return #a, a[1], #a[2], next(e) == nil, m.x, m.y, n
    )";
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, code, {}, extra)),
              (Values{"2", "a", "3", absent, "2", "3", "2"}));
}

TEST(LuaBridge, JsonValuesAsLuaValues) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    auto extra = [&](lua_State* L) {
        registerRawFunction(h.ref(), L, "json", [](lua_State* L) {
            // Dereferences the text without a check, so the scripts here must pass a string to
            // json().
            pushJsonValue(L, Myr::Json::parse(*LuaModded::tostring(L, 1)));
            return 1;
        });
        registerRawFunction(h.ref(), L, "deep", [](lua_State* L) {
            Myr::Json value = Myr::Json::array();
            // Wraps the value from the inside out, moving it into a new outer array each time, so
            // 10000 levels are built without copying and without recursion.
            for (int i = 0; i < 10000; ++i) {
                Myr::Json outer = Myr::Json::array();
                outer.push(std::move(value));
                value = std::move(outer);
            }
            pushJsonValue(L, value);
            return 1;
        });
    };
    // A null object member leaves no field, while a null inside an array leaves a hole, so the 3
    // in [1,null,3] stays at index 3. For a repeated member the later value wins, and 3.0 prints
    // as "3" because Lua formats it as a number. The unicode escape passes through three readers:
    // C++ and Lua each halve the backslashes, and the JSON parser turns what is left into "A".
    // After the refused deep value the script goes on to compute 1 + 1, which shows that the state
    // is still usable.
    struct Case {
        const char* code;
        Values expected;
    } cases[] = {
        {R"(local t = json('{"a":true,"b":null}') local n = 0 for _ in pairs(t) do n = n + 1 end
            return n, tostring(t.a))",
         {"1", "true"}},
        {"return json('2.5'), json('3.0'), json('\"x\\\\u0041\"')", {"2.5", "3", "xA"}},
        {"return next(json('[]')) == nil and next(json('{}')) == nil and json('null') == nil and 'y'", {"y"}},
        {"local t = json('[1,null,3]') return t[1], t[2], t[3]", {"1", absent, "3"}},
        {R"(local t = json('{"x":1,"x":[2]}') return t.x[1])", {"2"}},
        {"local ok, e = pcall(deep) return tostring(ok), e, 1 + 1",
         {"false", "user error (JSON value nested too deeply for a Lua table)", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, c.code, {}, extra)), c.expected);
    }
}

// ---- page submission --------------------------------------------------------------------

TEST(LuaBridge, SubmitPage) {
    TempWorkdir dir;
    ConsoleCapture console;
    // Checks run in a fixed order: number of arguments, their types, the address, then the method,
    // which is why 'PUT' with a bad address is reported as a bad address. An address may not carry
    // a query, since parameters belong in the table. From an absolute address only the path is
    // used; host, port and fragment are dropped. For GET a nil table adds nothing while an empty
    // one adds a bare "?"; POST insists on a table, though it may be empty. Form texts are
    // escaped, so 'v#1 &' is sent as v%231+%26.
    struct Case {
        const char* args;  // the arguments of the call
        Values expected;
        std::string fetched;  // "" when nothing is fetched; "POST <path> <printed form>" for posts
    } cases[] = {
        {"'GET'", {absent, "user error (Not enough parameters to submit_page)"}, ""},
        {"", {absent, "user error (Not enough parameters to submit_page)"}, ""},
        {"nil, '/a.php'", {absent, "user error (Wrong parameters to submit_page)"}, ""},
        {"'GET', {}", {absent, "user error (Wrong parameters to submit_page)"}, ""},
        {"'get', '/a.php'",
         {absent, "user error (submit_page error: unknown method \"get\", should be GET or POST)"}, ""},
        {"'GET', 'a.php'", {absent, "user error (submit_page error: unknown url a.php)"}, ""},
        {"'PUT', 'a.php'", {absent, "user error (submit_page error: unknown url a.php)"}, ""},
        {"'GET', '/a.php?x=1'", {absent, "user error (submit_page error: unknown url /a.php?x=1)"}, ""},
        {"'GET', '/a.php?'", {absent, "user error (submit_page error: unknown url /a.php?)"}, ""},
        {"'GET', 'a b'", {absent, "user error (submit_page error: unknown url \"a b\")"}, ""},
        {"'GET', 5", {absent, "user error (submit_page error: unknown url 5)"}, ""},
        {"'GET', '/a.php', 'x'", {absent, "user error (submit_page parameter 3 is not a table)"}, ""},
        {"'GET', '/a.php', {{key='a'}}",
         {absent, "user error (key or value missing from param table)"}, ""},
        {"'POST', '/a.php'",
         {absent, "user error (submit_page error: parameters Nothing not recognized.)"}, ""},
        {"'GET', '/a.php'", {"true", "page a", "http://www.myr.test/a.php"}, "GET /a.php"},
        {"'GET', 'http://other.test:81/a.php#frag', nil",
         {"true", "page a", "http://www.myr.test/a.php"}, "GET /a.php"},
        {"'GET', '/a.php', {}", {"true", "page a", "http://www.myr.test/a.php?"}, "GET /a.php?"},
        {"'GET', '/a.php', {{key='n[]', value='v#1 &'}, {key='b', value=''}}",
         {"true", "page a", "http://www.myr.test/a.php?n%5B%5D=v%231+%26&b="}, "GET /a.php?n%5B%5D=v%231+%26&b="},
        {"'POST', '/a.php', {}", {"true", "page a", "http://www.myr.test/a.php"}, "POST /a.php []"},
        {"'POST', '/a.php', {{key='x', value='1'}}", {"true", "page a", "http://www.myr.test/a.php"},
         "POST /a.php [(\"x\",\"1\")]"},
        {"'GET', '/broken.php'", {"true", "<pre>it broke</pre>", "http://www.myr.test/broken.php"},
         "GET /broken.php"},
        // The address and the form texts are read whole: a zero byte is refused
        // in the address and sent escaped in a form.
        {"'GET', '/a.php\\0x'", {absent, "user error (submit_page error: unknown url \"/a.php\\NULx\")"}, ""},
        {"'GET', '/a.php', {{key='k\\0', value='1\\0 2'}}",
         {"true", "page a", "http://www.myr.test/a.php?k%00=1%00+2"}, "GET /a.php?k%00=1%00+2"},
        {"'POST', '/a.php', {{key='x', value='1\\0 2'}}", {"true", "page a", "http://www.myr.test/a.php"},
         "POST /a.php [(\"x\",\"1\\NUL 2\")]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A directory of its own for each case, because the log lines are compared exactly and an
        // earlier case's lines would otherwise be counted too.
        TempWorkdir fresh;
        FakeHandle h;
        h.setPage("/a.php", "page a");
        h.setPage("/broken.php", "");
        // When processing of a page fails, the script still gets a successful call, with the
        // failure text inside pre tags as the page.
        h.setProcessFailure("/broken.php", "it broke");
        // Without arguments the comma has to go as well, since "pcall(submit_page, )" would not
        // compile.
        const std::string comma = *c.args ? ", " : "";
        // pcall's status is a boolean and would come back as absent either way, so true is turned
        // into the text 'true' and false into nil.
        const std::string code = "local r = {pcall(submit_page" + comma + c.args +
                                 ")} r[1] = r[1] and 'true' or nil return r[1], r[2], r[3]";
        Values got = valuesOf(run(h.ref(), ScriptKind::Intercept, code));
        Values expected = c.expected;
        // The script returns exactly three values. Refused cases list only two, and resize fills
        // the third with an empty optional.
        expected.resize(3);
        EXPECT_EQ(got, expected);
        const auto fetches = h.fetches();
        const auto log = luaLogLines(h);
        // A refused call must not reach the server, and its log stops after the line written on
        // entry.
        if (c.fetched.empty()) {
            EXPECT_TRUE(fetches.empty());
            EXPECT_EQ(log, std::vector<std::string>{"> submit_page_func"});
        } else {
            ASSERT_EQ(fetches.size(), 1u);
            EXPECT_EQ(fetches[0].op, "processPage");
            std::string seen = (fetches[0].form ? "POST " : "GET ") + fetches[0].uri.toString();
            if (fetches[0].form) seen += " " + Myr::printValue(*fetches[0].form);
            EXPECT_EQ(seen, c.fetched);
            // A call that goes through leaves four lines in this order. The closing one carries
            // the final address, taken from the third expected value, so each case that fetches
            // something must list all three.
            EXPECT_EQ(log, (std::vector<std::string>{"> submit_page_func", "submit_page",
                                                     "< submit_page_func " + *c.expected[2],
                                                     "runluafunction submit_page"}));
        }
    }
}

// ---- raw host functions and protected runs ----------------------------------------------

TEST(LuaBridge, ProtectedRuns) {
    TempWorkdir dir;
    FakeHandle h;
    // Values with zero bytes survive in both directions, as globals and as results, because they
    // travel with their length. The code itself does not: it ends at its first zero byte, so of
    // the 33 bytes given in one case only "return 1" is compiled. When a global is listed twice
    // the later one holds, and empty code is a valid script that returns nothing.
    struct Case {
        std::string code;
        ScriptGlobals globals;
        Values expected;
    } cases[] = {
        {"", {}, {}},
        {"return 'a', 5, nil, {}", {}, {"a", "5", absent, absent}},
        {"return g", {{"g", "1"}, {"g", "2"}}, {"2"}},
        {"return #g, g", {{"g", std::string("a\0b", 3)}}, {"3", std::string("a\0b", 3)}},
        {"return text .. '\\0tail'", {{"text", std::string("pa\0ge", 5)}}, {std::string("pa\0ge\0tail", 10)}},
        {std::string("return 1\0 error('never compiled')", 33), {}, {"1"}},
        {"return select('#', pcall(quorvex_debug_print, {}))", {}, {"2"}},
        {"return type(quorvex_debug_traceback)", {}, {"nil"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, c.code, c.globals)), c.expected);
    }
}

TEST(LuaBridge, LoadAndRunFailures) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;

    // Status 3 is Lua's code for a syntax error.
    auto load = failureOf(run(h.ref(), ScriptKind::Printer, "return (("));
    // rfind with position 0 tests for a prefix. The rest of the message is the Lua parser's
    // wording, which the test leaves open.
    EXPECT_EQ(load.message.rfind("error 3 loading code (scripts/test.lua):\n[string \"return ((\"]:1:", 0), 0u)
        << load.message;
    // The code did not compile, so no function was running and there is no stack to describe.
    EXPECT_EQ(load.traceback, "");
    auto lines = console.out();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "luaload error!");
    EXPECT_EQ(lines[1], "luaload error, top = 2");
    // The console line repeats Lua's own message without the heading that names the script, hence
    // the cut after the first newline.
    EXPECT_EQ(lines[2], "luaload error: " + load.message.substr(load.message.find('\n') + 1));

    console.clear();
    auto boom = failureOf(run(h.ref(), ScriptKind::Printer, "local x = 1\nerror('boom')"));
    EXPECT_EQ(boom.message, "error running code (scripts/test.lua):\n[string \"local x = 1...\"]:2: boom");
    EXPECT_EQ(boom.traceback.rfind("\nstack traceback:", 0), 0u) << boom.traceback;
    lines = console.out();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "lua error!");
    EXPECT_EQ(lines[1], "lua error, top = 2");
    EXPECT_EQ(lines[2], "lua error: [string \"local x = 1...\"]:2: boom");
    EXPECT_EQ(lines[3], "traceback: " + boom.traceback);

    // Globals that raise on every unknown read or write: the failure still comes back.
    console.clear();
    // With these metamethods, any use of an unknown global raises. Reporting the failure must
    // therefore not depend on globals, or the error in the reporting would replace 'strict'.
    auto strict = failureOf(run(h.ref(), ScriptKind::Printer,
                                "setmetatable(_G, {__index = function(_, k) error('read ' .. k) end,"
                                " __newindex = function(_, k) error('write ' .. k) end})\n"
                                "error('strict')"));
    EXPECT_EQ(strict.message.rfind("error running code (scripts/test.lua):\n", 0), 0u);
    EXPECT_EQ(console.out().size(), 4u);

    // A table raised as an error has no text, so the message gets a fixed phrase that names the
    // value's type. The traceback is recorded all the same.
    auto table = failureOf(run(h.ref(), ScriptKind::Printer, "error({})"));
    EXPECT_EQ(table.message, "error running code (scripts/test.lua):\n(a table value without text)");
    EXPECT_EQ(table.traceback.rfind("\nstack traceback:", 0), 0u);

    // Replacing debug.traceback does not change the recorded traceback.
    auto replaced =
        failureOf(run(h.ref(), ScriptKind::Printer, "debug.traceback = function() return 'x' end error('e')"));
    EXPECT_EQ(replaced.traceback.rfind("\nstack traceback:", 0), 0u);
}

TEST(LuaBridge, RawFunctionFailuresAndLogLines) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    auto extra = [&](lua_State* L) {
        registerRawFunction(h.ref(), L, "fails", [](lua_State* L) -> int {
            // Left on the stack on purpose: the script must receive the failure text as the error
            // and not this value.
            LuaModded::pushstring(L, "left below");
            throw Myr::UserError("m");
        });
        // Pushes three values but returns 2, so the script gets the top two, "b" and "c", and "a"
        // is dropped.
        registerRawFunction(h.ref(), L, "two", [](lua_State* L) {
            LuaModded::pushstring(L, "a");
            LuaModded::pushstring(L, "b");
            LuaModded::pushstring(L, "c");
            return 2;
        });
    };
    const char* code = R"(
        local ok, e = pcall(fails)
        local x, y = two()
        quorvex_debug_print(42)
        return tostring(ok), e, x, y
    )";
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, code, {}, extra)),
              (Values{"false", "user error (m)", "b", "c"}));
    EXPECT_EQ(console.out(), std::vector<std::string>{"lua error: user error (m)"});
    // The function that failed has no line here, while "two" has one. Its failure went to the
    // console instead.
    EXPECT_EQ(luaLogLines(h), (std::vector<std::string>{"runluafunction two", "quorvex_debug_print: 42"}));
}

// Both host-function roads hand the script the failure as raised; the raw
// road's console line, and those of the run and of parse_table_string, hide
// the served request's passwords and quote at most 4 KiB of the text.
TEST(LuaBridge, FailureLinesAreMaskedAndCutAndScriptsGetTheTextAsRaised) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    const Myr::Uri uri = *Myr::Uri::parseReference("/p?password=SECRET12");
    const std::optional<Myr::FormPairs> noForm;
    // Masking lasts as long as this object lives, so it has to be a named local that outlasts both
    // runs. The value it hides is the password from the address above.
    const Myr::RequestSecretsScope secrets(uri, noForm);
    // Far more than the 4096 bytes that a console line may quote, so the cut must take place.
    const std::string big(100000, 'x');
    const std::string raised = "user error (SECRET12 " + big + ")";
    auto extra = [&](lua_State* L) {
        registerRawFunction(h.ref(), L, "raw", [&](lua_State*) -> int { throw Myr::UserError("SECRET12 " + big); });
        registerHostFunction<SigText0>(L, "typed", [&]() -> std::string { throw Myr::UserError("SECRET12 " + big); });
    };
    const char* code = R"(
        local _, r = pcall(raw)
        local _, t = pcall(typed)
        parse_table_string('SECRET12' .. string.rep('y', 100000))
        return r, t
    )";
    // The script gets the text whole and unmasked on both roads. Masking and cutting apply to what
    // is printed, not to what the script can already see.
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Printer, code, {}, extra)), (Values{raised, raised}));
    // The quoted part is 4096 bytes: "user error (" is 12, the mask 8 and the space 1, which
    // leaves 4096 - 21 for the x's. The full text is 12 + 8 + 1 + 100000 + 1 = 100022 bytes. The
    // password and its mask are both 8 long, so the counts are the same with either.
    const std::string cut = "user error (******** " + big.substr(0, 4096 - 21) + " ... (100022 bytes)";
    // Here the opening quote and the mask take 9 of the 4096 bytes, and the total is 100000 plus 8
    // for the mask and 2 for the quotes.
    const std::string printedCut =
        "\"********" + std::string(4096 - 9, 'y') + " ... (" + std::to_string(100000 + 10) + " bytes)";
    // The typed road prints nothing of its own.
    EXPECT_EQ(console.out(), (std::vector<std::string>{"lua error: " + cut, "parse_table_string error: " + printedCut}));

    // A run that fails with the page as its message: the failure keeps the
    // text whole, masked; its console lines are cut.
    console.clear();
    // Level 0 tells error() to add no position, so the message starts directly with the password.
    const ScriptFailure f = failureOf(run(h.ref(), ScriptKind::Printer, "error('SECRET12 ' .. string.rep('p', 100000), 0)"));
    EXPECT_EQ(f.message, "error running code (scripts/test.lua):\n******** " + std::string(100000, 'p'));
    const std::vector<std::string> lines = console.out();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "lua error: ******** " + std::string(4096 - 9, 'p') + " ... (100009 bytes)");
    EXPECT_EQ(lines[3], "traceback: " + Myr::cutForLog(f.traceback));
    // The 40 bytes leave room for the label "traceback: " and for the note with the byte count
    // that follows a cut text.
    EXPECT_LE(lines[3].size(), 4096 + 40u);
    // Message and traceback are cut separately, so a very long message cannot push the traceback
    // out.
    EXPECT_EQ(f.consoleText(), Myr::cutForLog(f.message) + "\n" + Myr::cutForLog(f.traceback));
}

namespace {

// A finaliser that raises, left for the collector when the script ends. The
// collector is set to run a whole cycle at every check, and the run's frame
// is all that refers to the object, so without the run's protection the next
// allocation would collect it. The check at the end of a successful call comes
// while the call is still protected: the first `quiet` calls leave a new such
// object behind instead of raising.
std::string raisingFinaliser(int quiet) {
    // newproxy(true) gives a userdata with a metatable of its own; in Lua 5.1 a __gc on a plain
    // table would be ignored. All finalisers share the counter, so with quiet = 1 the first one
    // collected arms a successor and the second one raises.
    return "local quiet = " + std::to_string(quiet) + "\n"
           "local function arm() local p = newproxy(true) getmetatable(p).__gc = function()\n"
           "  if quiet > 0 then quiet = quiet - 1 arm() else error('x') end end return p end\n"
           "local p = arm()\n"
           "collectgarbage('setpause', 0) collectgarbage('setstepmul', 1000000) collectgarbage('restart')\n";
}

}  // namespace

TEST(LuaBridge, ARaisingFinaliserAfterTheRunLeavesTheResult) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    // The table is filled before the finaliser is armed, so building it does not run under the
    // aggressive collector settings. Its values are fractions that must be turned into new strings
    // when the results are read, and those allocations give the collector its chance to run the
    // raising finaliser.
    Values numbers = valuesOf(run(h.ref(), ScriptKind::Whenever,
                                  "local t = {} for i = 1, 5000 do t[i] = i + 0.5 end\n" + raisingFinaliser(1) +
                                      "return unpack(t)"));
    ASSERT_EQ(numbers.size(), 5000u);
    EXPECT_EQ(numbers.front(), "1.5");
    EXPECT_EQ(numbers.back(), "5000.5");

    // quiet is 0 because a failing call has no protected check at its end to get past. The error
    // value is a number, so making its text allocates as well, and the original message and
    // traceback must still come out.
    ScriptFailure failure = failureOf(run(h.ref(), ScriptKind::Whenever, raisingFinaliser(0) + "error(42.5, 0)"));
    EXPECT_EQ(failure.message, "error running code (scripts/test.lua):\n42.5");
    EXPECT_EQ(failure.traceback.rfind("\nstack traceback:", 0), 0u) << failure.traceback;
}

namespace {

// The states of these runs may allocate only so much beyond what the
// registrations took: the script's own memory failure is the one seen.
ScriptRunResult runLimited(const Myr::RefType& ref, const std::string& code) {
    LuaModded::LuaState state;
    LuaModded::openlibs(state);
    registerVersionFunctions(state);
    registerKindFunctions(ref, state, ScriptKind::Printer);
    // LUA_GCCOUNT reports kilobytes in use. If the registrations took 300, the limit becomes 300 *
    // 1024 + 256 * 1024 = 569344 bytes, so the script has about 256 KiB for itself. Measuring
    // before the registrations would count them against the script.
    const int kb = lua_gc(state, LUA_GCCOUNT, 0);
    state.limitMemory(std::size_t(kb) * 1024 + 256 * 1024);
    return finishScriptRun(ref, std::move(state), "scripts/test.lua", {{"params", "[]"}}, code);
}

}  // namespace

TEST(LuaBridge, AMemoryFailureClosesTheStateAndGivesFixedTexts) {
    TempWorkdir dir;
    FakeHandle h;
    // The host functions of a state are counted while it is open, so a return to this number tells
    // that the run's state has been closed.
    const std::size_t before = LuaModded::liveHostFunctionCount();
    // Each console line records whether the run's state was already closed.
    std::vector<std::pair<std::string, bool>> lines;
    Myr::setConsoleSink([&](Myr::ConsoleStream, const std::string& line) {
        lines.push_back({line, LuaModded::liveHostFunctionCount() == before});
    });

    // Each new table refers to the previous one, so the whole chain stays reachable and the
    // collector cannot free any of it.
    ScriptFailure ran = failureOf(runLimited(h.ref(), "local l while true do l = {l} end"));
    // Both texts are fixed, since building a message or a traceback inside the state would need
    // the memory that has run out.
    EXPECT_EQ(ran, (ScriptFailure{"error running code (scripts/test.lua):\nnot enough memory", "(no traceback)"}));
    // The second member is true on each line: the state, and the memory it held, is released
    // before the first line is printed.
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"lua error!", true},
                                                               {"lua error, top = 2", true},
                                                               {"lua error: not enough memory", true},
                                                               {"traceback: (no traceback)", true}}));

    // A chunk too big to compile in what is left.
    lines.clear();
    std::string big = "return {";
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + ",";
    // Status 4 is Lua's code for running out of memory. As with a syntax error, a failed load has
    // an empty traceback, not the placeholder used for a failed run.
    ScriptFailure loaded = failureOf(runLimited(h.ref(), big + "}"));
    EXPECT_EQ(loaded, (ScriptFailure{"error 4 loading code (scripts/test.lua):\nnot enough memory", ""}));
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"luaload error!", true},
                                                               {"luaload error, top = 2", true},
                                                               {"luaload error: not enough memory", true}}));
    // The sink refers to locals of this test, so it is removed before they go out of scope.
    Myr::setConsoleSink(nullptr);

    // The next run has its memory again.
    EXPECT_EQ(valuesOf(runLimited(h.ref(), "local t = {} for i = 1, 1000 do t[i] = {i} end return #t")),
              Values{"1000"});
    EXPECT_EQ(LuaModded::liveHostFunctionCount(), before);
}

TEST(LuaBridge, StateIsClosedWhenAHostStepFails) {
    TempWorkdir dir;
    FakeHandle h;
    const auto before = LuaModded::liveHostFunctionCount();
    try {
        LuaModded::LuaState state;
        LuaModded::openlibs(state);
        // At least one function must be registered, or the count would not move and the check
        // below would show nothing.
        registerRawFunction(h.ref(), state, "f", [](lua_State*) { return 0; });
        // Thrown while the state is still owned by this block, so unwinding alone has to close it
        // and release the function.
        throw std::runtime_error("host failure before the run");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(LuaModded::liveHostFunctionCount(), before);
}

// ---- script kinds ------------------------------------------------------------------------

TEST(LuaBridge, EachKindHasItsFunctionSet) {
    TempWorkdir dir;
    FakeHandle h;
    const char* names[] = {"set_state",          "get_state",     "can_read_state", "submit_page",
                           "parse_table_string", "get_recipes",   "reset_fight_state",
                           "get_character_name", "get_player_id", "set_chat_state", "get_chat_state",
                           "get_current_quorvex_version", "get_latest_quorvex_version"};
    // The letters follow the order of names, so a name added there needs a letter in each row. For
    // example, Printer starts with "nyy": it can read state but not set it, although it does have
    // reset_fight_state. The chat and character functions belong to Whenever alone, and the last
    // two letters are y throughout because run() registers the version functions for every kind.
    struct Case {
        ScriptKind kind;
        std::string present;  // one letter per name: y present, n absent
    } cases[] = {
        {ScriptKind::Automate, "yyyyyynnnnnyy"},  {ScriptKind::Intercept, "yyyyyynnnnnyy"},
        {ScriptKind::Process, "yyynyyynnnnyy"},   {ScriptKind::Printer, "nyynyyynnnnyy"},
        {ScriptKind::Whenever, "nnnnynnyyyyyy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(scriptKindName(c.kind));
        // Builds one long expression with a "(name and 'y' or 'n')" part per function. Reading an
        // undefined global gives nil, so absent functions can be probed without raising.
        std::string code = "return ''";
        for (const char* name : names) code += std::string(" .. (") + name + " and 'y' or 'n')";
        EXPECT_EQ(valuesOf(run(h.ref(), c.kind, code)), Values{c.present});
    }
    ConsoleCapture console;
    // A function outside the kind's set is simply not defined, so calling it fails with Lua's
    // ordinary message for a nil global.
    auto f = failureOf(run(h.ref(), ScriptKind::Printer, "set_state('day', 'k', 'v')"));
    EXPECT_NE(f.message.find("attempt to call global 'set_state' (a nil value)"), std::string::npos) << f.message;
    // Kind names are matched with case, and an unknown name gives an empty optional.
    EXPECT_EQ(scriptKindFromName("printer"), ScriptKind::Printer);
    EXPECT_EQ(scriptKindFromName("Printer"), std::nullopt);
}

TEST(LuaBridge, ChatState) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    h.setCharName("Bob");
    // The state file is chosen by character name. Without one, a read gives '' and a console line,
    // and does not create the file: the next run reports it missing again.
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever, "return get_chat_state('k'), get_character_name()")),
              (Values{"", "Bob"}));
    EXPECT_EQ(console.out(), std::vector<std::string>{"State file chat-Bob.state does not already exist."});
    console.clear();
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever, "set_chat_state('k', '') return get_chat_state('k')")),
              (Values{""}));
    // One line for two calls: the write finds no file and creates it, so the read that follows has
    // one.
    EXPECT_EQ(console.out(), std::vector<std::string>{"State file chat-Bob.state does not already exist."});
    // An empty value is stored as a pair here, unlike in the day set, where writing '' leaves no
    // key behind.
    EXPECT_EQ(Myr::fromTextMode(readFileBytes(dir.dataDir() + "state/chat-Bob.state")), "fromList [(\"k\",\"\")]\n");
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever,
                           "set_chat_state('j', 5) set_chat_state('k', 'v') return get_chat_state('k'), "
                           "get_chat_state('j')")),
              (Values{"v", "5"}));

    // Names that would lead the path elsewhere, and requests without a name, fail.
    for (const std::string& name : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        h.setCharName(name);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever, "return (pcall(set_chat_state, 'k', 'v'))")),
                  Values{absent});
    }
    // Without a character name there is no file to choose, so the chat state fails just as the
    // name lookup does.
    h.setCharName(std::nullopt);
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever,
                           "return (pcall(get_chat_state, 'k')), (pcall(get_character_name))")),
              (Values{absent, absent}));
    // The refused names must not have left files behind; only the one written for "Bob" is there.
    EXPECT_EQ(listDirectory(dir.dataDir() + "state"), std::vector<std::string>{"chat-Bob.state"});
}

TEST(LuaBridge, PlayerIdFromTheWhoisReply) {
    TempWorkdir dir;
    // The percent sign marks where withId puts the id, so the rest of the link stays the same in
    // each reply.
    const std::string link = "<a target=mainpane href=\"showplayer.php?who=%\">";
    auto withId = [&](const std::string& id) {
        std::string l = link;
        return l.replace(l.find('%'), 1, id);
    };
    // Exactly one link gives an id. No link and two different links both give "-1", so an
    // ambiguous reply is not settled by taking the first.
    struct Case {
        std::string reply;
        std::string expected;
    } cases[] = {
        {"nobody here", "-1"},
        {"x " + withId("1234") + " y", "1234"},
        {withId("1") + withId("2"), "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeHandle h;
        h.setPage("/charpane.php", "<script>var pwdhash = \"0123abc\";</script>");
        // The reply under test is what the server answers to the chat submission.
        h.setPage("/submitnewchat.php", c.reply);
        EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever, "return get_player_id('A B')")), Values{c.expected});
    }
}

TEST(LuaBridge, VersionFunctionsForEveryScript) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle h;
    setenv("QUORVEX_UPDATE_HOST", "127.0.0.1:1", 1);  // nothing listens there
    // The current version is known without asking the update host, so it comes back even though
    // the lookup of the latest one fails. The parentheses keep only pcall's status, because the
    // connection error's wording is not fixed.
    EXPECT_EQ(valuesOf(run(h.ref(), ScriptKind::Whenever,
                           "return get_current_quorvex_version(), (pcall(get_latest_quorvex_version))")),
              (Values{"v2.16b-sablecut", absent}));
}
