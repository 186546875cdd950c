// The operations whose form depends on the operating system (this is the Linux
// form): the descriptor owner, the platform word, the start-up action, opening
// the browser on the proxy, whole-file reads and writes, the atomic file write
// and the clean-up of its stale temporary files, appending a line to a file,
// the default data directory, and the accept and thread start of the server.
// platformInit and openBrowser run once at start-up; the others are safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Myr/Failure.hpp"

// Owner of a file descriptor, a file's or a socket's: closes it when it goes.
// Moving hands the descriptor on.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes it now when open; the result of the close is not looked at.
    void reset();
    // Closes it now and gives the result of the close itself (0, or -1 with
    // errno set): a late write error of a file shows here.
    int close();

private:
    int fd_ = -1;
};

// "linux": the platform word of the User-Agent.
const std::string& platformName();

// Start-up action: a browser that leaves must not end the process, so SIGPIPE
// is ignored; nor must a file that reaches the file-size limit (ulimit -f), so
// SIGXFSZ is ignored too and such a write fails with EFBIG instead. Children
// started by openBrowser get both back at their default.
void platformInit();

// Starts `xdg-open http://127.0.0.1:<port>/` (the address as its own argument,
// no shell) and returns without waiting; the child is reaped in the background.
// When it cannot be started, prints one console line and returns.
void openBrowser(int port);

// The whole content of the file, as bytes. Throws Myr::FileError with the
// system's text ("path: No such file or directory").
std::string readWholeFile(const std::string& path);
// What tells one version of a file from another without reading it: its
// device, inode, size and modification time (nanoseconds since the epoch).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path now; nothing when it cannot be looked up.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Replaces the content of the file (creating it) by exactly these bytes, in
// place. Throws Myr::FileError as readWholeFile does.
void writeWholeFile(const std::string& path, const std::string& bytes);

// Writes text plus one line end, in text mode (CR LF), as the whole new content
// of target: through a new temporary file "temp-file<N>.tmp" in dir that then
// replaces target by a rename. When the rename fails it prints two console
// lines and writes the target directly. Throws IoError on other failures.
void writeFileAtomic(const std::string& target, const std::string& dir, const std::string& text);

// Replaces the whole content of target by exactly these bytes (no line end is
// added): through a new temporary file in target's directory that then
// replaces target by a rename. Any failure raises IoError and leaves target as
// it was; readers see the old content or the new, never a part.
void replaceFileAtomic(const std::string& target, const std::string& bytes);

// Opens path for appending (creating it), writes line plus one line end in
// text mode (CR LF) and closes it. Throws IoError.
void appendTextLine(const std::string& path, const std::string& line);
// Opens path for appending (creating it), writes the bytes unchanged with one
// write and closes it. What is in the file after each outcome:
//  - it returns: all the bytes were appended and the close reported no failure;
//  - it throws Myr::IoError (but not AppendNotCutBack): none of the bytes is in
//    the file, so they may be written again without showing twice. Either
//    nothing was written (the open or the first write failed), or the write
//    failed part-way or the close failed and what was written has been cut
//    off again, or another program had already cut the file short of it;
//  - it throws AppendNotCutBack: the write failed part-way or the close failed
//    and some or all of the bytes may be in the file; it is left as it is.
// The cut removes only bytes of this append: where they lie is taken from the
// file offset each write leaves (with O_APPEND, the end of what it wrote), not
// from a size read before the write, so a file cut short by another program
// meanwhile is never lengthened (with zero bytes) by the cut. It is made only
// while the file ends within those bytes; it is not made (AppendNotCutBack)
// when the file has grown past them (another program appended: cutting would
// lose its bytes), when they are not one run or their place is not known, or
// when the truncation itself fails. A close that fails after the write is a
// failure of the append like a failed write: the cut goes through a second
// descriptor of the file kept for that. Another program that changes the
// file's length in the instant between the check and the cut is not seen.
void appendTextBytes(const std::string& path, const std::string& bytes);
// The failure of an append that could not be cut back: its bytes may be in
// the file in part or whole, so they must not be written again. Its text is
// that of the write's or the close's failure.
class AppendNotCutBack : public Myr::IoError {
public:
    explicit AppendNotCutBack(const std::string& text) : Myr::IoError(text) {}
};

