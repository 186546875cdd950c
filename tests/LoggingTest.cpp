#include "Logging.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "Myr/Util.hpp"

#include "support/TestKit.hpp"

using namespace Myr;

// The middle action throws between two good ones, so the result {1, 3} shows that the loop catches
// per action and carries on. The vector needs no lock: the test thread reads it only after the
// join.
TEST(LogWriter, FailingWriteIsReportedAndLaterWritesRun) {
    ConsoleCapture console;
    auto channel = std::make_shared<LogChannel>();
    std::vector<int> ran;
    channel->put([&] { ran.push_back(1); });
    channel->put([] { throw IoError("http-log.txt: openFile: Permission denied"); });
    channel->put([&] { ran.push_back(3); });
    channel->put(LogAction{});  // ends the loop
    // The end marker is already queued at this point, so the loop runs the three actions, meets
    // the marker and returns. Without the marker the join would not come back.
    std::thread writer([&] { runLogWriter(*channel); });
    writer.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(console.out(), (std::vector<std::string>{"writelog error: http-log.txt: openFile: Permission denied"}));
}

// Actions queued through the full reference and through the log-only one land in the same channel
// and run in queue order, giving "abc" with the failing action skipped.
TEST(LogWriter, DrainRunsQueuedWritesInTheCaller) {
    ConsoleCapture console;
    FakeHandle h;
    std::string order;
    queueLogAction(h.ref(), [&] { order += "a"; });
    queueLogAction(RefType::logOnly(h.logChannel()), [&] { order += "b"; });
    queueLogAction(h.ref(), [] { throw UserError("boom"); });
    queueLogAction(h.ref(), [&] { order += "c"; });
    h.drainLog();
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(console.out(), (std::vector<std::string>{"writelog error: user error (boom)"}));
    EXPECT_EQ(h.logChannel()->size(), 0u);
}

namespace {

// Splits a file at CR LF and drops the separators: "a\r\nb\r\n" gives "a" and "b", with start
// moving 0, 3, 6. A missing file yields an empty list, just like an empty file, so a test that
// cares about the difference must call fileExists. A last line without CR LF fails the test and is
// left out.
std::vector<std::string> fileLines(const std::string& path) {
    const std::string bytes = fileExists(path) ? readFileBytes(path) : std::string();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "line without CR LF in " << path;
        if (end == std::string::npos) break;
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Relies on matchGroups returning at least one entry for a match even when the pattern has no
// capture groups, as several patterns here have none.
bool matches(const std::string& pattern, const std::string& text) { return !matchGroups(pattern, text).empty(); }

// The fraction is optional and spaces may precede the bracket, because the time is padded to a
// fixed width; the column itself is checked separately.
const std::string stamp = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? UTC *\\] ";

// The messages of the debug-log lines, after checking each line's stamp field.
std::vector<std::string> checkedDebugMessages() {
    std::vector<std::string> out;
    for (const auto& line : fileLines("debug-log.txt")) {
        EXPECT_TRUE(matches("^" + stamp, line)) << line;
        // The opening bracket is column 0 and the field fills columns 1 to 35, so the closing
        // bracket is at 36 and the message starts at 38.
        EXPECT_EQ(line.substr(36, 2), "] ") << line;  // a 35-column field
        out.push_back(line.substr(38));
    }
    return out;
}

}  // namespace

// A line feed inside a message becomes CR LF, and the part after it gets no stamp of its own. The
// raw bytes are compared because checkedDebugMessages expects a stamp on each line.
TEST(Logging, DebugLineHasTheTimeInAFixedFieldAndKeepsLineBreaks) {
    TempWorkdir wd;
    FakeHandle h;
    const RefType logOnly = RefType::logOnly(h.logChannel());
    log_debug_msg(logOnly, "first");
    log_debug_msg(h.ref(), "two\nlines");
    EXPECT_FALSE(fileExists("debug-log.txt"));  // nothing is written by the caller
    h.drainLog();
    const std::string bytes = readFileBytes("debug-log.txt");
    EXPECT_TRUE(matches("^" + stamp + "first\r\n" + stamp + "two\r\nlines\r\n$", bytes)) << bytes;
    EXPECT_EQ(bytes.find("] first"), 36u);
}

