/*
 * Exercises the Lua binding against real Lua states: value conversion, stack operations, host
 * functions, bound C function pointers, global paths, calls from the host and chunk loading. Tests
 * on the LuaTest fixture get a fresh state with the standard libraries open, and many send scripts
 * through run() and compare the text it gives back. Others build their own LuaState, because they
 * watch what closing, moving or limiting it does. The count of live host functions, the pool of C
 * function slots, the console sink and the memory limit for new states are shared by the process,
 * so tests compare counts with a starting value and put back what they change.
 */
#include "Scripting/LuaModded.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "support/TestKit.hpp"

using namespace LuaModded;

namespace {

// GoogleTest builds a new fixture object for each test, so globals, metatables and registry
// entries made by one test do not reach the next.
class LuaTest : public ::testing::Test {
protected:
    // The scripts use pcall, select, debug, io and coroutine, which a new state does not have
    // until the libraries are opened.
    void SetUp() override { openlibs(L); }

    // Runs a chunk in protected mode and gives its first result as text:
    // strings and numbers as their text, nil/booleans by name, other kinds by
    // their type name, a failure as "error: " and its message. The stack is
    // left as it was.
    std::string run(const std::string& code) {
        // The height is remembered rather than assumed to be zero, so run() can also be called
        // while a test keeps values on the stack.
        int top = gettop(L);
        std::string result;
        // A chunk that does not compile never reaches pcall, and in both failing cases the message
        // is the top value. Asking for exactly one result pads with nil, so a chunk that returns
        // nothing still leaves something for describe(-1) and reads as "nil".
        if (loadstring(L, code) != 0 || pcall(L, 0, 1, 0) != 0)
            result = "error: " + tostring(L, -1).value_or("?");
        else
            result = describe(-1);
        // Drops the result or the message only now, after its text has been copied into result.
        settop(L, top);
        return result;
    }

    // Numbers share the string branch because Lua has a text for both, so the optional may be
    // dereferenced there. The kinds without a text get only their type name, for example "table"
    // for {}.
    std::string describe(int index) {
        switch (type(L, index)) {
        case LuaValueType::TNIL: return "nil";
        case LuaValueType::TBOOLEAN: return toboolean(L, index) ? "true" : "false";
        case LuaValueType::TNUMBER:
        case LuaValueType::TSTRING: return *tostring(L, index);
        default: return typeName(L, type(L, index));
        }
    }

    // Must stay declared before L: members are initialised in declaration order and L is taken
    // from this object.
    LuaState state;
    lua_State* L = state.get();
};

// Collects console lines while it lives.
struct ConsoleLines {
    // The sink keeps the address of this object, so the object must stay where it was built for as
    // long as the sink is set.
    ConsoleLines() {
        Myr::setConsoleSink([this](Myr::ConsoleStream, const std::string& line) { lines.push_back(line); });
    }
    // The destructor body runs before lines is destroyed, so the sink is gone before the vector it
    // writes to.
    ~ConsoleLines() { Myr::setConsoleSink(nullptr); }
    std::vector<std::string> lines;
};

using TwoTexts = LuaSignature<std::string(std::string, std::string)>;

}  // namespace

// ---------------------------------------------------------------------------
// Value kinds and collector commands

TEST(LuaValueKinds, CodesConvertBothWaysAndRejectTheRest) {
    // Listed in the order of their codes, starting with TNONE at -1. The loop below relies on
    // this: the entry at index i must have code i - 1, so TSTRING at index 5 has code 4.
    const std::vector<LuaValueType> all = {
        LuaValueType::TNONE,   LuaValueType::TNIL,    LuaValueType::TBOOLEAN, LuaValueType::TLIGHTUSERDATA,
        LuaValueType::TNUMBER, LuaValueType::TSTRING, LuaValueType::TTABLE,   LuaValueType::TFUNCTION,
        LuaValueType::TUSERDATA, LuaValueType::TTHREAD};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(fromEnum(all[i]), static_cast<int>(i) - 1);
        EXPECT_EQ(toEnum(fromEnum(all[i])), all[i]);
    }
    // The codes run from -1 to 8, so these are the first values beyond either end.
    EXPECT_THROW(toEnum(9), Myr::Failure);
    EXPECT_THROW(toEnum(-2), Myr::Failure);
    EXPECT_EQ(succ(LuaValueType::TNONE), LuaValueType::TNIL);
    EXPECT_EQ(pred(LuaValueType::TTHREAD), LuaValueType::TUSERDATA);
    // Stepping past either end is a failure; the sequence does not wrap round.
    EXPECT_THROW(succ(LuaValueType::TTHREAD), Myr::Failure);
    EXPECT_THROW(pred(LuaValueType::TNONE), Myr::Failure);

    // Comparison follows the codes, so TNONE (-1) sorts before TNIL (0) and TTHREAD (8) comes
    // last.
    std::vector<LuaValueType> mixed = {LuaValueType::TTHREAD, LuaValueType::TNIL, LuaValueType::TSTRING,
                                       LuaValueType::TNONE};
    std::sort(mixed.begin(), mixed.end());
    EXPECT_EQ(mixed.front(), LuaValueType::TNONE);
    EXPECT_EQ(mixed[1], LuaValueType::TNIL);
    EXPECT_EQ(mixed.back(), LuaValueType::TTHREAD);

    EXPECT_EQ(gcControlCode(GCCONTROL::GCCOUNTB), 4);
    EXPECT_EQ(gcControlCode(GCCONTROL::GCSETSTEPMUL), 7);
    EXPECT_EQ(gcControlFromCode(0), GCCONTROL::GCSTOP);
    // Collector commands have the codes 0 to 7, without a negative one as the value kinds have.
    EXPECT_THROW(gcControlFromCode(8), Myr::Failure);
    EXPECT_THROW(gcControlFromCode(-1), Myr::Failure);
    EXPECT_THROW(succ(GCCONTROL::GCSETSTEPMUL), Myr::Failure);
    EXPECT_THROW(pred(GCCONTROL::GCSTOP), Myr::Failure);
}

TEST(LuaValueKinds, TextFormsAndLibraryNames) {
    EXPECT_EQ(toText(LuaValueType::TLIGHTUSERDATA), "TLIGHTUSERDATA");
    EXPECT_EQ(toText(LuaValueType::TNONE), "TNONE");
    EXPECT_EQ(toText(GCCONTROL::GCSETPAUSE), "GCSETPAUSE");
    EXPECT_EQ(pairText(LuaValueType::TNUMBER, LuaValueType::TTABLE), "(TNUMBER,TTABLE)");

    // The type names are built into Lua itself, so this state needs no libraries.
    LuaState state;
    EXPECT_EQ(typeName(state, LuaValueType::TNONE), "no value");
    // Both userdata kinds have the same Lua name, so the name alone cannot tell them apart.
    EXPECT_EQ(typeName(state, LuaValueType::TLIGHTUSERDATA), "userdata");
    EXPECT_EQ(typeName(state, LuaValueType::TUSERDATA), "userdata");
    EXPECT_EQ(typeName(state, LuaValueType::TNUMBER), "number");
}

// ---------------------------------------------------------------------------
// Stack values

