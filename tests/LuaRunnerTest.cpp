#include "LuaRunner.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/TestKit.hpp"

using namespace Lua;

namespace {

const Myr::Uri kRequest = *Myr::Uri::parseReference("http://www.myr.test/inv.php?which=2");
const Myr::Uri kPage = *Myr::Uri::parseReference("/main.php");

enum class Hook { Intercept, Automate, Chat, Printer, Process };

const char* scriptFile(Hook h) {
    switch (h) {
        case Hook::Intercept: return "scripts/intercept.lua";
        case Hook::Automate: return "scripts/automate.lua";
        case Hook::Chat: return "scripts/chat.lua";
        case Hook::Printer: return "scripts/printer.lua";
        case Hook::Process: return "scripts/process-page.lua";
    }
    return "";
}

// What a hook gave: "ok:" + its text (the intercept hook: text, "@", address)
// or "fail:" + message, with the traceback kept apart.
struct Outcome {
    std::string shown;
    std::string traceback;
};

Outcome runHook(const Myr::RefType& ref, Hook h, const std::string& script, const std::string& pageText = "PAGE",
                const Myr::FormPairs& params = {}) {
    writeFileBytes(scriptFile(h), script);
    if (h == Hook::Intercept) {
        InterceptResult r = runInterceptScript(ref, kRequest, params, "GET");
        if (auto* f = std::get_if<ScriptFailure>(&r)) return {"fail:" + f->message, f->traceback};
        const auto& p = std::get<InterceptPage>(r);
        return {"ok:" + p.pageText + "@" + p.pageUri.toString(), ""};
    }
    HookResult r;
    switch (h) {
        case Hook::Automate: r = runAutomateScript(ref, kRequest, kPage, pageText, params); break;
        case Hook::Chat: r = runChatScript(ref, kRequest, kPage, pageText, params); break;
        case Hook::Printer: r = runPrinterScript(ref, kRequest, kPage, pageText, params); break;
        default: r = runProcessPageScript(ref, kRequest, kPage, pageText, params); break;
    }
    if (auto* f = std::get_if<ScriptFailure>(&r)) return {"fail:" + f->message, f->traceback};
    return {"ok:" + std::get<std::string>(r), ""};
}

std::vector<std::string> logLines(const FakeHandle& fake) {
    fake.drainLog();
    std::vector<std::string> lines;
    if (!fileExists("lua-log.txt")) return lines;
    std::string text = readFileBytes("lua-log.txt"), line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

}  // namespace

TEST(HookScripts, ReturnValueContracts) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    struct Case {
        Hook hook;
        const char* script;
        const char* expected;
    } cases[] = {
        {Hook::Printer, "return text", "ok:PAGE"},
        {Hook::Printer, "return", "fail:Lua call error, return values = []"},
        {Hook::Printer, "return 42", "ok:42"},
        {Hook::Printer, "return text, text", "fail:Lua call error, return values = [Just \"PAGE\",Just \"PAGE\"]"},
        {Hook::Process, "return nil", "fail:Lua call error, return values = [Nothing]"},
        {Hook::Process, "return text .. '!'", "ok:PAGE!"},
        {Hook::Automate, "return 'a', 'b'", "fail:Lua automate call error, return values = [Just \"a\",Just \"b\"]"},
        {Hook::Automate, "return 'x'", "ok:x"},
        {Hook::Chat, "return {}", "fail:Lua chat call error, return values = [Nothing]"},
        {Hook::Chat, "return 1.5", "ok:1.5"},
        {Hook::Intercept, "return 'page'", "fail:Lua intercept call error, return values = [Just \"page\"]"},
        {Hook::Intercept, "return 'page', '/main.php?x=1'", "ok:page@/main.php?x=1"},
        {Hook::Intercept, "return 'p', 5", "ok:p@5"},
        {Hook::Intercept, "return 'p', 'http://h.test/a'", "ok:p@http://h.test/a"},
        {Hook::Intercept, "return 'p', '/a', 'c'",
         "fail:Lua intercept call error, return values = [Just \"p\",Just \"/a\",Just \"c\"]"},
        {Hook::Intercept, "return 'p', nil", "fail:Lua intercept call error, return values = [Just \"p\",Nothing]"},
        // An address that is no URI reference is a call error at once.
        {Hook::Intercept, "return 'p', 'a b'", "fail:Lua intercept call error, return values = [Just \"p\",Just \"a b\"]"},
    };
    for (const auto& c : cases) {
        const Outcome o = runHook(fake.ref(), c.hook, c.script);
        EXPECT_EQ(o.shown, c.expected) << c.script;
        EXPECT_EQ(o.traceback, "") << c.script;
    }
}

