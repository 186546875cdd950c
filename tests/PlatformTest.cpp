#include "Platform.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Myr/Failure.hpp"
#include "Myr/Util.hpp"
#include "support/TestKit.hpp"

namespace {

// How an append ended: "returned", or the failure's kind and text.
std::string appendOutcome(const std::string& path, const std::string& bytes) {
    try {
        appendTextBytes(path, bytes);
        return "returned";
    } catch (const AppendNotCutBack& e) {
        return std::string("not cut back: ") + e.what();
    } catch (const Myr::IoError& e) {
        return std::string("cut back: ") + e.what();
    }
}

// The hook of appendTextBytes while it lives.
struct AppendHook {
    explicit AppendHook(std::function<int(AppendStep)> hook) { setAppendHook(std::move(hook)); }
    ~AppendHook() { setAppendHook(nullptr); }
    AppendHook(const AppendHook&) = delete;
    AppendHook& operator=(const AppendHook&) = delete;
};

std::vector<std::string> tempFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& name : listDirectory(dir))
        if (name.rfind("temp-file", 0) == 0 && name.size() >= 4 && name.substr(name.size() - 4) == ".tmp")
            out.push_back(name);
    return out;
}

}  // namespace

TEST(Platform, Name) { EXPECT_EQ(platformName(), "linux"); }

TEST(Platform, WriteFileAtomicWritesTextModeWithOneLineEnd) {
    TempWorkdir wd;
    ConsoleCapture console;
    const struct {
        std::string text, onDisk;
    } cases[] = {
        {"", "\r\n"},
        {"a", "a\r\n"},
        {"a\n", "a\r\n\r\n"},
        {"one\ntwo", "one\r\ntwo\r\n"},
    };
    const std::string dir = wd.file("state");
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        writeFileAtomic(dir + "/target.txt", dir, c.text);
        EXPECT_EQ(readFileBytes(dir + "/target.txt"), c.onDisk);
        EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"target.txt"});
    }
    EXPECT_TRUE(console.lines().empty());
}

TEST(Platform, WriteFileAtomicFromManyThreadsKeepsWholeContents) {
    TempWorkdir wd;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 20; ++j) writeFileAtomic(wd.file("t.txt"), wd.path(), std::string(1000, char('a' + i)));
        });
    for (auto& t : threads) t.join();
    const std::string content = readFileBytes(wd.file("t.txt"));
    ASSERT_EQ(content.size(), 1002u);
    EXPECT_EQ(content.find_first_not_of(content[0]), 1000u);
    EXPECT_TRUE(tempFilesIn(wd.path()).empty());
}

TEST(Platform, FailedRenameFallsBackToADirectWrite) {
    TempWorkdir wd;
    // A temporary directory on another file system: the rename fails with EXDEV.
    char templ[] = "/dev/shm/quorvex-test-XXXXXX";
    if (!::mkdtemp(templ)) GTEST_SKIP() << "no /dev/shm";
    const std::string otherDir = templ;
    struct stat a{}, b{};
    ::stat(otherDir.c_str(), &a);
    ::stat(wd.path().c_str(), &b);
    if (a.st_dev == b.st_dev) {
        std::filesystem::remove_all(otherDir);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    ConsoleCapture console;
    writeFileBytes(wd.file("target.txt"), "old content that is longer\r\n");
    writeFileAtomic(wd.file("target.txt"), otherDir, "new");
    EXPECT_EQ(readFileBytes(wd.file("target.txt")), "new\r\n");
    EXPECT_TRUE(tempFilesIn(otherDir).empty());
    const auto lines = console.out();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("linux file write error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Invalid cross-device link"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "  perfoming an unsafe non-atomic write instead");
    std::filesystem::remove_all(otherDir);
}

TEST(Platform, WriteFileAtomicFailuresReachTheCaller) {
    TempWorkdir wd;
    ConsoleCapture console;
    // No temporary file can be made in a missing directory; the target stays.
    writeFileBytes(wd.file("target.txt"), "kept");
    EXPECT_THROW(writeFileAtomic(wd.file("target.txt"), wd.file("missing"), "x"), Myr::IoError);
    EXPECT_EQ(readFileBytes(wd.file("target.txt")), "kept");
    // A target that is a directory: the rename and the direct write both fail.
    std::filesystem::create_directories(wd.file("adir/inner"));
    EXPECT_THROW(writeFileAtomic(wd.file("adir"), wd.path(), "x"), Myr::IoError);
    EXPECT_EQ(console.out().size(), 2u);
}

TEST(Platform, StaleTemporaryFilesAreRemovedAndOthersKept) {
    TempWorkdir wd;
    const auto now = std::filesystem::file_time_type::clock::now();
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool directory;
        bool removed;
    } cases[] = {
        {"temp-fileAb3xQ9.tmp", std::chrono::seconds(120), false, true},
        {"temp-file000000.tmp", std::chrono::hours(24 * 400), false, true},
        {"temp-fileYoung1.tmp", std::chrono::seconds(5), false, false},  // a write may be under way
        {"temp-fileAb3.tmp", std::chrono::seconds(120), false, false},    // not a name mkstemps made
        {"xtemp-fileAb3xQ9.tmp", std::chrono::seconds(120), false, false},
        {"temp-fileAb3xQ9.tmpx", std::chrono::seconds(120), false, false},
        {"char-Bob.state", std::chrono::seconds(120), false, false},
        {"temp-fileDirect.tmp", std::chrono::seconds(120), true, false},
    };
    for (const Case& c : cases) {
        const std::string path = wd.file(c.name);
        if (c.directory) std::filesystem::create_directory(path);
        else writeFileBytes(path, "x");
        std::filesystem::last_write_time(path, now - c.age);
    }
    EXPECT_EQ(removeStaleTempFiles(wd.path(), std::chrono::seconds(60)), 2);
    for (const Case& c : cases) EXPECT_EQ(fileExists(wd.file(c.name)), !c.removed) << c.name;
    EXPECT_EQ(removeStaleTempFiles(wd.file("missing"), std::chrono::seconds(60)), 0);
}