// Test seam of appendTextBytes: the steps at which a test may act on the file
// as another program might (cut it short, append to it), or make the step
// fail as the system rarely does.
enum class AppendStep {
    Opened,  // the file is open, nothing written; the result is not looked at
    Closed,  // the file was closed after the write: a non-zero result is taken
             // as the close's failure, with that errno
    Cut,     // the write or the close failed after bytes were written, and
             // the cut is about to be checked: a non-zero result fails the
             // truncation with that errno
};
// Runs hook at each step of every append until an empty hook is set.
void setAppendHook(std::function<int(AppendStep)> hook);

// Removes the temporary files of the atomic writes ("temp-fileXXXXXX.tmp")
// in dir that were last changed more than `age` ago: what writes killed
// between creating and renaming them left behind. Younger ones may belong to
// a write under way and stay. A missing directory or a file that cannot be
// removed is passed over; gives the number removed.
int removeStaleTempFiles(const std::string& dir, std::chrono::seconds age);

// $XDG_DATA_HOME/quorvex, else $HOME/.local/share/quorvex (no trailing "/").
std::string defaultDataDirectory();

// ---- threads and accepted connections ---------------------------------------------
// Both are the points where the server meets the system's resource limits;
// tests make them fail on purpose through the two inject functions.

// accept4 on a listening socket, close-on-exec: the new descriptor, or -1
// with errno set. The peer address is not asked for.
int acceptConnection(int listenFd);

// Runs body on a new detached thread. Raises std::system_error (as
// std::thread does) when the system cannot start one; body is then dropped
// without running.
void startDetachedThread(std::function<void()> body);

// Threads that, having run a body, wait for the next one instead of ending:
// starting a thread costs more than the hand-off. A thread is started only
// when no idle thread is left for the bodies queued; a thread idle for a
// second ends, so the threads beyond the bodies running are the ones that
// became idle less than a second ago, and a burst leaves none behind for long.
// A body that lets a failure out gets one console line ("thread body failed: "
// and the failure's text), and its thread goes on with the next body.
class ReusedThreads {
public:
    ReusedThreads();
    // Runs body on an idle thread, or on one started for it (through
    // startDetachedThread, whose failure it raises with body dropped unrun).
    // Its thread counts as idle again before the body's captures are
    // released: what they hold (a connection's place) is given back only when
    // the thread can already take the next body.
    void run(std::function<void()> body);
    // Waits until no body is queued or running (its captures released too)
    // and the idle threads have ended, so that the next body starts a thread
    // of its own, as in a fresh process.
    void waitUntilIdle();

    struct State;  // shared with the threads, which may outlive this object

private:
    std::shared_ptr<State> state_;
};

// Runs body on one of the threads shared by the short jobs a request leaves
// behind it (the status refresh, the data-file check). When no thread can
// take it, the job is skipped with the console line "<job>: <failure>;
// skipped" (at most one a second for each job name): a job behind a page
// never fails the page.
void runInBackground(const std::string& job, std::function<void()> body);
// ReusedThreads::waitUntilIdle for the jobs of runInBackground: tests call it
// before they end, so that no job of theirs outlives them, and before they
// make a background start fail.
void waitForBackgroundIdle();

// The next `count` calls of acceptConnection fail with `error` without taking
// a connection (it stays queued, as with a real lack of descriptors); the
// next `count` calls of startDetachedThread fail as a lack of resources does.
void injectAcceptFailures(int count, int error);
void injectThreadStartFailures(int count);

// ---- process life: interrupts ----------------------------------------------------
// SIGINT and SIGQUIT (Ctrl-C, Ctrl-\) are blocked in every thread and taken by
// one watcher thread, which acts by the phase the program is in. The other
// functions here are safe from any thread.

// The failure an interrupt raises where it ends something: "user interrupt".
class UserInterrupt : public Myr::Failure {
public:
    UserInterrupt() : Myr::Failure("user interrupt") {}
};

enum class ProcessPhase {
    Starting,     // an interrupt ends the process with status 252
    Downloading,  // an interrupt fails the socket wait under way (the start-up downloads)
    Serving,      // an interrupt ends the accept loop of the server
};

// Blocks SIGINT and SIGQUIT in the calling thread and starts the watcher.
// Call before any other thread starts, so that every thread inherits the mask.
void startSignalWatcher();
void setProcessPhase(ProcessPhase phase);
ProcessPhase processPhase();

// What the watcher does on a signal outside the Starting phase: marks an
// interrupt as pending (tests call it directly).
void postInterrupt();
// Takes the pending interrupt: true when there was one.
bool takeInterrupt();
// A descriptor that is readable while an interrupt is pending (for poll).
int interruptFd();
// interruptFd() in the Downloading phase, else -1 (which poll ignores): the
// socket waits watch it so that an interrupt fails the download under way.
int downloadInterruptFd();
