#include "Platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"

extern char** environ;

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Writes all the bytes, telling wrote(n) after each write that put n bytes
// in; false, with errno set, when a write fails.
template <typename Wrote>
bool writeAll(int fd, const std::string& bytes, Wrote&& wrote) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        wrote(n);
        done += std::size_t(n);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
    return writeAll(fd, bytes, [](ssize_t) {});
}

void writeAll(const FileDescriptor& fd, const std::string& bytes, const std::string& path) {
    if (!writeAll(fd.fd(), bytes)) throw Myr::IoError(path + ": write: " + errnoText(errno));
}

// Closes now, reporting a failed close (a late write error) to the caller.
void closeFile(FileDescriptor& fd, const std::string& path) {
    if (fd.close() != 0) throw Myr::IoError(path + ": close: " + errnoText(errno));
}

[[noreturn]] void throwFileError(const std::string& path) {
    const int code = errno;
    throw Myr::FileError(path + ": " + errnoText(code), code);
}

// Replaces the content of path by the bytes, in place.
void writeDirect(const std::string& path, const std::string& bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.isOpen()) throw Myr::IoError(path + ": open: " + errnoText(errno));
    writeAll(fd, bytes, path);
    closeFile(fd, path);
}

// Owner of spawn attributes for a browser start: the child gets an empty
// signal mask and default SIGPIPE and SIGXFSZ (all would otherwise be
// inherited from this process, which ignores both) and a process group of its
// own, so that an interrupt of the proxy does not reach the browser.
class BrowserSpawnAttr {
public:
    BrowserSpawnAttr() {
        ::posix_spawnattr_init(&attr_);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~BrowserSpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    BrowserSpawnAttr(const BrowserSpawnAttr&) = delete;
    BrowserSpawnAttr& operator=(const BrowserSpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int FileDescriptor::close() {
    const int fd = release();
    return ::close(fd);
}

std::string readWholeFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) throwFileError(path);
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError(path);
        }
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
    }
    return bytes;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                        std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.isOpen() || !writeAll(fd.fd(), bytes) || fd.close() != 0) throwFileError(path);
}

const std::string& platformName() {
    static const std::string name = "linux";
    return name;
}

void platformInit() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void openBrowser(int port) {
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    const BrowserSpawnAttr attr;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ);
    if (rc != 0) {
        Myr::consoleLine("openBrowser: cannot start xdg-open: " + errnoText(rc) + "; open " + address +
                         " in your browser");
        return;
    }
    // Not waited for by the caller; a background thread reaps the child so
    // that no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

namespace {

const char* const kTempPrefix = "temp-file";
const char* const kTempSuffix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;  // the XXXXXX that mkstemps fills

bool isTempFileName(const std::string& name) {
    const std::size_t prefix = std::strlen(kTempPrefix), suffix = std::strlen(kTempSuffix);
    return name.size() == prefix + kTempRandomChars + suffix && name.compare(0, prefix, kTempPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kTempSuffix) == 0;
}

// Writes the bytes into a new temporary file "temp-fileXXXXXX.tmp" made
// exclusively in the directory `prefix` (ending in "/"), closes it and gives
// its path. On failure the temporary file is removed and the failure raised.
std::string writeTempFile(const std::string& prefix, const std::string& bytes) {
    std::string temp = prefix + kTempPrefix + std::string(kTempRandomChars, 'X') + kTempSuffix;
    FileDescriptor fd(::mkstemps(temp.data(), int(std::strlen(kTempSuffix))));
    if (!fd.isOpen()) throw Myr::IoError(prefix + "temp-file.tmp: mkstemps: " + errnoText(errno));
    try {
        writeAll(fd, bytes, temp);
        closeFile(fd, temp);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return temp;
}

}  // namespace

void writeFileAtomic(const std::string& target, const std::string& dir, const std::string& text) {
    std::string prefix = dir.empty() ? std::string("./") : dir;
    if (prefix.back() != '/') prefix.push_back('/');
    const std::string bytes = Myr::toTextMode(text + "\n");
    const std::string temp = writeTempFile(prefix, bytes);
    if (::rename(temp.c_str(), target.c_str()) == 0) return;

    const int err = errno;
    Myr::consoleLine("linux file write error: " + temp + " -> " + target + ": rename: " + errnoText(err));
    Myr::consoleLine("  perfoming an unsafe non-atomic write instead");
    writeDirect(target, bytes);
    if (::unlink(temp.c_str()) != 0) throw Myr::IoError(temp + ": unlink: " + errnoText(errno));
}

void replaceFileAtomic(const std::string& target, const std::string& bytes) {
    const std::size_t slash = target.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
    const std::string temp = writeTempFile(prefix, bytes);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw Myr::IoError(temp + " -> " + target + ": rename: " + errnoText(err));
    }
}

void appendTextLine(const std::string& path, const std::string& line) {
    appendTextBytes(path, Myr::toTextMode(line + "\n"));
}

