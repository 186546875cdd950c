#include "LuaScriptFunctions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "LuaRunner.hpp"
#include "support/TestKit.hpp"

using namespace Lua;

namespace {

// Runs the Lua code as the printer script and gives what it returned, or
// "fail:" and the failure message.
std::string printer(const FakeHandle& fake, const std::string& code) {
    writeFileBytes("scripts/printer.lua", code);
    const Myr::Uri page = *Myr::Uri::parseReference("/main.php");
    HookResult r = runPrinterScript(fake.ref(), page, page, "PAGE", {});
    if (auto* f = std::get_if<ScriptFailure>(&r)) return "fail:" + f->message;
    return std::get<std::string>(r);
}

// The Lua expression evaluated under pcall: "ok:" and its text, or "err:" and the message.
std::string pcallText(const FakeHandle& fake, const std::string& call) {
    return printer(fake, "local ok, r = pcall(function() return " + call +
                             " end) return (ok and 'ok:' or 'err:') .. tostring(r)");
}

std::vector<std::string> luaLog(const FakeHandle& fake) {
    fake.drainLog();
    std::vector<std::string> lines;
    if (!fileExists("lua-log.txt")) return lines;
    std::string line;
    for (char c : readFileBytes("lua-log.txt")) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Drop the "[   0.0ms] " time prefix.
            lines.push_back(line.substr(line.find("] ") + 2));
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

int count(const std::vector<std::string>& lines, const std::string& line) {
    return int(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(MakeHref, Cases) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {
        {"make_href()", "err:user error (Not enough parameters to make_href)"},
        {"make_href(nil)", "err:user error (Wrong parameters to make_href)"},
        {"make_href({})", "err:user error (Wrong parameters to make_href)"},
        {"make_href('/inventory.php')", "ok:/inventory.php"},
        {"make_href('/inventory.php', nil)", "ok:/inventory.php"},
        {"make_href('/inventory.php', {})", "ok:/inventory.php?"},
        {"make_href('/x.php', {{key='which', value='1'}, {key='a b', value='c&d'}})", "ok:/x.php?which=1&a+b=c%26d"},
        {"make_href('/x.php', {{key='v', value='[1]'}, {key='w', value='a/b:c'}, {key='p', value='50%'}})",
         "ok:/x.php?v=%5B1%5D&w=a/b:c&p=50%25"},
        {"make_href('/x.php', {{key='h', value='a#b'}})", "ok:/x.php?h=a%23b"},
        {"make_href('fight.php')", "err:user error (make_href error: unknown url fight.php)"},
        {"make_href('/fight.php?x=1')", "err:user error (make_href error: unknown url /fight.php?x=1)"},
        {"make_href('/fight.php?')", "err:user error (make_href error: unknown url /fight.php?)"},
        {"make_href('a b')", "err:user error (make_href error: unknown url \"a b\")"},
        {"make_href(5)", "err:user error (make_href error: unknown url 5)"},
        {"make_href('/x.php#top')", "ok:/x.php#top"},
        {"make_href('/x.php#top', {{key='a', value='1'}})", "ok:/x.php?a=1"},
        {"make_href('http://h.test:81/p.php')", "ok:http://h.test:81/p.php"},
        {"make_href('http://u:pw@h.test/p.php')", "ok:http://u:...@h.test/p.php"},
        {"make_href('http://h.test/p.php', {{key='a', value='1'}})", "ok:/p.php?a=1"},
        {"make_href('/x.php', {which=1})", "ok:/x.php?"},
        {"make_href('/x.php', 5)", "err:user error (make_href parameter 2 is not a table)"},
        {"make_href('bad url', 5)", "err:user error (make_href parameter 2 is not a table)"},
        {"make_href('/x.php', {5})", "err:user error (Wrong types for params table)"},
        {"make_href('/x.php', {{key='a'}})", "err:user error (key or value missing from param table)"},
    };
    int successes = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(pcallText(fake, c.call), c.expected) << c.call;
        if (std::string(c.expected).rfind("ok:", 0) == 0) ++successes;
    }
    EXPECT_EQ(count(luaLog(fake), "runluafunction make_href"), successes);
}

TEST(DataTableFunctions, ReadTheCacheFiles) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    writeFileBytes("cache/data/semirares", "[\"All The Rave\",\"A \\\"quoted\\\" one\",\"caf\\233\"]");
    EXPECT_EQ(printer(fake, "return table.concat(get_semirare_encounters(), '|')"),
              "All The Rave|A \"quoted\" one|caf\xe9");
    writeFileBytes("cache/data/semirares", "[]");
    EXPECT_EQ(printer(fake, "return #get_semirare_encounters()"), "0");

    writeFileBytes("cache/data/choice-spoilers",
                   "[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"x\\\",\\\"y\\\"]\")],"
                   "[(\"choice number\",\"7\"),(\"spoilers\",\"[]\")],"
                   "[(\"choice number\",\"7\"),(\"spoilers\",\"[\\\"z\\\"]\")]]");
    EXPECT_EQ(printer(fake, "local t = get_fallback_choicespoilers() "
                            "return t[5][1] .. t[5][2] .. #t[5] .. t[7][1] .. tostring(t[6])"),
              "xy2znil");
    writeFileBytes("cache/data/choice-spoilers", "[[(\"choice number\",\"7\"),(\"spoilers\",\"[]\")]]");
    EXPECT_EQ(printer(fake, "local t = get_fallback_choicespoilers() return type(t[7]) .. #t[7]"), "table0");

    writeFileBytes("cache/data/pulverize-groups", "[(\"Worthless\",[3,-4]),(\"Empty\",[])]");
    EXPECT_EQ(printer(fake, "local t = get_pulverize_groups() return #t .. t[1].label .. tostring(t[1].items[3]) .."
                            " tostring(t[1].items[-4]) .. tostring(t[1].items[1]) .. t[2].label .. tostring(next(t[2].items))"),
              "2Worthlesstruetruenil" "Emptynil");

    // Two lua-log lines for each completed call: the timed one, then the wrapper's.
    const auto log = luaLog(fake);
    for (const char* name : {"get_semirare_encounters", "get_fallback_choicespoilers", "get_pulverize_groups"}) {
        const auto at = std::find(log.begin(), log.end(), name);
        ASSERT_NE(at, log.end()) << name;
        ASSERT_NE(at + 1, log.end());
        EXPECT_EQ(*(at + 1), std::string("runluafunction ") + name);
    }
}

TEST(DataTableFunctions, UnreadableFilesFail) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    struct Case {
        const char* file;
        const char* content;  // nullptr: the file is missing
        const char* call;
    } cases[] = {
        {"cache/data/semirares", nullptr, "get_semirare_encounters()"},
        {"cache/data/semirares", "[]\n", "get_semirare_encounters()"},
        {"cache/data/semirares", "[] ", "get_semirare_encounters()"},
        {"cache/data/semirares", "[][]", "get_semirare_encounters()"},
        {"cache/data/semirares", "[1]", "get_semirare_encounters()"},
        {"cache/data/choice-spoilers", "[[(\"choice number\",\"5\")]]", "get_fallback_choicespoilers()"},
        {"cache/data/choice-spoilers", "[[(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]]",
         "get_fallback_choicespoilers()"},
        {"cache/data/choice-spoilers", "[[(\"choice number\",\"5\"),(\"spoilers\",\"nope\")]]",
         "get_fallback_choicespoilers()"},
        {"cache/data/pulverize-groups", "[(\"a\",[99999999999])]", "get_pulverize_groups()"},
        {"cache/data/pulverize-groups", nullptr, "get_pulverize_groups()"},
    };
    for (const auto& c : cases) {
        std::remove(c.file);
        if (c.content) writeFileBytes(c.file, c.content);
        EXPECT_EQ(pcallText(fake, c.call).rfind("err:", 0), 0u) << c.file << " " << (c.content ? c.content : "-");
    }
    const auto log = luaLog(fake);
    for (const auto& line : log) EXPECT_EQ(line.rfind("run_lua_code:", 0), 0u) << line;
}