TEST(Logging, LuaLogLineFormats) {
    TempWorkdir wd;
    FakeHandle h;
    const UtcTime t0 = nowUtc();
    using std::chrono::microseconds;
    // The figure is in milliseconds with one decimal, right-aligned in eight columns: 123456
    // microseconds are 123.456 ms, shown as "   123.5". Eight is a minimum, so 1234567.89 ms
    // becomes the nine characters "1234567.9" and pushes the rest right instead of being cut.
    const struct {
        UtcTime t1;
        std::string line;
    } cases[] = {
        {t0 + microseconds(123456), "[   123.5ms] m"},
        {t0, "[     0.0ms] m"},
        {t0 + microseconds(100000000), "[100000.0ms] m"},
        {t0 + microseconds(1234567890), "[1234567.9ms] m"},
    };
    std::vector<std::string> expected, echoes;
    for (const auto& c : cases) {
        // Passing both times in makes the figures exact, which a measured action could not give.
        logging_detail::queueLuaLine(h.ref(), "m", t0, c.t1);
        expected.push_back(c.line);
        echoes.push_back("lua-log: " + c.line);
    }
    h.drainLog();
    EXPECT_EQ(fileLines("lua-log.txt"), expected);
    EXPECT_EQ(checkedDebugMessages(), echoes);
}