TEST(HookScripts, PageTextsKeepTheirZeroBytes) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    const std::string page("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Each hook appends text after a zero byte of its own to a page holding zero bytes.
    for (Hook h : {Hook::Automate, Hook::Chat, Hook::Printer, Hook::Process})
        EXPECT_EQ(runHook(fake.ref(), h, "return text .. '\\0tail'", page).shown, "ok:" + page + std::string("\0tail", 5))
            << scriptFile(h);
    EXPECT_EQ(runHook(fake.ref(), Hook::Intercept, "return 'a\\0b', '/main.php'").shown,
              std::string("ok:a\0b@/main.php", 16));
    // An address with a zero byte is no address, not one cut short.
    EXPECT_EQ(runHook(fake.ref(), Hook::Intercept, "return 'p', '/main.php\\0x'").shown,
              "fail:Lua intercept call error, return values = [Just \"p\",Just \"/main.php\\NULx\"]");
}

TEST(HookScripts, GlobalsOfEachHook) {
    TempWorkdir dir;
    FakeHandle fake;
    const std::string show =
        "local g = {} for _, n in ipairs({'path','query','params','requestpath','requestquery','request_type','text'})"
        " do g[#g+1] = n .. '=' .. tostring(_G[n]) end return table.concat(g, '|')";
    EXPECT_EQ(runHook(fake.ref(), Hook::Intercept, show + ", '/x'").shown,
              "ok:path=/inv.php|query=?which=2|params=[]|requestpath=nil|requestquery=nil|request_type=GET|text=nil@/x");
    for (Hook h : {Hook::Automate, Hook::Chat, Hook::Printer, Hook::Process}) {
        EXPECT_EQ(runHook(fake.ref(), h, show, "<p>\nx", {{"a", "b c"}, {"pwd", "\"q\""}}).shown,
                  "ok:path=/main.php|query=|params=[(\"a\",\"b c\"),(\"pwd\",\"\\\"q\\\"\")]|requestpath=/inv.php|"
                  "requestquery=?which=2|request_type=nil|text=<p>\nx")
            << scriptFile(h);
    }
    // A global named like a host function replaces it; a global of one run is gone in the next.
    EXPECT_EQ(runHook(fake.ref(), Hook::Printer, "leftover = 1 return type(text)").shown, "ok:string");
    EXPECT_EQ(runHook(fake.ref(), Hook::Printer, "return tostring(leftover)").shown, "ok:nil");
}

TEST(HookScripts, RunLogLine) {
    TempWorkdir dir;
    FakeHandle fake;
    runHook(fake.ref(), Hook::Printer, "return text", "PAGE");
    runHook(fake.ref(), Hook::Intercept, "return 'p', '/x'", "", {{"k", "v"}});
    const auto lines = logLines(fake);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ms] run_lua_code:scripts/printer.lua [Just \"/main.php\", param length 2, text length 4]"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ms] run_lua_code:scripts/intercept.lua [Just \"/inv.php\", param length 11, no text]"),
              std::string::npos)
        << lines[1];
}

TEST(HookScripts, LoadAndRunFailures) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;

    Outcome o = runHook(fake.ref(), Hook::Printer, "return (");
    EXPECT_EQ(o.shown.rfind("fail:error 3 loading code (scripts/printer.lua):\n", 0), 0u) << o.shown;
    EXPECT_EQ(o.traceback, "");
    auto lines = console.out();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "luaload error!");
    EXPECT_EQ(lines[1], "luaload error, top = 2");
    EXPECT_EQ("fail:error 3 loading code (scripts/printer.lua):\n" + lines[2].substr(strlen("luaload error: ")),
              o.shown);

    console.clear();
    o = runHook(fake.ref(), Hook::Automate, "local function f() error('boom') end\nf()");
    EXPECT_EQ(o.shown.rfind("fail:error running code (scripts/automate.lua):\n", 0), 0u) << o.shown;
    EXPECT_NE(o.shown.find("boom"), std::string::npos);
    EXPECT_EQ(o.traceback.rfind("\nstack traceback:", 0), 0u) << o.traceback;
    lines = console.out();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "lua error!");
    EXPECT_EQ(lines[1], "lua error, top = 2");
    EXPECT_EQ(lines[3], "traceback: " + o.traceback);

    // A host function's failure that the script does not catch ends the run.
    o = runHook(fake.ref(), Hook::Printer, "return make_href()");
    EXPECT_NE(o.shown.find("user error (Not enough parameters to make_href)"), std::string::npos) << o.shown;
}