TEST(DataTableFunctions, ItemLookups) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    // Without the item file, arguments that are no id or name give no value and read nothing.
    for (const char* call : {"get_item_data_by_id('abc')", "get_item_data_by_id(nil)", "get_item_data_by_id()",
                             "get_item_data_by_name(nil)", "get_item_data_by_name({})"})
        EXPECT_EQ(pcallText(fake, call), "ok:nil") << call;
    EXPECT_EQ(pcallText(fake, "get_item_data_by_id(5)").rfind("err:", 0), 0u);

    writeFileBytes("cache/data/items",
                   "[[(\"name\",\"spoon\"),(\"id\",\"5\")],[(\"name\",\"fork\"),(\"id\",\"6\"),(\"fullness\",\"2\"),"
                   "(\"fullness\",\"3\")],[(\"name\",\"12\"),(\"id\",\"12\")]]");
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {
        {"get_item_data_by_id(5).name", "ok:spoon"},
        {"get_item_data_by_id('5').name", "ok:spoon"},
        {"get_item_data_by_id(5.2).name", "ok:spoon"},
        {"type(get_item_data_by_id(5).id)", "ok:string"},
        {"get_item_data_by_id(6).fullness", "ok:3"},
        {"get_item_data_by_name('fork').id", "ok:6"},
        {"get_item_data_by_name(12).id", "ok:12"},
        {"get_item_data_by_name('Spoon')", "ok:nil"},
        {"select('#', get_item_data_by_id(99))", "ok:0"},
        {"select('#', get_item_data_by_name('knife'))", "ok:0"},
        {"select('#', get_item_data_by_id(1e300))", "ok:0"},
    };
    for (const auto& c : cases) EXPECT_EQ(pcallText(fake, c.call), c.expected) << c.call;
    const auto log = luaLog(fake);
    const auto at = std::find(log.begin(), log.end(), "get_item_data_by_name");
    ASSERT_NE(at, log.end());
    EXPECT_EQ(*(at + 1), "runluafunction get_item_data_by_name");
}