// The action's result is returned and its exception reaches the caller, but an action that throws
// leaves no line, so one line remains from two calls.
TEST(Logging, LuaLogLineTimesTheActionAndPassesFailuresOn) {
    TempWorkdir wd;
    FakeHandle h;
    EXPECT_EQ(lua_log_line(h.ref(), "run", [] { return 42; }), 42);
    EXPECT_THROW(lua_log_line(h.ref(), "fails", []() -> int { throw UserError("script"); }), UserError);
    h.drainLog();
    const auto lines = fileLines("lua-log.txt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matches("^\\[ *[0-9]+\\.[0-9]ms\\] run$", lines[0])) << lines[0];
    EXPECT_EQ(lines[0].size(), std::string("[     0.0ms] run").size());
}

// A retrieval writes one http line before the action and one after it. The first one says "start"
// while the cell is empty; later ones give the wait since the time stored there. The action's end
// time then replaces the cell's value.
TEST(Logging, RetrievalLinesFirstAndLater) {
    TempWorkdir wd;
    FakeHandle h;
    auto& cell = h.sessionData()->lastRetrievalTime;
    EXPECT_EQ(logRetrieval(h.ref(), "/main.php", cell, [] { return std::string("page"); }), "page");
    const auto end1 = cell.get();
    ASSERT_TRUE(end1);
    logRetrieval(h.ref(), "", cell, [] {});
    // Not strictly greater, because two quick retrievals may read the same clock value.
    EXPECT_GE(*cell.get(), *end1);
    h.drainLog();

    const auto http = fileLines("http-log.txt");
    ASSERT_EQ(http.size(), 4u);
    EXPECT_EQ(http[0], "[          start]   ... doing /main.php");
    EXPECT_TRUE(matches("^\\[ *[0-9]+\\.[0-9]ms load\\] /main.php$", http[1])) << http[1];
    EXPECT_TRUE(matches("^\\[ *[0-9]+\\.[0-9]ms wait\\]   ... doing $", http[2])) << http[2];  // empty label
    EXPECT_TRUE(matches("^\\[ *[0-9]+\\.[0-9]ms load\\] $", http[3])) << http[3];
    EXPECT_EQ(http[1].find("ms load]"), 9u);  // the figure fills eight columns
    EXPECT_EQ(http[2].find("ms wait]"), 9u);

    const auto lua = fileLines("lua-log.txt");
    ASSERT_EQ(lua.size(), 4u);
    // Each http line is also a lua line. The lua prefix "[     0.0ms] " is 1 + 8 + 2 + 1 + 1 = 13
    // characters, so cutting those off must leave the http text.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lua[i].substr(13), http[i]) << lua[i];

    const auto debug = checkedDebugMessages();
    // Each retrieval queues five debug lines: start, a lua echo, action, a second lua echo, done.
    // Index 5 therefore opens the second retrieval.
    ASSERT_EQ(debug.size(), 10u);
    EXPECT_EQ(debug[0], "log-retrieval/start: /main.php");
    EXPECT_EQ(debug[1], "lua-log: " + lua[0]);
    EXPECT_EQ(debug[2], "log-retrieval/action: " + http[0]);
    EXPECT_EQ(debug[3], "lua-log: " + lua[1]);
    EXPECT_EQ(debug[4], "log-retrieval/done: " + http[1]);
    EXPECT_EQ(debug[5], "log-retrieval/start: ");
}

// The exception skips all that follows the action, so the cell stays empty and the next retrieval
// would count as a first one. Three debug lines remain: start, the lua echo and action.
TEST(Logging, FailedRetrievalKeepsTheTimeAndWritesNoLoadLine) {
    TempWorkdir wd;
    FakeHandle h;
    auto& cell = h.sessionData()->lastRetrievalTime;
    EXPECT_THROW(logRetrieval(h.ref(), "/x.php", cell, []() -> int { throw IoError("connect: Connection refused"); }),
                 IoError);
    EXPECT_FALSE(cell.get());
    h.drainLog();
    EXPECT_EQ(fileLines("http-log.txt"), std::vector<std::string>{"[          start]   ... doing /x.php"});
    EXPECT_EQ(fileLines("lua-log.txt").size(), 1u);
    EXPECT_EQ(checkedDebugMessages().size(), 3u);
}

TEST(Logging, TimingEvents) {
    TempWorkdir wd;
    FakeHandle h;
    const UtcTime t = nowUtc();
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    // The interval is the first time minus the second, so a reversed pair prints as negative. Here
    // the minimum width is seven, not the eight of the lua lines: 12.34 ms gives "   12.3", while
    // 123456.78 ms needs eight characters and widens the field.
    const struct {
        UtcTime later;
        std::string field;
    } cases[] = {
        {t + microseconds(12340), "   12.3"},
        {t + microseconds(123456780), "123456.8"},
        {t, "    0.0"},
        {t - microseconds(5000), "   -5.0"},
        {t + nanoseconds(50), "    0.0"},
    };
    std::vector<std::string> timing, debug;
    for (const auto& c : cases) {
        logTimeInterval(h.ref(), "fetchpage: /main.php", c.later, t);
        timing.push_back("  [" + c.field + "ms] fetchpage: /main.php");
        debug.push_back("logtime interval: fetchpage: /main.php [" + c.field + "ms]");
    }
    // The label goes only to the timing file; the debug line carries just the address.
    logTimeUrl(RefType::logOnly(h.logChannel()), "request", *Uri::parseReference("/main.php"));
    timing.push_back("request: /main.php");
    debug.push_back("logtime url: /main.php");
    h.drainLog();
    EXPECT_EQ(fileLines("timing-log.txt"), timing);
    EXPECT_EQ(checkedDebugMessages(), debug);
}

// The flag picks logs/detailed over logs. The bad name throws in the caller, before any drain, yet
// its debug line is already queued by then and still appears. From logs/detailed the name would
// lead to logs/escape.txt, which is why that path is checked.
TEST(Logging, AppendLogLineChoosesTheDirectoryAndRefusesUnsafeNames) {
    TempWorkdir wd;
    FakeHandle h;
    appendLogLine(h.ref(), true, "Tester-1.txt", "{\"turn\":1}");
    appendLogLine(h.ref(), false, "plain.txt", "line");
    EXPECT_THROW(appendLogLine(h.ref(), true, "../escape.txt", "x"), UserError);
    h.drainLog();
    EXPECT_EQ(readFileBytes(wd.dataDir() + "logs/detailed/Tester-1.txt"), "{\"turn\":1}\r\n");
    EXPECT_EQ(readFileBytes(wd.dataDir() + "logs/plain.txt"), "line\r\n");
    EXPECT_FALSE(fileExists(wd.dataDir() + "logs/escape.txt"));
    EXPECT_EQ(checkedDebugMessages(), (std::vector<std::string>{"writing log: Tester-1.txt", "writing log: plain.txt",
                                                         "writing log: ../escape.txt"}));
}

TEST(Logging, WriteFailuresAreReportedByPrefixAndLaterLinesStillWrite) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    // Directories in place of the files make every open fail, also for root.
    for (const char* name : {"debug-log.txt", "lua-log.txt", "http-log.txt"})
        std::filesystem::create_directory(name);
    log_debug_msg(h.ref(), "lost");
    lua_log_line(h.ref(), "lost too", [] {});
    logTiming(h.ref(), "lost as well", "kept");
    logRetrieval(h.ref(), "/main.php", h.sessionData()->lastRetrievalTime, [] {});
    h.drainLog();
    EXPECT_EQ(fileLines("timing-log.txt"), std::vector<std::string>{"kept"});
    const auto out = console.out();
    // The prefix tells who caught the error: debug and lua lines report under their own function's
    // name, while http lines leave it to the writer loop. Any other console line fails the test.
    int debugFailures = 0, luaFailures = 0, loopFailures = 0;
    for (const auto& line : out) {
        if (line == "log_debug_msg error:debug-log.txt: openFile: Is a directory") ++debugFailures;
        else if (line == "lua_log_line error:lua-log.txt: openFile: Is a directory") ++luaFailures;
        else if (line == "writelog error: http-log.txt: openFile: Is a directory") ++loopFailures;
        else ADD_FAILURE() << line;
    }
    // The retrieval's five are its three own messages and the echoes of its two lua lines, making
    // eight in all.
    EXPECT_EQ(debugFailures, 1 + 1 + 1 + 5);  // log_debug_msg, the lua echo, logTiming, the retrieval's five
    EXPECT_EQ(luaFailures, 1 + 2);
    EXPECT_EQ(loopFailures, 2);
}