TEST(Platform, OpenBrowserStartsXdgOpenWithTheAddressAsOneArgument) {
    XdgOpenRecorder xdg;
    ConsoleCapture console;
    openBrowser(18999);
    ASSERT_TRUE(xdg.waitForCalls(1));
    EXPECT_EQ(xdg.calls(), (std::vector<std::vector<std::string>>{{"http://127.0.0.1:18999/"}}));
    EXPECT_TRUE(console.lines().empty());
}

TEST(Platform, BrowserStartsWithoutTheProxysBlockedSignals) {
    XdgOpenRecorder xdg;
    // The recorder appends its blocked-signal mask as an extra argument.
    writeFileBytes(xdg.binDir() + "/xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' 2 \"$1\" \"$(grep SigBlk /proc/self/status | tr -d '\\t')\" >> '" +
                       xdg.binDir() + "/calls.txt'\n");
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    openBrowser(18481);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(xdg.waitForCalls(1));
    EXPECT_EQ(xdg.calls()[0], (std::vector<std::string>{"http://127.0.0.1:18481/", "SigBlk:0000000000000000"}));
}

TEST(Platform, OpenBrowserWithoutXdgOpenPrintsOneLine) {
    XdgOpenRecorder missing(false);
    ConsoleCapture console;
    openBrowser(18481);
    const auto lines = console.out();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("xdg-open"), std::string::npos);
    EXPECT_NE(lines[0].find("http://127.0.0.1:18481/"), std::string::npos);
}

TEST(Platform, DefaultDataDirectory) {
    ::setenv("XDG_DATA_HOME", "/x/share", 1);
    EXPECT_EQ(defaultDataDirectory(), "/x/share/quorvex");
    ::setenv("XDG_DATA_HOME", "", 1);
    ::setenv("HOME", "/home/p", 1);
    EXPECT_EQ(defaultDataDirectory(), "/home/p/.local/share/quorvex");
}