TEST_F(LuaTest, EveryKindRoundTripsWithItsLuaType) {
    // Nothing is popped between the steps. Each push adds one value and each peek must leave the
    // height alone, which the final count of 9 for nine pushes confirms.
    int block = 0;
    lua_CFunction cf = [](lua_State*) { return 0; };
    // The explicit length matters: built from the bare literal, the string would already end after
    // "a". The length of 3 shows that the push keeps the zero byte and that it is the read that
    // stops there.
    pushValue<std::string>(L, std::string("a\0b", 3));
    EXPECT_EQ(type(L, -1), LuaValueType::TSTRING);
    EXPECT_EQ(objlen(L, -1), 3);
    EXPECT_EQ(peekValue<std::string>(L, -1), "a");  // read up to the first zero byte
    // 2^40 is too large for a 32-bit int but below 2^53, so it survives the trip through Lua's
    // double unchanged.
    pushValue<lua_Integer>(L, 1LL << 40);
    EXPECT_EQ(peekValue<lua_Integer>(L, -1), 1LL << 40);
    pushValue<int>(L, -7);
    EXPECT_EQ(peekValue<int>(L, -1), -7);
    pushValue<double>(L, 2.5);
    EXPECT_EQ(peekValue<double>(L, -1), 2.5);
    EXPECT_EQ(type(L, -1), LuaValueType::TNUMBER);
    pushValue<bool>(L, false);
    // The peeked optional holds false here. An absent value would not compare equal to false, so
    // the two cases stay distinct.
    EXPECT_EQ(peekValue<bool>(L, -1), false);
    pushValue<lua_CFunction>(L, cf);
    EXPECT_EQ(peekValue<lua_CFunction>(L, -1), cf);
    EXPECT_EQ(type(L, -1), LuaValueType::TFUNCTION);
    pushValue<void*>(L, &block);
    EXPECT_EQ(type(L, -1), LuaValueType::TLIGHTUSERDATA);
    EXPECT_EQ(peekValue<void*>(L, -1), static_cast<void*>(&block));
    pushValue<lua_State*>(L, nullptr);  // pushes L's own thread
    EXPECT_EQ(peekValue<lua_State*>(L, -1), L);
    pushValue<Unit>(L, Unit{});
    EXPECT_EQ(type(L, -1), LuaValueType::TNIL);
    // Unit carries no data, so the check is only that the optional holds something, which means
    // the slot was nil.
    EXPECT_TRUE(peekValue<Unit>(L, -1));
    EXPECT_EQ(gettop(L), 9);

    EXPECT_EQ(StackValue<int>::valueType(), LuaValueType::TNUMBER);
    EXPECT_EQ(StackValue<lua_Integer>::valueType(), LuaValueType::TNUMBER);
    EXPECT_EQ(StackValue<double>::valueType(), LuaValueType::TNUMBER);
    EXPECT_EQ(StackValue<void*>::valueType(), LuaValueType::TUSERDATA);  // although a light userdata is pushed
    EXPECT_EQ(StackValue<lua_State*>::valueType(), LuaValueType::TTHREAD);
    EXPECT_EQ(StackValue<Unit>::valueType(), LuaValueType::TNIL);
}