namespace {

std::atomic<bool> appendHookSet{false};
std::mutex appendHookMutex;

std::function<int(AppendStep)>& appendHook() {
    static auto* const hook = new std::function<int(AppendStep)>;
    return *hook;
}

int runAppendHook(AppendStep step) {
    if (!appendHookSet.load()) return 0;
    std::function<int(AppendStep)> hook;
    {
        std::lock_guard<std::mutex> lock(appendHookMutex);
        hook = appendHook();
    }
    return hook ? hook(step) : 0;
}

// Where the bytes of one append went, [start, end) in the file, from the
// offset each write leaves behind: with O_APPEND that is the end of what the
// write itself put in, wherever the file ended at that moment.
struct AppendedRun {
    off_t start = 0;
    off_t end = 0;
    bool any = false;   // some bytes reached the file
    bool known = true;  // they are one run at a known place

    void wrote(int fd, ssize_t n) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at < 0) {
            known = false;
        } else if (!any) {
            start = at - n;
            end = at;
        } else if (at - n == end) {
            end = at;
        } else {
            known = false;  // another program wrote or cut between two writes
        }
        any = true;
    }
};

// Takes the bytes of the run out of the file again (through fd, -1 when no
// descriptor is left), so that no torn line stays and bytes written again
// appear once. True when none of them is in the file afterwards.
bool cutBack(int fd, const AppendedRun& run) {
    if (!run.any) return true;
    const int injected = runAppendHook(AppendStep::Cut);
    if (!run.known) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Cut short of them already: cutting to their start would lengthen it.
    if (st.st_size <= run.start) return true;
    // Grown past them: the bytes after them are another program's.
    if (st.st_size > run.end) return false;
    if (injected != 0) return false;
    while (::ftruncate(fd, run.start) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The failure of an append, with its bytes cut back when they can be.
[[noreturn]] void failAppend(int fd, const AppendedRun& run, const std::string& text) {
    if (cutBack(fd, run)) throw Myr::IoError(text);
    throw AppendNotCutBack(text);
}

}  // namespace

void setAppendHook(std::function<int(AppendStep)> hook) {
    std::lock_guard<std::mutex> lock(appendHookMutex);
    appendHookSet = bool(hook);
    appendHook() = std::move(hook);
}

void appendTextBytes(const std::string& path, const std::string& bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.isOpen()) throw Myr::IoError(path + ": openFile: " + errnoText(errno));
    runAppendHook(AppendStep::Opened);
    AppendedRun run;
    if (!writeAll(fd.fd(), bytes, [&](ssize_t n) { run.wrote(fd.fd(), n); })) failAppend(fd.fd(), run, path + ": write: " + errnoText(errno));
    // A second descriptor of the file, for the cut should the close report a
    // late write failure. The close of the first is the one that reports it
    // (each close flushes); without a descriptor to spare, it goes unguarded.
    FileDescriptor spare(::fcntl(fd.fd(), F_DUPFD_CLOEXEC, 0));
    int closed = fd.close();
    int err = errno;
    if (const int injected = runAppendHook(AppendStep::Closed); injected != 0) {
        closed = -1;
        err = injected;
    }
    if (closed != 0) failAppend(spare.fd(), run, path + ": close: " + errnoText(err));
}

int removeStaleTempFiles(const std::string& dir, std::chrono::seconds age) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return 0;
    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    const auto cutoff = std::chrono::system_clock::now() - age;
    int removed = 0;
    while (const dirent* entry = ::readdir(d.get())) {
        const std::string name = entry->d_name;
        if (!isTempFileName(name)) continue;
        const std::string path = prefix + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (changed < cutoff && ::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

std::string defaultDataDirectory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/quorvex";
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (!h.empty() && h.back() == '/') h.pop_back();
    return h + "/.local/share/quorvex";
}

// ---- process life: interrupts ----------------------------------------------------

namespace {

std::atomic<ProcessPhase> currentPhase{ProcessPhase::Starting};

// The pending-interrupt flag as an eventfd counter: readable while set.
int interruptEvent() {
    static const int fd = [] {
        const int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (e < 0) throw Myr::IoError(std::string("eventfd: ") + errnoText(errno));
        return e;
    }();
    return fd;
}

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    return set;
}

}  // namespace

void startSignalWatcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        interruptEvent();
        const sigset_t set = interruptSignals();
        if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
            throw Myr::IoError(std::string("pthread_sigmask: ") + errnoText(rc));
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) != 0) continue;
                if (currentPhase.load() == ProcessPhase::Starting) ::_exit(252);
                postInterrupt();
            }
        }).detach();
    });
}

void setProcessPhase(ProcessPhase phase) {
    // An interrupt that arrived during the downloads and was not taken by a
    // socket wait belongs to the downloads; it must not end what comes next.
    if (currentPhase.exchange(phase) == ProcessPhase::Downloading && phase != ProcessPhase::Downloading)
        takeInterrupt();
}

ProcessPhase processPhase() { return currentPhase.load(); }