TEST(StatusFunctions, StatusAndInventory) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    fake.setStatus(
        "{\"status\":{\"a\":1.5,\"b\":7,\"c\":\"12\",\"d\":null,\"e\":[1,[2,3],{\"f\":\"g\"}],\"h\":{\"i\":true},"
        "\"r\":1,\"r\":2},\"inventory\":{\"1234\":\"5\",\"77\":2}}");
    EXPECT_EQ(printer(fake, "local s = get_status_info() return table.concat({s.a, s.b, type(s.b), type(s.c), s.c,"
                            " tostring(s.d), s.e[1], s.e[2][2], s.e[3].f, tostring(s.h.i), s.r}, '|')"),
              "1.5|7|number|string|12|nil|1|3|g|true|2");
    EXPECT_EQ(printer(fake, "local t = get_inventory_counts() return t[1234] .. '|' .. t[77] .. '|' .. type(t[1234])"),
              "5|2|number");
    const auto log = luaLog(fake);
    for (const char* name : {"get_status_info", "get_inventory_counts"}) {
        const auto at = std::find(log.begin(), log.end(), name);
        ASSERT_NE(at, log.end()) << name;
        EXPECT_EQ(*(at + 1), std::string("runluafunction ") + name);
    }

    fake.setStatus("{\"status\":[],\"inventory\":{}}");
    EXPECT_EQ(printer(fake, "return next(get_inventory_counts()) == nil and 'empty' or 'not'"), "empty");
    fake.setStatus("{\"status\":{},\"inventory\":{\"12\":\"x\"}}");
    const std::string bad = pcallText(fake, "get_inventory_counts()");
    EXPECT_EQ(bad.rfind("err:read_e error: for type ", 0), 0u) << bad;
    EXPECT_NE(bad.find("\"x\""), std::string::npos) << bad;
    fake.setStatus("{\"inventory\":{}}");
    EXPECT_EQ(pcallText(fake, "get_status_info()").rfind("err:", 0), 0u);
    fake.setStatus("not json");
    EXPECT_EQ(pcallText(fake, "get_status_info()").rfind("err:", 0), 0u);
}