// Checks that writing many lines together keeps each file's order, and that an action between them
// splits the work at the right place.
TEST(LogWriter, LinesWrittenTogetherKeepTheirOrderAroundOtherActions) {
    TempWorkdir wd;
    FakeHandle h;
    std::string seen;
    std::vector<std::string> timing, debug;
    for (int i = 0; i < 3000; ++i) {
        logTiming(h.ref(), "d" + std::to_string(i), "t" + std::to_string(i));
        timing.push_back("t" + std::to_string(i));
        debug.push_back("d" + std::to_string(i));
        // An action that is no line write sees every line queued before it written.
        if (i == 1500) queueLogAction(h.ref(), [&] { seen = readFileBytes("timing-log.txt"); });
    }
    h.logChannel()->put(LogAction{});
    std::thread writer([&] { runLogWriter(*h.logChannel()); });
    writer.join();
    EXPECT_EQ(fileLines("timing-log.txt"), timing);
    EXPECT_EQ(checkedDebugMessages(), debug);
    std::string before;
    for (int i = 0; i <= 1500; ++i) before += "t" + std::to_string(i) + "\r\n";
    EXPECT_EQ(seen, before);
}

// An absent form prints as Nothing and a present one as Just with its pairs. Only the password
// value is replaced; the login name stays readable.
TEST(Logging, FileDownloadLinePrintsBothValuesAndMasksPasswords) {
    TempWorkdir wd;
    FakeHandle h;
    logFileDownload(h.ref(), std::string("http://data.test/items.txt"), std::optional<FormPairs>{});
    logFileDownload(h.ref(), *Uri::parseReference("/login.php"),
                    std::optional<FormPairs>(FormPairs{{"loginname", "bob"}, {"password", "hunter2"}}));
    h.drainLog();
    EXPECT_EQ(fileLines("files-downloaded.txt"),
              (std::vector<std::string>{"\"http://data.test/items.txt\"  Nothing",
                                        printValue(*Uri::parseReference("/login.php")) +
                                            "  Just [(\"loginname\",\"bob\"),(\"password\",\"********\")]"}));
    EXPECT_EQ(checkedDebugMessages(), (std::vector<std::string>{"retrieve file: \"http://data.test/items.txt\"",
                                                         "retrieve file: " + printValue(*Uri::parseReference("/login.php"))}));
    EXPECT_EQ(readFileBytes("files-downloaded.txt").find("hunter2"), std::string::npos);
}

