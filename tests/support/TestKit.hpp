// Shared helpers of the test suite: a fresh working directory with its data
// directory, a capture of console lines, a request handle with canned pages, a
// recording stand-in for the browser opener, the text of a failure and one
// request as a browser sends it. Each object restores what it
// changed (working directory, environment, console sink) when it is destroyed.
// Tests run one per process, so changing the working directory and environment is safe.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "Myr/Console.hpp"
#include "Platform.hpp"
#include "Myr/UtilTypes.hpp"

// Whole content of a file as bytes; throws std::runtime_error when it cannot be read.
std::string readFileBytes(const std::string& path);
// Replaces the file's content by the bytes (creates parent directories).
void writeFileBytes(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Names of the entries of a directory (not "." and ".."), sorted.
std::vector<std::string> listDirectory(const std::string& dir);
// The messages of "debug-log.txt" in the working directory, without their
// time columns; empty when there is no such file.
std::vector<std::string> debugMessages();

// What the call raises (its what()), or "(no failure)" when it returns.
template <typename F>
    requires std::invocable<F&>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Sends the raw request over a new TCP connection to 127.0.0.1:port and gives
// everything answered until the peer closes ("connect failed" when nothing
// listens there).
std::string browse(int port, const std::string& raw);
// browse for every raw request, from the calling thread alone, with up to
// `concurrent` connections open at once; the answers in the order of the
// requests. What is not done within `limit` ends in a marker text.
std::vector<std::string> browseMany(int port, const std::vector<std::string>& raws, std::size_t concurrent,
                                    std::chrono::milliseconds limit);

// Polls pred every few milliseconds until it holds (true) or limit passes (false).
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The threads and the open descriptors of a process (0: this one), as /proc
// shows them; -1 when it cannot be read.
int threadCount(pid_t pid = 0);
int descriptorCount(pid_t pid = 0);

// The address space this process has mapped (its VmSize), in bytes; 0 when it
// cannot be read.
std::size_t mappedBytes();

// While it lives, this process may map at most `extra` bytes beyond what it
// has mapped now (the soft RLIMIT_AS, which binds every thread: use it in a
// child of runInChild); the old limit comes back when it goes or at lift().
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t extra);
    ~AddressSpaceLimit();
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    void lift();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};
// Why an address-space limit cannot be tested in this build (the sanitizers
// reserve more address space than any limit leaves), or null.
const char* addressSpaceLimitUnusable();

// How a forked child that ran body ended: "exit 0" once body returned, else
// the exit status or the signal that ended it on the way ("exit 1" after a
// Lua panic, "signal 6"), with the text body gave back (or "uncaught: " and
// the text of what it threw). For faults that end the process, and for limits
// that bind the whole process. Only the calling thread goes on in the child.
struct ChildOutcome {
    std::string ending;
    std::string text;
};
ChildOutcome runInChild(const std::function<std::string()>& body);

// A fresh temporary directory made the working directory, with "cache/data/"
// and "scripts/" inside it, and QUORVEX_DIRECTORY set to its "data/" directory.
// On destruction the old working directory and variable come back and the
// directory is removed.
class TempWorkdir {
public:
    TempWorkdir();
    ~TempWorkdir();
    TempWorkdir(const TempWorkdir&) = delete;
    TempWorkdir& operator=(const TempWorkdir&) = delete;

    const std::string& path() const { return path_; }   // no trailing "/"
    std::string dataDir() const { return path_ + "/data/"; }  // QUORVEX_DIRECTORY
    // A path inside the working directory.
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
    std::string oldCwd_;
    std::optional<std::string> oldDirectoryVar_;
};

// Collects every console line while it lives (instead of printing it).
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const;  // both streams, in order
    std::vector<std::string> out() const;    // standard output only
    std::vector<std::string> err() const;    // standard error only
    void clear();
    // Waits until at least n lines arrived in all; false on time-out.
    bool waitForLines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A request handle whose page operations answer canned pages by path (the
// query is ignored unless a page was set for path plus query) and count the
// fetches. readstatus answers the status text. The log channel is not run by
// a thread: drainLog() runs the queued writes in the calling thread.
class FakeHandle {
public:
    struct Fetch {
        std::string op;  // "processPage", "rawRetrievePage" or "nochangeRawRetrievePage"
        Myr::Uri uri;    // as asked (before resolution)
        Myr::OptionalForm form;
    };

    // serverBase: the connection's game-server base address.
    explicit FakeHandle(const std::string& serverBase = "http://www.myr.test/");

    // Canned answer for a path ("/main.php") or a path with query ("/x.php?a=1").
    // finalUri: where the page "came from"; default the request resolved on the base.
    void setPage(const std::string& pathOrPathQuery, const std::string& text,
                 Myr::HeaderList headers = {}, std::optional<std::string> finalUri = std::nullopt);
    // processPage of this path gives the failure case with this text.
    void setProcessFailure(const std::string& path, const std::string& text);
    void setStatus(const std::string& json);
    void setCookie(std::optional<std::string> cookie);
    void setCharName(std::optional<std::string> name);

    // The handle (rebuilt on each call from the current settings; copies share
    // the state cell, session data, log channel and the fetch record).
    Myr::RefType ref() const;

    int fetchCount() const;                         // all page operations
    int fetchCount(const std::string& path) const;  // by requested path
    int statusReads() const;
    std::vector<Fetch> fetches() const;
    // connStoreSession calls: (hashed session id, server URI as text, character name).
    std::vector<std::vector<std::string>> storedSessions() const;

    const Myr::StateCellPtr& state() const { return state_; }
    const Myr::SessionDataPtr& sessionData() const { return sessionData_; }
    const Myr::LogChannelPtr& logChannel() const { return logChannel_; }
    // Runs every queued log write now, as the writer thread would.
    void drainLog() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Myr::StateCellPtr state_;
    Myr::SessionDataPtr sessionData_;
    Myr::LogChannelPtr logChannel_;
};

// Tells which files of a directory were replaced (another file renamed over
// the name) or removed since it was made: it holds each file open, so the
// system cannot hand a replaced file's inode number to its successor.
class ReplacedFiles {
public:
    explicit ReplacedFiles(const std::string& dir);

    // The names (sorted) whose file is no longer the one held.
    std::vector<std::string> names() const;

private:
    std::string dir_;
    std::vector<std::pair<std::string, FileDescriptor>> held_;
};

// A recording `xdg-open`: a small script in a temporary bin directory put first
// on PATH; each call appends its argument count and arguments to a file.
// With present = false the bin directory is empty and PATH holds only it, so
// no `xdg-open` can be found. PATH comes back on destruction.
class XdgOpenRecorder {
public:
    explicit XdgOpenRecorder(bool present = true);
    ~XdgOpenRecorder();
    XdgOpenRecorder(const XdgOpenRecorder&) = delete;
    XdgOpenRecorder& operator=(const XdgOpenRecorder&) = delete;

    // One entry per call, the arguments in order.
    std::vector<std::vector<std::string>> calls() const;
    // Waits until at least n calls were recorded; false on time-out.
    bool waitForCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    const std::string& binDir() const { return dir_; }

private:
    std::string dir_;
    std::string record_;
    std::optional<std::string> oldPath_;
};