TEST_F(LuaTest, WholeNumbersOutOfTheHostRangeReadAsAbsent) {
    const double nan = std::nan("");
    // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. A bound itself still fits
    // and the next whole number does not: 2147483647 is an int, 2147483648 is absent. For
    // lua_Integer, -2^63 is the smallest value, while 2^63 is one too many. C++ leaves converting
    // a double outside the target range undefined, so the range has to be settled before the
    // conversion, also for NaN and infinity.
    struct Case {
        double number;
        std::optional<int> asInt;
        std::optional<lua_Integer> asLuaInteger;
    } cases[] = {
        {42, 42, 42},
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {2147483647.0, 2147483647, 2147483647LL},
        {2147483648.0, std::nullopt, 2147483648LL},
        {-2147483648.0, -2147483647 - 1, -2147483648LL},
        {-2147483649.0, std::nullopt, -2147483649LL},
        {9223372036854775808.0, std::nullopt, std::nullopt},
        {-9223372036854775808.0, std::nullopt, std::numeric_limits<lua_Integer>::min()},
        {1e300, std::nullopt, std::nullopt},
        {nan, std::nullopt, std::nullopt},
        {HUGE_VAL, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        pushnumber(L, c.number);
        // Both widths are read from the same slot, so the first read must not change the number.
        EXPECT_EQ(peekValue<int>(L, -1), c.asInt) << c.number;
        EXPECT_EQ(peekValue<lua_Integer>(L, -1), c.asLuaInteger) << c.number;
        pop(L, 1);
    }
}

TEST_F(LuaTest, PeekReadsOnlyItsOwnKind) {
    int block = 0;
    // An empty optional means that the kind does not accept the value. Text and integer follow
    // Lua's own conversions: ' 0x10 ' reads as 16 in spite of its spaces, '4x' is no number.
    // Booleans and Unit convert nothing, so 0, '' and nil are no booleans and false is no Unit.
    struct Case {
        const char* push;  // chunk whose result is peeked
        std::optional<std::string> text;
        std::optional<lua_Integer> integer;
        std::optional<bool> boolean;
        bool unit;
    } cases[] = {
        {"return '42'", "42", 42, std::nullopt, false},
        {"return '4x'", "4x", std::nullopt, std::nullopt, false},
        {"return ' 0x10 '", " 0x10 ", 16, std::nullopt, false},
        {"return 5", "5", 5, std::nullopt, false},
        {"return 2.5", "2.5", 2, std::nullopt, false},
        {"return 'ab\\0cd'", "ab", std::nullopt, std::nullopt, false},
        {"return nil", std::nullopt, std::nullopt, std::nullopt, true},
        {"return 0", "0", 0, std::nullopt, false},
        {"return ''", "", std::nullopt, std::nullopt, false},
        {"return false", std::nullopt, std::nullopt, false, false},
        {"return true", std::nullopt, std::nullopt, true, false},
        {"return {}", std::nullopt, std::nullopt, std::nullopt, false},
        {"return print", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(loadstring(L, c.push), 0);
        ASSERT_EQ(pcall(L, 0, 1, 0), 0);
        // Integer, boolean and Unit are read before the text, because reading a number as text
        // turns the slot into a string and later reads would no longer meet the original value.
        EXPECT_EQ(peekValue<lua_Integer>(L, -1), c.integer) << c.push;
        EXPECT_EQ(peekValue<bool>(L, -1), c.boolean) << c.push;
        EXPECT_EQ(peekValue<Unit>(L, -1).has_value(), c.unit) << c.push;
        EXPECT_EQ(peekValue<std::string>(L, -1), c.text) << c.push;
        EXPECT_EQ(gettop(L), 1);
        pop(L, 1);
    }

    // A number read as text becomes a string in its slot.
    pushinteger(L, 5);
    // The slot now holds the string "5", so code that still needs the number must read it before
    // asking for the text.
    EXPECT_EQ(peekValue<std::string>(L, 1), "5");
    EXPECT_EQ(type(L, 1), LuaValueType::TSTRING);
    // Above the top every kind is absent.
    EXPECT_FALSE(peekValue<Unit>(L, 2));
    // Only slot 1 is filled, so index 2 is an acceptable index without a value, which differs from
    // a slot holding nil.
    EXPECT_FALSE(peekValue<std::string>(L, 2));
    EXPECT_FALSE(peekValue<void*>(L, 2));
    pop(L, 1);

    // A Lua function is no C function; a full userdata reads as its block,
    // pushed back as a light userdata.
    ASSERT_EQ(loadstring(L, "return 1"), 0);
    EXPECT_FALSE(peekValue<lua_CFunction>(L, -1));
    // The block address that newuserdata returns is the same one a later peek must give.
    void* full = newuserdata(L, 16);
    EXPECT_EQ(peekValue<void*>(L, -1), full);
    // Only the address is pushed back: the new value is a light userdata, which neither owns the
    // block nor keeps it from being collected.
    pushValue<void*>(L, *peekValue<void*>(L, -1));
    EXPECT_TRUE(islightuserdata(L, -1));
    pushlightuserdata(L, &block);
    EXPECT_EQ(peekValue<void*>(L, -1), static_cast<void*>(&block));
}

// ---------------------------------------------------------------------------
// Lua API and convenience operations

TEST_F(LuaTest, OperationsFollowTheLibrary) {
    EXPECT_EQ(gettop(L), 0);
    // loadstring sees the code only up to a zero byte.
    EXPECT_EQ(loadstring(L, std::string("return 1\0 +", 11)), 0);
    // MULTRET keeps however many results the chunk returns. Success here also shows that " +"
    // after the zero byte was not compiled, as it would have been a syntax error.
    ASSERT_EQ(pcall(L, 0, MULTRET, 0), 0);
    EXPECT_EQ(tonumber(L, -1), 1);
    settop(L, 0);

    // An index above the top has the kind TNONE, which isnil does not count as nil.
    EXPECT_EQ(type(L, 1), LuaValueType::TNONE);
    EXPECT_FALSE(isnil(L, 1));
    pushnumber(L, 3);
    // Lua counts a number as a string here because it can always be converted to one.
    EXPECT_TRUE(isstring(L, -1));
    EXPECT_EQ(tostring(L, -1), "3");
    pushinteger(L, 0);
    // In Lua only nil and false are false, so the number 0 is true.
    EXPECT_TRUE(toboolean(L, -1));
    pushboolean(L, false);
    EXPECT_FALSE(toboolean(L, -1));
    newtable(L);
    EXPECT_FALSE(tostring(L, -1));  // no text for a table
    EXPECT_EQ(setfenv(L, -2), 0);   // a boolean takes no environment
    pop(L, 0);
    // The number, the zero and the boolean remain. setfenv took the table off the stack although
    // it could set nothing, and pop(L, 0) removed no value.
    EXPECT_EQ(gettop(L), 3);
    pop(L, 1);
    EXPECT_EQ(gettop(L), 2);
    settop(L, 0);

    // next: key and value on top while it gives true; after the last key the
    // key is gone.
    newtable(L);
    pushstring(L, "v");
    setfield(L, 1, "k");
    // A nil key starts a traversal.
    pushnil(L);
    ASSERT_TRUE(next(L, 1));
    EXPECT_EQ(tostring(L, -2), "k");
    EXPECT_EQ(tostring(L, -1), "v");
    // Only the value is popped. The key has to stay on top, since next takes it off as the place
    // to go on from.
    pop(L, 1);
    EXPECT_FALSE(next(L, 1));
    // After the last key next has popped the key and pushed nothing, so the table alone is left.
    EXPECT_EQ(gettop(L), 1);
    settop(L, 0);

    // The first call creates the registry entry and returns 1. The second finds it, returns 0 and
    // pushes the same table, which the raw comparison confirms.
    EXPECT_EQ(newmetatable(L, "SomeName"), 1);
    EXPECT_EQ(newmetatable(L, "SomeName"), 0);
    EXPECT_TRUE(rawequal(L, -1, -2));
    settop(L, 0);

    // Globals: an unset one pushes nil; setting nil removes one.
    getglobal(L, "unset");
    EXPECT_TRUE(isnil(L, -1));
    pop(L, 1);
    pushstring(L, "x");
    setglobal(L, "g");
    EXPECT_EQ(run("return g"), "x");
    pushnil(L);
    setglobal(L, "g");
    EXPECT_EQ(run("return g"), "nil");
    // The lambda captures nothing, so it converts to a plain C function pointer and takes no slot
    // of the bound function pool.
    registerFunction(L, "cf", [](lua_State* L) {
        pushinteger(L, 9);
        return 1;
    });
    EXPECT_EQ(gettop(L), 0);
    EXPECT_EQ(run("return cf()"), "9");
    // Upvalue pseudo-indices count down from the index of the globals table, -10002, so upvalue 1
    // is at -10003.
    EXPECT_EQ(upvalueindex(1), -10003);
    EXPECT_EQ(upvalueindex(0), GLOBALSINDEX);

    // A function without upvalue 1 has no upvalue name.
    getglobal(L, "cf");
    // Nothing is pushed when there is no such upvalue, so the pop that follows removes only the
    // function.
    EXPECT_FALSE(getupvalue(L, -1, 1));
    pop(L, 1);

    // call: nil in the function slot gives a status and the message.
    pushnil(L);
    EXPECT_NE(call(L, 0, 1), 0);
    // The message has taken the place of the function slot, so a failed call leaves one value.
    EXPECT_EQ(gettop(L), 1);
    settop(L, 0);
    ASSERT_EQ(loadstring(L, "return 1, 2"), 0);
    EXPECT_EQ(call(L, 0, 1), 0);
    // The chunk returns two values but one was asked for, so the second is dropped.
    EXPECT_EQ(gettop(L), 1);
    settop(L, 0);
    ASSERT_EQ(loadstring(L, "error('e')"), 0);
    // Status 2 is LUA_ERRRUN, an error raised while the chunk ran.
    EXPECT_EQ(pcall(L, 0, MULTRET, 0), 2);
    // The chunk was loaded under its own code as its name, so that code appears in the position
    // prefix.
    EXPECT_EQ(tostring(L, -1), "[string \"error('e')\"]:1: e");
    settop(L, 0);

    // Raw reads of globals skip the globals table's metamethods.
    pushstring(L, "kept");
    setglobal(L, "mine");
    // From here on, an ordinary read of an unset global raises an error. The chunk itself reads
    // none after setting the metatable, so it still returns 1.
    EXPECT_EQ(run("setmetatable(_G, {__index = function() error('no') end}) return 1"), "1");
    rawgetglobal(L, "mine");
    EXPECT_EQ(tostring(L, -1), "kept");
    // An ordinary read would call __index and raise 'no' outside any protected call. The raw read
    // gives nil instead.
    rawgetglobal(L, "other");
    EXPECT_TRUE(isnil(L, -1));
    settop(L, 0);

    // GCCOUNT gives the memory in use in kilobytes, so only its sign can be checked.
    EXPECT_GT(gc(L, GCCONTROL::GCCOUNT, 0), 0);
    EXPECT_EQ(gc(L, GCCONTROL::GCCOLLECT, 0), 0);
}

TEST(LuaStateOwner, ClosesOnceAndMoves) {
    // The count covers the whole process, so the test looks at the difference and not at an
    // absolute number.
    std::size_t before = liveHostFunctionCount();
    LuaState a;
    pushHostFunction(a, [](lua_State*) { return 0; });
    LuaState b(std::move(a));
    // The moved-from owner is empty, so its destructor has no state left to close, and the count
    // shows that moving released no function.
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(liveHostFunctionCount(), before + 1);
    b.close();
    // A second close finds nothing to do; the owner's destructor depends on this after an explicit
    // close.
    b.close();
    EXPECT_EQ(liveHostFunctionCount(), before);
}

// Numbers read on the host have the text Lua's tostring gives them, and the
// slot stays a number; strings are read whole.
TEST_F(LuaTest, HostTextsOfNumbersAreLuasOwn) {
    // Lua 5.1 prints numbers with 14 significant digits and drops trailing zeros. 2^53 is
    // 9007199254740992, which rounds to 9.0071992547410e+15 and is shown as 9.007199254741e+15,
    // while 42 needs no exponent.
    const struct {
        const char* expression;
        const char* text;  // null where the platform decides (the sign of a NaN)
    } cases[] = {
        {"0", "0"},
        {"-0", "-0"},
        {"42", "42"},
        {"-7", "-7"},
        {"2^31", "2147483648"},
        {"2^53", "9.007199254741e+15"},
        {"1e15", "1e+15"},
        {"1e16", "1e+16"},
        {"123456789012345", "1.2345678901234e+14"},
        {"0.1", "0.1"},
        {"1/3", "0.33333333333333"},
        {"-1.5e-7", "-1.5e-07"},
        {"1e300 * 1e10", "inf"},
        {"-1/0", "-inf"},
        {"0/0", nullptr},
        {"-(0/0)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // Both results come from one local, so the number at -2 and Lua's text at -1 describe the
        // same value, the sign of a NaN included.
        ASSERT_EQ(loadstring(L, std::string("local x = ") + c.expression + " return x, tostring(x)"), 0);
        ASSERT_EQ(pcall(L, 0, 2, 0), 0);
        const std::optional<std::string> host = hostText(L, -2);
        // Checked after hostText and before anything else touches the slot, so a conversion in
        // place would show up here.
        EXPECT_EQ(type(L, -2), LuaValueType::TNUMBER);
        EXPECT_EQ(host, tostring(L, -1));
        EXPECT_EQ(numberText(tonumber(L, -2)), tostring(L, -1));
        // Where no text is given, the case only asks that the host and Lua agree.
        if (c.text) {
            EXPECT_EQ(host, c.text);
        }
        settop(L, 0);
    }
    pushstring(L, std::string("a\0b", 3));
    EXPECT_EQ(hostText(L, -1), std::string("a\0b", 3));
    pushboolean(L, true);
    EXPECT_EQ(hostText(L, -1), std::nullopt);
    // An index above the top is absent, just as a boolean is.
    EXPECT_EQ(hostText(L, 10), std::nullopt);
}

// Protected steps: Lua's allocations there fail as a status, the host's
// failures come back as themselves, and the stack is left as it was.
TEST(LuaProtectedSteps, FailuresInsideAreStatusesOrRaisedAgain) {
    // The libraries are left unopened on purpose: opening them later is the step that needs more
    // memory than the limit allows.
    LuaState state;
    lua_State* L = state.get();
    pushstring(L, "below");
    // The steps run in a frame of their own, so "below" is not visible and gettop(S) is 0. A value
    // left in that frame goes with it, while the global stays.
    EXPECT_EQ(protectedSteps(L, [](lua_State* S) {
                  EXPECT_EQ(gettop(S), 0);
                  pushstring(S, "kept");
                  setglobal(S, "made");
                  pushstring(S, "dropped");
              }),
              0);
    EXPECT_EQ(gettop(L), 1);
    getglobal(L, "made");
    EXPECT_EQ(tostring(L, -1), "kept");
    settop(L, 1);

    // The error value is not handed over: only the status comes back, and the height is still 1.
    EXPECT_EQ(protectedSteps(L, [](lua_State* S) { lua_error(S); }), LUA_ERRRUN);
    EXPECT_EQ(gettop(L), 1);
    // A host exception is not turned into a status. It reaches the caller as the same failure with
    // the same text.
    EXPECT_EQ(failureOf([&] { protectedSteps(L, [](lua_State*) { throw Myr::UserError("host step"); }); }),
              "user error (host step)");
    EXPECT_EQ(gettop(L), 1);

    // GCCOUNT drops the part of a kilobyte, so one is added to keep the limit above what is in
    // use. With 2500 bytes in use it gives 2, the limit becomes 3 * 1024 = 3072 bytes, and 572 are
    // left, too few for the libraries.
    state.limitMemory(std::size_t(lua_gc(L, LUA_GCCOUNT, 0) + 1) * 1024);
    EXPECT_EQ(protectedSteps(L, [](lua_State* S) { openlibs(S); }), LUA_ERRMEM);
    EXPECT_EQ(gettop(L), 1);
    EXPECT_EQ(tostring(L, 1), "below");
    // With the limit lifted the same steps succeed, so the failed attempt has left the state
    // usable.
    state.limitMemory(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(protectedSteps(L, [](lua_State* S) { openlibs(S); }), 0);
}

TEST(LuaStateOwner, AStateTheLimitLeavesNoRoomForIsAMemoryFailure) {
    LuaState::limitMemoryOfNewStates(256);
    EXPECT_THROW(LuaState(), std::bad_alloc);
    // The limit applies to each state made afterwards, so it has to be lifted before the test
    // ends. EXPECT_THROW goes on after a mismatch, so this line is reached even if the check above
    // fails.
    LuaState::limitMemoryOfNewStates(std::numeric_limits<std::size_t>::max());
    LuaState state;
    EXPECT_NE(state.get(), nullptr);
}

// ---------------------------------------------------------------------------
// Host functions

TEST_F(LuaTest, TypedArgumentsAreCheckedInOrder) {
    // Counts entries into the body. Together with the returned text this shows that a refused
    // argument stops the call before the body runs.
    int runs = 0;
    registerHostFunction<TwoTexts>(L, "join", [&](std::string a, std::string b) {
        ++runs;
        return a + "|" + b;
    });
    EXPECT_EQ(gettop(L), 0);
    // A light userdata is no text either, and it is reported as "userdata", the name both userdata
    // kinds share.
    pushlightuserdata(L, &runs);
    setglobal(L, "light");
    // The first unsuitable argument from the left is the one reported, so join() names #1 and
    // join('a') names #2. Numbers are accepted as text, arguments beyond the second are ignored,
    // and a text ends at its first zero byte. A missing argument reads "no value", an explicit nil
    // reads "nil".
    struct Case {
        const char* call;
        const char* result;
        bool runs;
    } cases[] = {
        {"join('a')", "bad argument #2 to '?' (string expected, got no value)", false},
        {"join({}, 'b')", "bad argument #1 to '?' (string expected, got table)", false},
        {"join(light, 'b')", "bad argument #1 to '?' (string expected, got userdata)", false},
        {"join('a', nil)", "bad argument #2 to '?' (string expected, got nil)", false},
        {"join()", "bad argument #1 to '?' (string expected, got no value)", false},
        {"join('a', true)", "bad argument #2 to '?' (string expected, got boolean)", false},
        {"join(5, 2.5)", "5|2.5", true},
        {"join('a', 'b', {}, nil, 'c')", "a|b", true},
        {"join('x\\0y', 'z')", "x|z", true},
        {"coroutine.wrap(function() return join('co', 'b') end)()", "co|b", true},
    };
    for (const auto& c : cases) {
        int before = runs;
        // pcall gives either true and the result or false and the message. Returning the second
        // value lets one comparison cover both outcomes.
        EXPECT_EQ(run(std::string("local ok, r = pcall(function() return ") + c.call + " end) return r"), c.result)
            << c.call;
        EXPECT_EQ(runs - before, c.runs ? 1 : 0) << c.call;
    }
    // The error carries no position prefix even when not caught by pcall.
    EXPECT_EQ(run("join(1)"), "error: bad argument #2 to '?' (string expected, got no value)");
}

// A text argument is read a word at a time: every length around the word
// sizes, a zero byte at every place or none, next to bytes whose high bit is
// set. The buffer holds exactly the text and the zero after it, as Lua's do.
TEST(LuaTypedArguments, TextsEndAtTheirFirstZeroByte) {
    // Up to 24 bytes covers zero to three 8-byte words, with every remainder in between.
    for (std::size_t length = 0; length <= 24; ++length) {
        for (std::size_t zeroAt = 0; zeroAt <= length; ++zeroAt) {  // length: no zero inside
            // These fillers are the ones that can mislead a word-wide search for zero. In the
            // usual subtract-and-mask test, the borrow from a zero byte can mark a neighbouring
            // 0x01 as zero too, and bytes from 0x80 up already have the high bit the test looks
            // for.
            for (char filler : {'a', '\x80', '\xff', '\x01'}) {
                // The allocation ends right after the final zero, so reading a whole word beyond
                // the text would leave it, which a memory checker can report.
                std::vector<char> bytes(length + 1, filler);
                bytes[length] = '\0';
                if (zeroAt < length) bytes[zeroAt] = '\0';
                // Building a string from the bare pointer stops at the first zero, which gives the
                // expected text without using the code under test.
                EXPECT_EQ(detail::textBeforeZero(bytes.data(), length), std::string(bytes.data()))
                    << length << " " << zeroAt << " " << int(filler);
            }
        }
    }
}

TEST_F(LuaTest, TypedResultsAndFailures) {
    std::string seen;
    registerHostFunction<LuaSignature<void(std::string)>>(L, "note", [&](std::string s) { seen = s; });
    registerHostFunction<LuaSignature<Unit()>>(L, "unit", [] { return Unit{}; });
    registerHostFunction<LuaSignature<std::string()>>(L, "fails", []() -> std::string {
        throw Myr::UserError("m");
    });
    registerHostFunction<LuaSignature<int(int)>>(L, "twice", [](int n) { return 2 * n; });

    // A void function still returns one value, nil, and Unit does the same. A script that counts
    // results sees 1 and not 0.
    EXPECT_EQ(run("return select('#', note('hi'))"), "1");
    EXPECT_EQ(run("local r = note('x') return r"), "nil");
    EXPECT_EQ(seen, "x");
    EXPECT_EQ(run("return select('#', unit())"), "1");
    // A failure comes out of pcall as false and the message, two values in all, with the text the
    // exception gives.
    EXPECT_EQ(run("local ok, e = pcall(fails) return tostring(ok) .. ':' .. e .. ':' .. select('#', pcall(fails))"),
              "false:user error (m):2");
    EXPECT_EQ(run("fails()"), "error: user error (m)");
    // The string '21' is converted to 21 before the body doubles it.
    EXPECT_EQ(run("return twice('21')"), "42");
    // 2^40 is a number but does not fit an int, so the read is absent and the argument is refused.
    // The message names kinds only, which is why it expects and got the same one.
    EXPECT_EQ(run("local ok, e = pcall(twice, 2^40) return e"),
              "bad argument #1 to '?' (number expected, got number)");
    // The state stays usable after failures.
    EXPECT_EQ(run("note('after') return 1"), "1");
    EXPECT_EQ(seen, "after");
}

TEST_F(LuaTest, RawFunctionsReturnTheirTopResultsOrTheirError) {
    ConsoleLines console;
    pushHostFunction(L, [](lua_State* L) {
        EXPECT_EQ(gettop(L), 1);  // the object is gone, the argument is at 1
        pushstring(L, "a");
        pushstring(L, "b");
        pushstring(L, "c");
        // The return value counts from the top: of the argument, "a", "b" and "c", the last two
        // become the results and the others are dropped. The script's third variable is therefore
        // nil.
        return 2;
    });
    setglobal(L, "two");
    pushHostFunction(L, [](lua_State* L) {
        pushstring(L, "x");
        // A negative return raises the value on top of the stack as the Lua error, here "x".
        return -1;
    });
    setglobal(L, "failing");
    // The exception must not pass through Lua's C frames, so it becomes a Lua error with its text
    // and is also written to the console.
    pushHostFunction(L, [](lua_State*) -> int { throw std::runtime_error("escaped"); });
    setglobal(L, "throwing");
    // The stack is empty, so a count of 5 claims values that were never pushed. It is refused with
    // a message instead of being passed to Lua.
    pushHostFunction(L, [](lua_State*) { return 5; });
    setglobal(L, "overcounting");
    // Signals failure without having pushed an error value, so a fixed message is raised in its
    // place.
    pushHostFunction(L, [](lua_State*) { return -1; });
    setglobal(L, "silent");

    EXPECT_EQ(run("local a, b, c = two('arg') return a .. b .. tostring(c)"), "bcnil");
    EXPECT_EQ(run("local ok, e = pcall(failing) return e"), "x");
    EXPECT_EQ(run("throwing()"), "error: escaped");
    // failing() ran before this, so the single line shows that a returned error is not logged
    // while an escaped exception is.
    EXPECT_EQ(console.lines, std::vector<std::string>{"host function failure: escaped"});
    EXPECT_EQ(run("overcounting()"), "error: host function returned more results than it pushed");
    EXPECT_EQ(run("silent()"), "error: host function failed without an error value");
}

TEST_F(LuaTest, ObjectsShareOneMetatablePerState) {
    pushHostFunction(L, [](lua_State*) { return 0; });
    setglobal(L, "f");
    pushHostFunction(L, [](lua_State*) { return 0; });
    setglobal(L, "g");
    // Host functions are userdata made callable by __call, so scripts that test for type
    // "function" will not recognise them.
    EXPECT_EQ(run("return type(f)"), "userdata");
    // pairs visits the keys in no fixed order, so the names are sorted before they are compared.
    EXPECT_EQ(run("local names = {} for k in pairs(getmetatable(f)) do names[#names + 1] = k end "
                  "table.sort(names) return table.concat(names, ',')"),
              "__call,__gc");
    EXPECT_EQ(run("return getmetatable(f) == getmetatable(g) and "
                  "getmetatable(f) == debug.getregistry().HostImportedFunction"),
              "true");

    // The metatable lives in the registry of its state, so a second state has to have a table of
    // its own. The pointers are compared while both states are open, which rules out a reused
    // address.
    LuaState other;
    pushHostFunction(other, [](lua_State*) { return 0; });
    ASSERT_TRUE(getmetatable(other, -1));
    getglobal(L, "f");
    ASSERT_TRUE(getmetatable(L, -1));
    EXPECT_NE(topointer(L, -1), topointer(other, -1));
    settop(L, 0);
}

TEST(LuaHostFunctions, HandlesAreReleasedByCloseAndByCollection) {
    std::size_t before = liveHostFunctionCount();
    {
        LuaState state;
        for (int i = 0; i < 3; ++i) {
            pushHostFunction(state, [](lua_State*) { return 0; });
            setglobal(state, "f" + std::to_string(i));
        }
        EXPECT_EQ(liveHostFunctionCount(), before + 3);
        // With the global set to nil nothing refers to f1 any more, so the full collection runs
        // its __gc and the count drops from before + 3 to before + 2.
        pushnil(state);
        setglobal(state, "f1");
        gc(state, GCCONTROL::GCCOLLECT, 0);
        EXPECT_EQ(liveHostFunctionCount(), before + 2);
    }
    // Leaving the block closed the state, which released the two handles still reachable.
    EXPECT_EQ(liveHostFunctionCount(), before);
}

// Whatever a script does to the metatables, no handle outlives its state, and
// a handle that __gc released is not released again at close.
TEST(LuaHostFunctions, CloseReleasesHandlesWhoseGcNeverRan) {
    const std::size_t before = liveHostFunctionCount();
    // All three functions share one metatable, so taking __gc away through f0 takes it from f1 and
    // f2 as well. Each script runs in a state of its own, so their changes do not add up.
    const char* scripts[] = {
        "getmetatable(f0).__gc = nil",
        "debug.setmetatable(f1, {__call = getmetatable(f0).__call})",
        "getmetatable(f0).__gc = nil f1 = nil f2 = nil collectgarbage()",
        // __gc run by hand, then __gc removed: the first release stands.
        "local gc = getmetatable(f0).__gc gc(f0) gc(f1) getmetatable(f0).__gc = nil",
        // Collected normally before the metatable loses __gc.
        "f1 = nil collectgarbage() getmetatable(f0).__gc = nil",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        // Each function holds a copy, so the use count is 4 while all three live. Returning to 1
        // after the close shows that the callables were destroyed, not only that the counter went
        // down.
        const auto held = std::make_shared<int>(0);  // what each function holds, like a request handle
        {
            LuaState state;
            openlibs(state);
            for (int i = 0; i < 3; ++i) {
                pushHostFunction(state, [held](lua_State*) { return 0; });
                setglobal(state, "f" + std::to_string(i));
            }
            ASSERT_EQ(loadstring(state, script), 0);
            ASSERT_EQ(pcall(state, 0, 0, 0), 0) << tostring(state, -1).value_or("");
        }
        // Checked outside the block, so the state has already been closed by its destructor.
        EXPECT_EQ(liveHostFunctionCount(), before);
        EXPECT_EQ(held.use_count(), 1);
    }
}

TEST_F(LuaTest, CollectionDuringItsOwnCallKeepsTheFunction) {
    std::size_t before = liveHostFunctionCount();
    // Written by the inner function and read after run() returns, because the count that matters
    // is the one in the middle of the call.
    std::size_t duringCall = 0;
    // make() gives a fresh object that nothing else refers to; calling it at
    // once leaves it unreachable while it runs.
    pushHostFunction(L, [&duringCall](lua_State* L) {
        std::string captured = "still here";
        // The string is captured by value and therefore lives in the callable. Reading it after
        // the collection works only if the running call keeps the callable alive.
        pushHostFunction(L, [captured, &duringCall](lua_State* L) {
            gc(L, GCCONTROL::GCCOLLECT, 0);
            // The collected object is already off the count although its body is still running.
            duringCall = liveHostFunctionCount();
            pushstring(L, captured);
            return 1;
        });
        return 1;
    });
    setglobal(L, "make");
    EXPECT_EQ(run("return make()()"), "still here");
    EXPECT_EQ(duringCall, before + 1);  // only make itself is left

    // The same when the script releases the object itself during the call.
    pushHostFunction(L, [](lua_State* L) {
        std::string captured = "kept";
        getglobal(L, "hook");
        // The script's hook releases the very object being called, so __gc runs while its call is
        // still active.
        call(L, 0, 0);
        pushstring(L, captured);
        return 1;
    });
    setglobal(L, "self");
    EXPECT_EQ(run("function hook() getmetatable(self).__gc(self) end return self()"), "kept");
    // The global still holds the userdata, but its handle is gone, so the next call is refused.
    EXPECT_EQ(run("local ok, e = pcall(self) return e"), "not a host function object");
}

TEST_F(LuaTest, MetamethodAbuseNeverReachesAForeignHandle) {
    std::size_t before = liveHostFunctionCount();
    int runs = 0;
    registerHostFunction<TwoTexts>(L, "f", [&](std::string a, std::string) {
        ++runs;
        return a;
    });
    pushlightuserdata(L, &runs);
    setglobal(L, "light");
    // A userdata of a host-function object's size whose block was filled by
    // other C code.
    void* forged = newuserdata(L, 16);
    // The bytes are not zero, so the refusal cannot come from the block merely looking empty.
    std::memset(forged, 0x41, 16);
    setglobal(L, "forged");
    // The scripts run in order in one state, so their changes to metatables stay. The one that
    // calls __gc on f by hand has to be last, since f cannot be called after it. The second
    // __gc(f) in that script shows that releasing twice is harmless.
    struct Case {
        const char* script;
        const char* result;
    } cases[] = {
        {"debug.setmetatable(forged, getmetatable(f)) return select(2, pcall(forged, 'a', 'b'))",
         "not a host function object"},
        {"return select(2, pcall(getmetatable(f).__call))", "not a host function object"},
        {"return select(2, pcall(getmetatable(f).__call, {}, 'a', 'b'))", "not a host function object"},
        {"return select(2, pcall(getmetatable(f).__call, light, 'a', 'b'))", "not a host function object"},
        {"return select(2, pcall(getmetatable(f).__call, io.stdout, 'a', 'b'))", "not a host function object"},
        {"getmetatable(f).__gc() getmetatable(f).__gc({}) getmetatable(f).__gc(light) "
         "getmetatable(f).__gc(io.stdout) return f('ok', 'b')",
         "ok"},
        {"debug.setmetatable(io.stdout, getmetatable(f)) return select(2, pcall(io.stdout, 'a', 'b'))",
         "not a host function object"},
        {"local p = newproxy() debug.setmetatable(p, getmetatable(f)) p = nil collectgarbage() "
         "return f('still', 'b')",
         "still"},
        {"return getmetatable(f).__call(f, 'direct', 'b')", "direct"},
        {"local g = f local mt = getmetatable(f) mt.__gc(f) mt.__gc(f) "
         "return select(2, pcall(g, 'a', 'b'))",
         "not a host function object"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.script), c.result) << c.script;
    // The body is reached by the scripts that return "ok", "still" and "direct"; the other calls
    // are refused before it.
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(liveHostFunctionCount(), before);  // released once by the direct __gc
    // forged and io.stdout still carry the host function metatable here, so closing runs its __gc
    // on blocks that are not its own, and also on f, already released. The count must not move.
    state.close();
    EXPECT_EQ(liveHostFunctionCount(), before);
}

// ---------------------------------------------------------------------------
// Calling Lua functions from the host

namespace {
// Releases the bound pointers it holds when it goes, so a failing test leaves
// the process-wide pool as it found it.
struct BoundFunctions {
    // A pointer already freed must be out of held by now: freeing it again raises a failure, and
    // an exception leaving a destructor ends the program.
    ~BoundFunctions() {
        for (lua_CFunction f : held) freeCFunction(f);
    }
    lua_CFunction hold(lua_CFunction f) {
        held.push_back(f);
        return f;
    }
    lua_CFunction add(CFunctionCallable f) { return hold(newCFunction(std::move(f))); }
    // Drops the pointer from held so the destructor does not free it again. f must be in held,
    // because erasing the end position is undefined.
    void release(lua_CFunction f) {
        held.erase(std::find(held.begin(), held.end(), f));
        freeCFunction(f);
    }
    std::vector<lua_CFunction> held;
};

// An ordinary function with the right signature that does not come from the pool.
int plainFunction(lua_State*) { return 0; }
}  // namespace

TEST_F(LuaTest, BoundFunctionsRunTheirOwnCallableWithTheCallersState) {
    ConsoleLines console;
    // Frees its slots when the test body ends, while the fixture's state still holds the pointers.
    // That is sound only because no script runs afterwards and closing a state does not call plain
    // C functions.
    BoundFunctions bound;
    registerFunction(L, "greet", bound.add([](lua_State* L) {
        // Arguments start at index 1, since no object is passed along. greet('you', 'x') has two,
        // and the pushed text makes three, which is the 3 in "hello you/3".
        pushstring(L, "hello " + tostring(L, 1).value_or("?"));
        pushinteger(L, gettop(L));
        return 2;
    }));
    registerFunction(L, "second", bound.add([](lua_State* L) {
        pushstring(L, "second");
        return 1;
    }));
    registerFunction(L, "throwing", bound.add([](lua_State*) -> int { throw Myr::UserError("bad"); }));
    registerFunction(L, "luaError", bound.add([](lua_State* L) -> int { return luaL_error(L, "from lua %d", 7); }));
    // Each callable gets its own pointer, although all share one signature.
    EXPECT_NE(bound.held[0], bound.held[1]);

    EXPECT_EQ(run("local a, n = greet('you', 'x') return a .. '/' .. n"), "hello you/3");
    EXPECT_EQ(run("return second()"), "second");
    EXPECT_EQ(run("local ok, e = pcall(throwing) return tostring(ok) .. ':' .. e"), "false:user error (bad)");
    EXPECT_EQ(console.lines, std::vector<std::string>{"host function failure: user error (bad)"});
    EXPECT_EQ(run("luaError()"), "error: [string \"luaError()\"]:1: from lua 7");
    EXPECT_EQ(console.lines.size(), 1u);  // Lua's own errors pass without a line
    // Inside the coroutine the callable must receive the coroutine's own state. Results pushed on
    // the main state would not reach the script.
    EXPECT_EQ(run("return coroutine.wrap(function() return greet('co') end)()"), "hello co");
    EXPECT_EQ(run("return greet('again')"), "hello again");

    // A typed operation as a pointer: parameters from index 1, failures and
    // argument errors raised as Lua errors (a negative count would be a yield).
    registerFunction(L, "join", bound.hold(newTypedCFunction<LuaSignature<std::string(std::string, std::string)>>(
                                    [](std::string a, std::string b) -> std::string {
                                        // The exception becomes an ordinary Lua error that pcall
                                        // can catch.
                                        if (a.empty()) throw Myr::UserError("empty");
                                        return a + b;
                                    })));
    EXPECT_EQ(run("return join('a', 'b', {})"), "ab");
    EXPECT_EQ(run("join('a')"), "error: bad argument #2 to '?' (string expected, got no value)");
    EXPECT_EQ(run("local ok, e = pcall(join, '', 'b') return tostring(ok) .. ':' .. e"), "false:user error (empty)");
    // pcall returned false and the message, so the table has two entries and the script went on to
    // build its text.
    EXPECT_EQ(run("local r = {pcall(join, 'x')} return #r .. ':' .. tostring(r[1]) .. ':' .. 'after'"),
              "2:false:after");
}

// A host function that fails while a request is served, called as a host
// function object and as a bound function: the script gets the failure's
// text as raised, and the console line of the failure shows the request's
// passwords (of its query and of its form) masked.
TEST_F(LuaTest, AHostFunctionFailureLineMasksTheServedRequestsPasswords) {
    ConsoleLines console;
    BoundFunctions bound;
    // The form's value stands here under the name b, so it can only be recognised by the value and
    // not by a field called password.
    const auto failing = [](lua_State*) -> int { throw Myr::UserError("no page for password=QSECRET&b=FSECRET"); };
    pushHostFunction(L, failing);
    setglobal(L, "objectFailing");
    registerFunction(L, "boundFailing", bound.add(failing));
    const Myr::Uri uri = *Myr::Uri::parseReference("/main.php?password=QSECRET");
    const std::optional<Myr::FormPairs> form = Myr::FormPairs{{"password", "FSECRET"}};
    // Stays in force until the test ends and so covers both calls below.
    const Myr::RequestSecretsScope scope(uri, form);
    for (const char* name : {"objectFailing", "boundFailing"}) {
        SCOPED_TRACE(name);
        // Cleared for each name, so each way of calling has to write exactly one line of its own.
        console.lines.clear();
        EXPECT_EQ(run(std::string("local ok, e = pcall(") + name + ") return e"),
                  "user error (no page for password=QSECRET&b=FSECRET)");
        EXPECT_EQ(console.lines,
                  std::vector<std::string>{"host function failure: user error (no page for password=********&b=********)"});
    }
}

TEST(LuaBoundFunctions, PoolRunsOutRefusesStrangersAndReusesFreedSlots) {
    LuaState state;
    BoundFunctions bound;
    // Takes every slot of the pool. This works only if no earlier test has kept one, which is why
    // bound pointers go through BoundFunctions.
    for (std::size_t i = 0; i < cFunctionSlots; ++i)
        bound.add([i](lua_State* L) {
            pushinteger(L, static_cast<lua_Integer>(i));
            return 1;
        });
    EXPECT_EQ(failureOf([] { newCFunction([](lua_State*) { return 0; }); }),
              "newCFunction: all 256 C function slots are in use");
    EXPECT_EQ(failureOf([] { freeCFunction(plainFunction); }),
              "freeCFunction: the function was not made by newCFunction");
    // The trampoline belongs to the binding itself, yet it is no pool slot and is refused like a
    // stranger.
    EXPECT_EQ(failureOf([] { freeCFunction(hostCallTrampoline); }),
              "freeCFunction: the function was not made by newCFunction");

    // Every slot runs its own callable.
    for (std::size_t i = 0; i < cFunctionSlots; ++i) {
        pushcfunction(state, bound.held[i]);
        // The index captured by each callable must come back through its own pointer. Slots that
        // shared a callable would give the same number twice.
        ASSERT_EQ(call(state, 0, 1), 0);
        ASSERT_EQ(tointeger(state, -1), static_cast<lua_Integer>(i));
        settop(state, 0);
    }

    lua_CFunction freed = bound.held[5];
    bound.release(freed);
    // The pointer has left held but is still known as a slot, so the message differs from the one
    // for a stranger.
    EXPECT_EQ(failureOf([&] { freeCFunction(freed); }), "freeCFunction: the function was already released");
    // The pointer itself stays callable after the release, so a script that kept it gets a Lua
    // error and no stray callable is run.
    pushcfunction(state, freed);
    EXPECT_NE(call(state, 0, 1), 0);
    EXPECT_EQ(tostring(state, -1), "a released C function was called");
    settop(state, 0);

    // The freed slot serves the next callable.
    lua_CFunction again = bound.add([](lua_State* L) {
        pushstring(L, "new");
        return 1;
    });
    // Every other slot is taken, so the new callable can only get the one just freed, and with it
    // the same pointer. An old copy of that pointer would now run the new callable.
    EXPECT_EQ(again, freed);
    pushcfunction(state, again);
    ASSERT_EQ(call(state, 0, 1), 0);
    EXPECT_EQ(tostring(state, -1), "new");
}

TEST(LuaBoundFunctions, ReleaseDuringItsOwnCallFreesTheCallableAfterwards) {
    LuaState state;
    auto token = std::make_shared<int>(0);
    // Watches the captured token without owning it, and so shows when the callable is destroyed.
    std::weak_ptr<int> watch = token;
    lua_CFunction self = nullptr;
    // self is captured by reference because the pointer exists only once newCFunction has
    // returned. The token is moved in, which leaves the callable as its only owner.
    self = newCFunction([token = std::move(token), &self, &watch](lua_State* L) {
        freeCFunction(self);
        EXPECT_FALSE(watch.expired());  // this call still holds the callable
        // Reads the capture after the slot was freed, giving 0 + 42.
        pushinteger(L, *token + 42);
        return 1;
    });
    pushcfunction(state, self);
    ASSERT_EQ(call(state, 0, 1), 0);
    EXPECT_EQ(tointeger(state, -1), 42);
    // The last hold on the callable ended with the call, so the token is gone as soon as the call
    // returns.
    EXPECT_TRUE(watch.expired());
}

TEST(LuaBoundFunctions, ThreadsMakeCallAndReleaseWithoutSharingSlots) {
    std::vector<std::thread> threads;
    // Atomic because all threads add to it; the total is read only after every thread has been
    // joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            // Each thread has a state of its own, since one Lua state must not be used by two
            // threads at once. Only the pool is shared.
            LuaState state;
            for (int i = 0; i < 500; ++i) {
                // i stays below 500, so the numbers of different threads never meet: thread 3 at
                // step 7 uses 3007.
                const lua_Integer mine = t * 1000 + i;
                lua_CFunction f = newCFunction([mine](lua_State* L) {
                    pushinteger(L, mine);
                    return 1;
                });
                pushcfunction(state, f);
                // A wrong number would mean that the slot ran another thread's callable.
                if (call(state, 0, 1) != 0 || tointeger(state, -1) != mine) ++wrong;
                settop(state, 0);
                // Freed in every round, so at most eight slots are in use at a time and the pool
                // cannot run out.
                freeCFunction(f);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LuaTest, GlobalPathsResolveOrFailSafely) {
    ASSERT_EQ(run("a = {b = {c = 7}, n = 1} x = 'top' return 1"), "1");
    // Empty parts between dots are skipped, so "a..b.c." resolves like "a.b.c". A missing last
    // name gives nil, but a missing or plain value in the middle cannot be indexed and fails. A
    // path without any name, such as "" or "...", fails as well.
    struct Case {
        const char* path;
        std::optional<std::string> value;  // absent: the resolution fails
    } cases[] = {
        {"x", "top"},
        {"a.b.c", "7"},
        {"a..b.c.", "7"},
        {".a.b.c", "7"},
        {"a.missing", "nil"},
        {"a.missing.c", std::nullopt},
        {"nothere.b", std::nullopt},
        {"a.n.c", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value) {
            getGlobalPath(L, c.path);
            // Only the final value is left; the tables passed on the way are off the stack.
            EXPECT_EQ(gettop(L), 1) << c.path;
            EXPECT_EQ(describe(-1), *c.value) << c.path;
            settop(L, 0);
        } else {
            EXPECT_THROW(getGlobalPath(L, c.path), Myr::UserError) << c.path;
            // A failure must leave nothing behind, not even the tables reached before it.
            EXPECT_EQ(gettop(L), 0) << c.path;
        }
    }
    // The loop above has already shown that this path throws, so this block only looks at the
    // message, which gives the whole path and Lua's reason.
    try {
        getGlobalPath(L, "nothere.b");
    } catch (const Myr::UserError& e) {
        EXPECT_STREQ(e.what(), "user error (cannot resolve nothere.b: attempt to index a nil value)");
    }
    // A failing metamethod of the globals table is caught as well.
    ASSERT_EQ(run("setmetatable(_G, {__index = function() error('guarded', 0) end}) return 1"), "1");
    // zz is not set, so the read runs the __index that raises, and the error arrives as a host
    // exception.
    EXPECT_THROW(getGlobalPath(L, "zz.y"), Myr::UserError);
    EXPECT_EQ(gettop(L), 0);
}

TEST_F(LuaTest, CallsPassArgumentsAndReadTheFirstResult) {
    // The helpers cover the ways a call can end: one result, none, two, an error that is a table
    // and an error that is a number.
    ASSERT_EQ(run("function f(a, b, c) seen = a .. b .. tostring(c) end "
                  "function seven() return 7 end function none() end function two() return 'x', 'y' end "
                  "function tbl() error({}) end function num() error(42, 0) end "
                  "t = {g = function(s) return s .. '!' end} return 1"),
              "1");
    // A string, an integer and a boolean are each pushed as their own Lua kind, which the
    // concatenation shows as "x5true".
    callLuaProcedure(L, "f", std::string("x"), 5, true);
    EXPECT_EQ(run("return seen"), "x5true");
    // The result 7 is a number, read as text because std::string was asked for.
    EXPECT_EQ(callLuaFunction<std::string>(L, "seven"), "7");
    EXPECT_EQ(callLuaFunction<std::string>(L, "t.g", std::string("hi")), "hi!");
    EXPECT_EQ(callLuaFunction<std::string>(L, "two"), "x");
    EXPECT_EQ(gettop(L), 0);

    // An error that has a text is taken off the stack and put into the exception, also when it is
    // a number such as 42. A table has no text, so it stays on the stack for the caller to look at
    // and remove. A function without results is reported as giving nil.
    struct Failing {
        std::function<void()> call;
        const char* text;
        int extra;  // values left on the stack
    } cases[] = {
        {[&] { callLuaFunction<double>(L, "none"); }, "user error (Incorrect result type (number expected, got nil))", 0},
        {[&] { callLuaProcedure(L, "missing"); }, "user error (attempt to call a nil value)", 0},
        {[&] { callLuaProcedure(L, "num"); }, "user error (42)", 0},
        {[&] { callLuaFunction<int>(L, "tbl"); }, "user error (callLuaFunction: the Lua error value is not a text)", 1},
        {[&] { callLuaProcedure(L, "tbl"); }, "user error (callLuaProcedure: the Lua error value is not a text)", 1},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached only if the call did not throw; without it a missing failure would pass
            // unnoticed.
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const Myr::UserError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(gettop(L), c.extra) << c.text;
        if (c.extra) {
            EXPECT_TRUE(istable(L, -1));
        }
        settop(L, 0);
    }
}

// ---------------------------------------------------------------------------
// Chunk loading and dumping

TEST_F(LuaTest, LoadDumpRoundTrip) {
    // Empty text: a function that does nothing.
    EXPECT_EQ(load(L, "", "empty"), 0);
    // The function returns nothing, so with MULTRET nothing is left on the stack.
    EXPECT_EQ(pcall(L, 0, MULTRET, 0), 0);
    EXPECT_EQ(gettop(L), 0);

    // Lua asks the reader again after the text; handing it out twice would
    // read "return 40 + 2return 40 + 2".
    ASSERT_EQ(load(L, "return 40 + 2", "sum"), 0);
    ASSERT_EQ(pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(tostring(L, -1), "42");
    settop(L, 0);

    // A zero byte stays part of the chunk.
    ASSERT_EQ(load(L, std::string("return #'a\0b'", 13), "nul"), 0);
    ASSERT_EQ(pcall(L, 0, 1, 0), 0);
    // Three bytes stand between the quotes, the zero byte included, so the chunk was read by its
    // length.
    EXPECT_EQ(tostring(L, -1), "3");
    settop(L, 0);

    ASSERT_EQ(load(L, "local x = ... return (x or 1) * 3", "triple"), 0);
    std::string binary = dump(L);
    EXPECT_EQ(gettop(L), 1);  // the function stays
    // Compiled chunks contain zero bytes, so both the dump and the later load have to work with
    // the length.
    EXPECT_NE(binary.find('\0'), std::string::npos);
    settop(L, 0);
    ASSERT_EQ(load(L, binary, "=binary"), 0);
    // With the argument 5 the result is 15. Without it the function would use 1 and give 3, so the
    // argument is seen to reach the reloaded code.
    pushinteger(L, 5);
    ASSERT_EQ(pcall(L, 1, 1, 0), 0);
    EXPECT_EQ(tostring(L, -1), "15");
    settop(L, 0);

    pushcfunction(L, [](lua_State*) { return 0; });
    // A C function has no Lua code to write out, so its dump is empty and raises no failure.
    EXPECT_EQ(dump(L), "");
    settop(L, 0);

    EXPECT_EQ(load(L, "return +", "mychunk"), LUA_ERRSYNTAX);
    // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
    // rest of Lua's message open.
    EXPECT_EQ(tostring(L, -1).value_or("").rfind("[string \"mychunk\"]:1:", 0), 0u) << *tostring(L, -1);
    settop(L, 0);
}

TEST_F(LuaTest, LoadfileReadsTextFiles) {
    // The process number keeps test runs that go on at the same time from writing to the same
    // file.
    auto path = std::filesystem::temp_directory_path() / ("luamodded-" + std::to_string(::getpid()) + ".lua");
    {
        // Binary mode writes \r\n as it stands on every platform. The block ends before the load,
        // which closes the file and flushes its text.
        std::ofstream out(path, std::ios::binary);
        out << "local a = 'x'\r\nreturn a .. 'y'\r\n";
    }
    ASSERT_EQ(loadfile(L, path.string()), 0);
    ASSERT_EQ(pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(tostring(L, -1), "xy");
    settop(L, 0);
    {
        // Opening the file again for writing empties it, so only the faulty chunk is in it.
        std::ofstream out(path, std::ios::binary);
        out << "return +";
    }
    EXPECT_EQ(loadfile(L, path.string()), LUA_ERRSYNTAX);
    // The path is used as the chunk name without a leading @, so Lua shows it in the [string
    // "..."] form and not as a file name.
    EXPECT_EQ(tostring(L, -1).value_or("").rfind("[string \"" + path.string() + "\"]", 0), 0u);
    settop(L, 0);
    std::filesystem::remove(path);

    // A file that cannot be read is a host exception, whereas a syntax error is a status with its
    // message on the stack.
    EXPECT_THROW(loadfile(L, path.string()), Myr::IoError);
    EXPECT_EQ(gettop(L), 0);
}