// Lines too long to be copied once more, with the address space limited so:
// each is a failed write of that line alone, reported with its writer's
// prefix; the other lines of its file in the batch are written one at a time,
// and the writer thread goes on with the other files and later lines.
// Runs in a child process, so that a writer that ends the process ends only it.
TEST(LogWriter, ALineThatCannotBeBuiltIsLostAloneAndTheWriterGoesOn) {
    if (const char* why = addressSpaceLimitUnusable()) GTEST_SKIP() << why;
    TempWorkdir wd;
    const std::string detailed = wd.dataDir() + "logs/detailed/Bob-5-detailed.txt";
    const ChildOutcome child = runInChild([] {
        ConsoleCapture console;
        FakeHandle h;
        const RefType ref = h.ref();
        std::thread writer([&] { runLogWriter(*h.logChannel()); });
        // The writer thread has its stack and its first allocations before the limit.
        log_debug_msg(ref, "before");
        // If the first line never shows up, the child leaves at once with code 10, which the
        // parent sees as an ending other than "exit 0". A normal return would destroy a thread
        // that is still joinable and terminate the process.
        if (!waitUntil([] { return fileExists("debug-log.txt"); }, std::chrono::seconds(10))) ::_exit(10);

        // The writer waits, its batch taken, until everything below is queued
        // and the limit set, so that it all comes as the next batch.
        std::promise<void> gate, waiting;
        const std::shared_future<void> opened = gate.get_future().share();
        // A promise cannot be copied but a shared_future can, so the action holds a pointer to the
        // one and a copy of the other. The pointer stays valid because the writer is joined before
        // this scope ends.
        queueLogAction(ref, [opened, w = &waiting] {
            w->set_value();
            opened.wait();
        });
        waiting.get_future().wait();

        // 128 MiB, four times the 32 MiB passed to the limit, so one more copy of such a line
        // cannot be allocated. The long strings are built and queued before the limit is set, as
        // building them needs that memory too.
        constexpr std::size_t kBig = std::size_t(128) << 20;
        // One batch of two groups (an action that is no line write parts them).
        appendLogLine(ref, true, "Bob-5-detailed.txt", std::string(kBig, 'x'));
        appendLogLine(ref, true, "Bob-5-detailed.txt", "small, same file");
        log_debug_msg(ref, "after");
        queueLogAction(ref, [] {});
        log_debug_msg(ref, std::string(kBig, 'y'));
        appendLogLine(ref, true, "Bob-5-detailed.txt", "later");
        h.logChannel()->put(LogAction{});

        // The limit must be in place before the gate opens, or the writer could get through the
        // long lines first. It is lifted after the join so that collecting the console text has
        // room again.
        AddressSpaceLimit limit(std::size_t(32) << 20);
        gate.set_value();
        writer.join();
        limit.lift();

        std::string lines;
        for (const std::string& line : console.out()) lines += line + "\n";
        return lines;
    });
    ASSERT_EQ(child.ending, "exit 0") << child.text;

    // The detailed line fails in the first group and the debug line in the second, hence this
    // order.
    EXPECT_EQ(splitLines(child.text),
              (std::vector<std::string>{
                  "writelog error: std::bad_alloc",      // the long detailed line
                  "log_debug_msg error:std::bad_alloc",  // the long debug line
              }));
    EXPECT_EQ(fileLines(detailed), (std::vector<std::string>{"small, same file", "later"}));
    // The long debug line is the only one absent; the "writing log" line queued after it is still
    // there, as is the one announcing the detailed line that was lost.
    EXPECT_EQ(checkedDebugMessages(),
              (std::vector<std::string>{"before", "writing log: Bob-5-detailed.txt", "writing log: Bob-5-detailed.txt",
                                        "after", "writing log: Bob-5-detailed.txt"}));
}