TEST(HookScripts, MissingScriptFileIsRaised) {
    TempWorkdir dir;
    FakeHandle fake;
    EXPECT_ANY_THROW(runPrinterScript(fake.ref(), kRequest, kPage, "x", {}));
    EXPECT_ANY_THROW(runInterceptScript(fake.ref(), kRequest, {}, "GET"));
    // The log line is written before the file is read.
    EXPECT_EQ(logLines(fake).size(), 2u);
}

TEST(HookScripts, DefaultScriptsLeavePagesUnchanged) {
    TempWorkdir dir;
    FakeHandle fake;
    fake.setPage("/inv.php?which=2", "INVENTORY");
    fake.setPage("/inv.php", "POSTED");
    for (const char* name : {"automate.lua", "chat.lua", "printer.lua", "process-page.lua", "intercept.lua"})
        writeFileBytes(std::string("scripts/") + name,
                       readFileBytes(std::string(QUORVEX_SOURCE_DIR) + "/scripts/" + name));
    for (Hook h : {Hook::Automate, Hook::Chat, Hook::Printer, Hook::Process}) {
        HookResult r = h == Hook::Automate ? runAutomateScript(fake.ref(), kRequest, kPage, "T\n", {})
                       : h == Hook::Chat   ? runChatScript(fake.ref(), kRequest, kPage, "T\n", {})
                       : h == Hook::Printer ? runPrinterScript(fake.ref(), kRequest, kPage, "T\n", {})
                                            : runProcessPageScript(fake.ref(), kRequest, kPage, "T\n", {});
        EXPECT_EQ(std::get<std::string>(r), "T\n") << scriptFile(h);
    }
    InterceptResult r = runInterceptScript(fake.ref(), kRequest, {{"which", "2"}}, "GET");
    ASSERT_TRUE(std::holds_alternative<InterceptPage>(r)) << std::get<ScriptFailure>(r).message;
    EXPECT_EQ(std::get<InterceptPage>(r).pageText, "INVENTORY");
    ASSERT_EQ(fake.fetches().size(), 1u);
    EXPECT_EQ(fake.fetches()[0].uri.toString(), "/inv.php?which=2");
    EXPECT_FALSE(fake.fetches()[0].form);

    // A form post goes on as a post of the same parameters.
    r = runInterceptScript(fake.ref(), *Myr::Uri::parseReference("/inv.php"), {{"a", "1 2"}}, "POST");
    ASSERT_TRUE(std::holds_alternative<InterceptPage>(r)) << std::get<ScriptFailure>(r).message;
    ASSERT_EQ(fake.fetches().size(), 2u);
    EXPECT_EQ(fake.fetches()[1].uri.toString(), "/inv.php");
    EXPECT_EQ(fake.fetches()[1].form, (Myr::OptionalForm{{{"a", "1 2"}}}));
}

TEST(RunLuaCode, ValuesAndGlobals) {
    TempWorkdir dir;
    FakeHandle fake;
    writeFileBytes("scripts/x.lua", "return 'a', 5, nil, {}, type(make_href), select('#', path)");
    // A global named like a host function replaces it for the run.
    ScriptRunResult r =
        run_lua_code(ScriptKind::Printer, "scripts/x.lua", fake.ref(), {{"params", "[]"}, {"make_href", "shadow"}});
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(r));
    EXPECT_EQ(std::get<ScriptValues>(r),
              (ScriptValues{"a", "5", std::nullopt, std::nullopt, "string", "1"}));

    writeFileBytes("scripts/x.lua", "return");
    r = run_lua_code(ScriptKind::Whenever, "scripts/x.lua", fake.ref(), {{"params", "[]"}});
    EXPECT_EQ(std::get<ScriptValues>(r), ScriptValues{});
    const auto lines = logLines(fake);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("ms] run_lua_code:scripts/x.lua [Nothing, param length 2, no text]"), std::string::npos)
        << lines[1];
}

TEST(RunLuaCode, EveryRunStartsFromAStateNoScriptHasTouched) {
    TempWorkdir dir;
    FakeHandle fake;
    // Each run finds what the last one left nowhere: no global, no changed
    // library table, no loaded module entry, whatever the chunk cache keeps.
    writeFileBytes("scripts/x.lua",
                   "local seen = tostring(left) .. ' ' .. tostring(string.left) .. ' ' .. tostring(package.loaded.left)\n"
                   "left, string.left, package.loaded.left = 1, 2, 3\n"
                   "return seen, type(string.format), type(io.open), type(os.time), type(math.floor)");
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        const ScriptRunResult r = run_lua_code(ScriptKind::Whenever, "scripts/x.lua", fake.ref(), {{"params", "[]"}});
        ASSERT_TRUE(std::holds_alternative<ScriptValues>(r));
        EXPECT_EQ(std::get<ScriptValues>(r),
                  (ScriptValues{"nil nil nil", "function", "function", "function", "function"}));
    }
}