// What another program does to the file, or a failure the system rarely
// gives, at a step of the append: the cut takes out only the append's own
// bytes, never lengthens the file, and whether the bytes may be written again
// is told by the failure's kind.
TEST(AppendTextBytes, AFailedAppendIsCutBackToItsOwnBytesOrSaysItIsNot) {
    TempWorkdir wd;
    const auto at = [](AppendStep step, int error, std::function<void()> act = [] {}) {
        return [=](AppendStep s) {
            if (s != step) return 0;
            act();
            return error;
        };
    };
    const auto cutTo = [](off_t size) { return [=] { ASSERT_EQ(::truncate("log.txt", size), 0); }; };
    const auto both = [](std::function<int(AppendStep)> a, std::function<int(AppendStep)> b) {
        return [=](AppendStep s) { return a(s) | b(s); };
    };
    const std::string closeFails = "log.txt: close: Input/output error";
    const struct Case {
        const char* what;
        std::function<int(AppendStep)> hook;
        std::string outcome;
        std::string onDisk;
    } cases[] = {
        {"nothing fails", nullptr, "returned", "old\r\nnew line\r\n"},
        {"the close fails", at(AppendStep::Closed, EIO), "cut back: " + closeFails, "old\r\n"},
        {"the close fails and so does the cut", both(at(AppendStep::Closed, EIO), at(AppendStep::Cut, EPERM)),
         "not cut back: " + closeFails, "old\r\nnew line\r\n"},
        // Emptied before the write (a log rotated): the cut goes to where the
        // write began, not to the length seen at the open.
        {"the file is emptied after the open", both(at(AppendStep::Opened, 0, cutTo(0)), at(AppendStep::Closed, EIO)),
         "cut back: " + closeFails, ""},
        {"the file is cut into the bytes before the cut",
         both(at(AppendStep::Closed, EIO), at(AppendStep::Cut, 0, cutTo(9))), "cut back: " + closeFails, "old\r\n"},
        {"the file is cut short of the bytes before the cut",
         both(at(AppendStep::Closed, EIO), at(AppendStep::Cut, 0, cutTo(2))), "cut back: " + closeFails, "ol"},
        {"another program appends before the cut",
         both(at(AppendStep::Closed, EIO), at(AppendStep::Cut, 0, [] {
                  const int fd = ::open("log.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
                  ASSERT_GE(fd, 0);
                  ASSERT_EQ(::write(fd, "other\r\n", 7), 7);
                  ::close(fd);
              })),
         "not cut back: " + closeFails, "old\r\nnew line\r\nother\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes("log.txt", "old\r\n");
        const AppendHook hook(c.hook);
        EXPECT_EQ(appendOutcome("log.txt", "new line\r\n"), c.outcome);
        EXPECT_EQ(readFileBytes("log.txt"), c.onDisk);
    }
}

// Past the file-size limit the system raises SIGXFSZ, which would end the
// process: after platformInit the write fails instead, and its part is cut
// back. Runs in a child process, whose limit binds it alone.
TEST(AppendTextBytes, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
    TempWorkdir wd;
    writeFileBytes("log.txt", "old\r\n");
    const ChildOutcome child = runInChild([] {
        platformInit();
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no getrlimit");
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no setrlimit");
        std::string text;
        text += appendOutcome("log.txt", std::string(100, 'a')) + "\n";  // fails part-way
        text += appendOutcome("log.txt", std::string(59, 'b')) + "\n";   // fills the file to the limit
        text += appendOutcome("log.txt", "c") + "\n";                     // fails at its first byte
        return text;
    });
    ASSERT_EQ(child.ending, "exit 0") << child.text;
    EXPECT_EQ(child.text, "cut back: log.txt: write: File too large\nreturned\ncut back: log.txt: write: File too large\n");
    EXPECT_EQ(readFileBytes("log.txt"), "old\r\n" + std::string(59, 'b'));
}

TEST(Platform, BrowserStartsWithTheSignalsTheProxyIgnoresAtTheirDefault) {
    const auto ignoredMask = [](const std::string& statusLine) {
        return std::stoull(statusLine.substr(statusLine.find(':') + 1), nullptr, 16);
    };
    const unsigned long long pipeAndFileSize = (1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1));
    platformInit();
    std::string own;
    for (const std::string& line : Myr::splitLines(readFileBytes("/proc/self/status")))
        if (line.rfind("SigIgn:", 0) == 0) own = line;
    ASSERT_EQ(ignoredMask(own) & pipeAndFileSize, pipeAndFileSize) << own;

    XdgOpenRecorder xdg;
    // The recorder appends its ignored-signal mask as an extra argument.
    writeFileBytes(xdg.binDir() + "/xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' 2 \"$1\" \"$(grep SigIgn /proc/self/status | tr -d '\\t')\" >> '" +
                       xdg.binDir() + "/calls.txt'\n");
    openBrowser(18482);
    ASSERT_TRUE(xdg.waitForCalls(1));
    const std::vector<std::string> call = xdg.calls()[0];
    ASSERT_EQ(call.size(), 2u);
    EXPECT_EQ(ignoredMask(call[1]) & pipeAndFileSize, 0u) << call[1];
}

TEST(ReusedThreads, ABodyThatLetsAFailureOutIsOneLineAndTheNextBodyRuns) {
    ConsoleCapture console;
    ReusedThreads threads;
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string line;
    } cases[] = {
        {"a std::exception", [] { throw Myr::IoError("write: No space left on device"); },
         "thread body failed: write: No space left on device"},
        {"anything else", [] { throw 42; }, "thread body failed: unknown failure"},
        // A failure that quotes a long text shows its first 4 KiB.
        {"a long failure", [] { throw Myr::IoError(std::string(5000, 'x')); },
         "thread body failed: " + std::string(4096, 'x') + " ... (5000 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.clear();
        threads.run(c.fail);
        ASSERT_TRUE(console.waitForLines(1));
        std::promise<void> ran;
        threads.run([&] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        threads.waitUntilIdle();
        EXPECT_EQ(console.out(), std::vector<std::string>{c.line});
    }
}

TEST(ReusedThreads, WaitUntilIdleWaitsForEveryQueuedBodyAndItsCaptures) {
    ReusedThreads threads;
    // What a body holds is let go after the body has run: waiting until idle
    // waits for that too.
    struct SlowToRelease {
        std::atomic<int>* released;
        ~SlowToRelease() {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++*released;
        }
    };
    std::atomic<int> ran{0}, released{0};
    for (int i = 0; i < 6; ++i) {
        std::shared_ptr<SlowToRelease> held(new SlowToRelease{&released});
        threads.run([held, &ran] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
    }
    threads.waitUntilIdle();
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(released.load(), 6);
}