namespace {

// The debug message of line i of the file-size tests: with the 40 bytes of
// stamp field and line end, 100 bytes a line.
std::string message(int i) {
    std::string m = "line " + std::to_string(i) + " ";
    return m + std::string(60 - m.size(), '.');
}

// Limits the files this process writes to `bytes` (a child's limit binds it alone).
bool limitFileSize(rlim_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace

namespace {

// In a child process, whose file-size limit binds it alone: lines 1 to 3 of
// the debug log, then under a limit of 1050 bytes lines 4 to `last` as one
// batch, with atOpen run when the batch's file is open. Gives the console's
// lines, or what went wrong on the way.
ChildOutcome batchPastAFileSizeLimit(int last, const std::function<bool()>& atOpen) {
    return runInChild([&] {
        ConsoleCapture console;
        FakeHandle h;
        const RefType ref = h.ref();
        for (int i = 1; i <= 3; ++i) log_debug_msg(ref, message(i));
        h.drainLog();
        platformInit();
        if (!limitFileSize(1050)) return std::string("no file-size limit");
        bool acted = false;
        setAppendHook([&](AppendStep step) {
            if (step == AppendStep::Opened && !acted) acted = atOpen();
            return 0;
        });
        for (int i = 4; i <= last; ++i) log_debug_msg(ref, message(i));
        h.drainLog();
        setAppendHook(nullptr);
        std::string lines = acted ? "" : "atOpen failed\n";
        for (const std::string& line : console.out()) lines += line + "\n";
        return lines;
    });
}

}  // namespace

// A file that can take only part of a batch (a full disk, here a file-size
// limit): the part written is cut back and the lines go one at a time, so
// each line that fits is in the file once, whole, and only the lines beyond
// the room are lost, each with its failure line.
TEST(LogWriter, ABatchThatFailsPartWayKeepsEachLineOnceAndLosesOnlyWhatCannotFit) {
    TempWorkdir wd;
    // Room for 7 more lines and half of one; the next ten come as one batch.
    const ChildOutcome child = batchPastAFileSizeLimit(13, [] { return true; });
    ASSERT_EQ(child.ending, "exit 0") << child.text;
    std::vector<std::string> kept;
    for (int i = 1; i <= 10; ++i) kept.push_back(message(i));
    EXPECT_EQ(checkedDebugMessages(), kept);
    EXPECT_EQ(readFileBytes("debug-log.txt").size(), 1000u);
    EXPECT_EQ(splitLines(child.text), std::vector<std::string>(3, "log_debug_msg error:debug-log.txt: write: File too large"));
}

// The file emptied by another program (a log rotated) between the writer's
// open and its write, with room left for part of the batch only: the cut
// goes back to where the batch began in the emptied file, not to the length
// seen before, so no zero bytes fill the file and the lines that fit are
// each in it once.
TEST(LogWriter, ABatchInAFileEmptiedMeanwhileIsCutBackWithoutZeroBytes) {
    TempWorkdir wd;
    // Twelve lines as one batch: ten and a half fit in the emptied file.
    const ChildOutcome child = batchPastAFileSizeLimit(15, [] { return ::truncate("debug-log.txt", 0) == 0; });
    ASSERT_EQ(child.ending, "exit 0") << child.text;
    std::vector<std::string> kept;
    for (int i = 4; i <= 13; ++i) kept.push_back(message(i));
    EXPECT_EQ(checkedDebugMessages(), kept);
    const std::string bytes = readFileBytes("debug-log.txt");
    EXPECT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    EXPECT_EQ(splitLines(child.text), std::vector<std::string>(2, "log_debug_msg error:debug-log.txt: write: File too large"));
}

// A close that reports a late write failure fails the batch like a failed
// write: the batch is cut back and its lines go one at a time, so that each
// is in the file once.
TEST(LogWriter, ABatchWhoseCloseFailsIsCutBackAndEachLineWrittenOnce) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    for (const char* m : {"one", "two", "three"}) logTiming(h.ref(), m, m);
    int closes = 0;
    setAppendHook([&](AppendStep step) { return step == AppendStep::Closed && ++closes == 1 ? EIO : 0; });
    h.drainLog();
    setAppendHook(nullptr);
    EXPECT_EQ(fileLines("timing-log.txt"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(checkedDebugMessages(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(console.out().empty());
}

// A failed batch that could not be cut back may be in the file already: its
// lines are not written again, and its failure is one line.
TEST(LogWriter, ABatchThatCannotBeCutBackIsNotWrittenAgain) {
    TempWorkdir wd;
    ConsoleCapture console;
    FakeHandle h;
    for (const char* m : {"one", "two", "three"}) logTiming(h.ref(), m, m);
    int closes = 0;
    setAppendHook([&](AppendStep step) {
        if (step == AppendStep::Closed) return ++closes == 1 ? EIO : 0;
        return step == AppendStep::Cut ? EPERM : 0;
    });
    h.drainLog();
    setAppendHook(nullptr);
    EXPECT_EQ(checkedDebugMessages(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(fileLines("timing-log.txt"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(console.out(), std::vector<std::string>{"log_debug_msg error:debug-log.txt: close: Input/output error"});
}