// ---- compiled chunks kept between runs ------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Writes the script and dates it `age` back, as a file edited that long ago.
void writeScript(const std::string& path, const std::string& text, std::chrono::seconds age) {
    writeFileBytes(path, text);
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

std::string printerRun(const Myr::RefType& ref) {
    HookResult r = runPrinterScript(ref, kRequest, kPage, "PAGE", {});
    if (auto* f = std::get_if<ScriptFailure>(&r)) return "fail:" + f->message;
    return std::get<std::string>(r);
}

}  // namespace

TEST(ScriptChunks, AnEditedScriptIsUsedOnTheNextPage) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    const std::string path = "scripts/printer.lua";
    using std::chrono::hours;
    using std::chrono::seconds;

    writeScript(path, "return 'one'", hours(1));
    EXPECT_EQ(printerRun(fake.ref()), "one");
    EXPECT_EQ(printerRun(fake.ref()), "one");
    // Same size and file, another modification time.
    writeScript(path, "return 'two'", hours(1) - seconds(1));
    EXPECT_EQ(printerRun(fake.ref()), "two");
    // Edits just now, in the same clock tick and of the same size, one after another.
    for (const char* word : {"six", "ten", "sum"}) {
        writeFileBytes(path, std::string("return '") + word + "'");
        EXPECT_EQ(printerRun(fake.ref()), word);
    }
    // A file that keeps its whole identity is not read again: what runs is the
    // chunk compiled before.
    writeScript(path, "return 'old'", hours(2));
    EXPECT_EQ(printerRun(fake.ref()), "old");
    const auto stamp = fs::last_write_time(path);
    writeFileBytes(path, "return 'new'");
    fs::last_write_time(path, stamp);
    EXPECT_EQ(printerRun(fake.ref()), "old");
    // A replaced file (another inode) is compiled again.
    writeFileBytes("scripts/next.lua", "return 'next!'");
    fs::last_write_time("scripts/next.lua", stamp);
    fs::rename("scripts/next.lua", path);
    EXPECT_EQ(printerRun(fake.ref()), "next!");
}

TEST(ScriptChunks, KeptChunksRunAsFreshCompilesDo) {
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    const std::string path = "scripts/printer.lua";
    const auto old = std::chrono::hours(1);

    // A failing compile fails every run the same way, and is not kept.
    writeScript(path, "return ((", old);
    const std::string first = printerRun(fake.ref());
    EXPECT_EQ(first.rfind("fail:error 3 loading code (scripts/printer.lua):\n[string \"return ((\"]:1:", 0), 0u)
        << first;
    EXPECT_EQ(printerRun(fake.ref()), first);
    EXPECT_EQ(console.out().size(), 6u);

    // Error positions name the chunk by its text, kept or not; globals of one
    // run are gone in the next.
    writeScript(path, "local before = tostring(seen) seen = 'set'\nerror(before)", old);
    const std::string expected =
        "fail:error running code (scripts/printer.lua):\n[string \"local before = tostring(seen) seen = 'set'...\"]:2: "
        "nil";
    EXPECT_EQ(printerRun(fake.ref()), expected);
    EXPECT_EQ(printerRun(fake.ref()), expected);

    // The main and chat workers run the same kept chunk at once.
    writeScript(path, "return text .. '!'", old);
    std::vector<std::thread> workers;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            FakeHandle own;
            for (int i = 0; i < 50; ++i) right += printerRun(own.ref()) == "PAGE!";
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(right.load(), 200);
}

// The failure of a script that runs the process out of address space, Lua's
// allocations and the host's alike.
TEST(RunLuaCode, RunningOutOfAddressSpaceIsARunFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer maps its shadow memory as it goes, which no address-space limit leaves room for";
#else
    TempWorkdir dir;
    ConsoleCapture console;
    FakeHandle fake;
    writeFileBytes("scripts/printer.lua", "local l while true do l = {l, l} end");
    std::size_t mapped = 0;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    ASSERT_GT(mapped, 0u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = mapped + 64 * 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    HookResult r = runPrinterScript(fake.ref(), kRequest, kPage, "PAGE", {});
    ::setrlimit(RLIMIT_AS, &saved);

    ASSERT_TRUE(std::holds_alternative<ScriptFailure>(r));
    EXPECT_EQ(std::get<ScriptFailure>(r),
              (ScriptFailure{"error running code (scripts/printer.lua):\nnot enough memory", "(no traceback)"}));
    writeFileBytes("scripts/printer.lua", "return text");
    EXPECT_EQ(std::get<std::string>(runPrinterScript(fake.ref(), kRequest, kPage, "PAGE", {})), "PAGE");
#endif
}