void postInterrupt() {
    const std::uint64_t one = 1;
    while (::write(interruptEvent(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool takeInterrupt() {
    std::uint64_t count = 0;
    for (;;) {
        if (::read(interruptEvent(), &count, sizeof count) == sizeof count) return count > 0;
        if (errno != EINTR) return false;
    }
}

int interruptFd() { return interruptEvent(); }

int downloadInterruptFd() { return currentPhase.load() == ProcessPhase::Downloading ? interruptEvent() : -1; }

// ---- threads and accepted connections ---------------------------------------------

namespace {

std::atomic<int> pendingAcceptFailures{0};
std::atomic<int> injectedAcceptError{0};
std::atomic<int> pendingThreadStartFailures{0};

// Takes one injected failure when one is pending.
bool takeInjected(std::atomic<int>& pending) {
    int n = pending.load();
    while (n > 0)
        if (pending.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

}  // namespace

int acceptConnection(int listenFd) {
    if (takeInjected(pendingAcceptFailures)) {
        errno = injectedAcceptError.load();
        return -1;
    }
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void startDetachedThread(std::function<void()> body) {
    if (takeInjected(pendingThreadStartFailures))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
}

struct ReusedThreads::State {
    std::mutex m;
    std::condition_variable cv;      // a body was queued
    std::condition_variable idleCv;  // a body (with its captures) or a thread has ended
    std::deque<std::function<void()>> bodies;
    std::size_t idle = 0;     // threads waiting for a body or about to
    std::size_t running = 0;  // bodies taken and not yet ended with their captures
    int retiring = 0;         // waitUntilIdle calls under way: idle threads end
};

namespace {

constexpr std::chrono::seconds kReusedThreadIdleEnd{1};

// What a body let out: one console line, and the thread goes on. Building the
// line may fail for lack of memory as well; nothing leaves the thread.
void reportEscapedFailure() noexcept {
    try {
        Myr::consoleLine("thread body failed: " + Myr::maskedForLog(Myr::failureText(std::current_exception())));
    } catch (...) {
    }
}

void serveBodies(ReusedThreads::State& state) {
    std::unique_lock<std::mutex> lock(state.m);
    for (;;) {
        const bool woken =
            state.cv.wait_for(lock, kReusedThreadIdleEnd, [&] { return !state.bodies.empty() || state.retiring > 0; });
        --state.idle;
        if (!woken || state.bodies.empty()) {
            state.idleCv.notify_all();
            return;
        }
        std::function<void()> body = std::move(state.bodies.front());
        state.bodies.pop_front();
        ++state.running;
        lock.unlock();
        try {
            body();
        } catch (...) {
            reportEscapedFailure();
        }
        // Counted idle before the captures go: what they hold (a connection's
        // place) is free only once this thread can take the next body.
        lock.lock();
        ++state.idle;
        lock.unlock();
        body = nullptr;
        lock.lock();
        --state.running;
        if (state.running == 0 && state.bodies.empty()) state.idleCv.notify_all();
    }
}

ReusedThreads& backgroundThreads() {
    // Never destroyed: its threads may wait on it until the process ends.
    static ReusedThreads* const threads = new ReusedThreads;
    return *threads;
}

}  // namespace

ReusedThreads::ReusedThreads() : state_(std::make_shared<State>()) {}

void ReusedThreads::run(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->bodies.push_back(std::move(body));
    if (state_->idle >= state_->bodies.size()) {
        state_->cv.notify_one();
        return;
    }
    try {
        startDetachedThread([state = state_] { serveBodies(*state); });
    } catch (...) {
        // Still the last one: the lock was held since the push.
        state_->bodies.pop_back();
        throw;
    }
    ++state_->idle;  // the new thread, which takes a body first
}

void ReusedThreads::waitUntilIdle() {
    std::unique_lock<std::mutex> lock(state_->m);
    ++state_->retiring;
    state_->cv.notify_all();
    state_->idleCv.wait(lock, [&] { return state_->running == 0 && state_->bodies.empty() && state_->idle == 0; });
    --state_->retiring;
}

void runInBackground(const std::string& job, std::function<void()> body) {
    try {
        backgroundThreads().run(std::move(body));
    } catch (...) {
        try {
            // At most one line a second for each kind of job.
            static std::mutex m;
            static auto* const reports = new std::map<std::string, Myr::RateLimitedLine>;
            Myr::RateLimitedLine* report = nullptr;
            {
                std::lock_guard<std::mutex> lock(m);
                report = &(*reports)[job];
            }
            report->line(job + ": " + Myr::failureText(std::current_exception()) + "; skipped");
        } catch (...) {
            // Not even the line could be made: the job is skipped all the same.
        }
    }
}

void waitForBackgroundIdle() { backgroundThreads().waitUntilIdle(); }

void injectAcceptFailures(int count, int error) {
    injectedAcceptError = error;
    pendingAcceptFailures = count;
}

void injectThreadStartFailures(int count) { pendingThreadStartFailures = count; }
