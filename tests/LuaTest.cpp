#include "Lua.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Myr/PrintedValue.hpp"
#include "support/TestKit.hpp"

using namespace Lua;

// ---- printed pair lists as Lua source ----------------------------------------------

TEST(LuaBridge, ParseTableString) {
    ConsoleCapture console;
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
    console.clear();
    parse_table_string("[]\n");
    EXPECT_EQ(console.out(), std::vector<std::string>{"parse_table_string error: \"[]\\n\""});
}

// ---- item tables ---------------------------------------------------------------------

namespace {

const char* const items =
    "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],[(\"name\",\"pie\"),(\"id\",\"2\"),"
    "(\"fullness\",\"3\")],[(\"name\",\"pie\"),(\"id\",\"3\")],[(\"name\",\"cake\"),(\"id\",\"2\"),(\"id\",\"9\")]]";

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
    EXPECT_EQ(fieldOf(tables->byName("pie"), "id"), "3");
    EXPECT_EQ(fieldOf(tables->byName("Pie"), "id"), "<none>");
    writeFileBytes("cache/data/items", "[]");
    EXPECT_EQ(loadItemTables(h.ref()), tables);  // the session keeps what it read
    FakeHandle other;
    EXPECT_EQ(fieldOf(loadItemTables(other.ref())->byName("pie"), "id"), "<none>");
}

TEST(LuaBridge, ItemTableFailuresStayForTheSession) {
    TempWorkdir dir;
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
        for (int round = 0; round < 2; ++round) {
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
    std::string text = "[";
    for (int i = 1; i <= 2000; ++i) {
        if (i > 1) text += ",";
        text += "[(\"name\",\"item " + std::to_string(i) + "\"),(\"id\",\"" + std::to_string(i) + "\")]";
    }
    writeFileBytes("cache/data/items", text + "]");
    FakeHandle h;
    const Myr::RefType mainRef = h.ref();
    const Myr::RefType chatRef = h.ref();
    std::atomic<int> found{0};
    std::atomic<bool> go{false};
    auto worker = [&](const Myr::RefType& ref, bool byId) {
        while (!go) std::this_thread::yield();
        for (int i = 1; i <= 200; ++i) {
            auto tables = loadItemTables(ref);
            auto record = byId ? tables->byId(i) : tables->byName("item " + std::to_string(i));
            if (record) ++found;
        }
    };
    std::thread a(worker, mainRef, true), b(worker, chatRef, false), c(worker, chatRef, true);
    go = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(found, 600);
}

