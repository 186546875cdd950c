/*
 * Runs code under test in a controlled process environment and records what it does. Helpers for
 * files, sockets and /proc sit under small objects that change process-wide state (working
 * directory, environment, console sink, address-space limit) and undo the change on destruction.
 * The console capture and the fake handle keep their data in a mutex-guarded block held by
 * shared_ptr, which the callbacks they hand out also hold, so a callback can outlive the object.
 * Waiting is done by polling: waitForLines and waitForCalls repeat a locked or file-based count
 * through waitUntil. Since environment and working directory belong to the whole process, objects
 * that touch the same one must be destroyed in reverse order of creation.
 */
#include "support/TestKit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Logging.hpp"
#include "Platform.hpp"

namespace fs = std::filesystem;

namespace {

// Keeps "unset" (nullopt) apart from "set but empty" (an empty string), which restoreVar needs to
// put back the exact earlier state. The value is copied because a later setenv or unsetenv may
// invalidate the pointer getenv returned.
std::optional<std::string> getVar(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void restoreVar(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

std::string procDir(pid_t pid) { return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid); }

// Port and address are stored in network byte order, as the socket calls expect. The cast keeps
// the low 16 bits of the port, so it must lie in 0 to 65535: 70000 would become 4464.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer, and
// templ holds the real directory name afterwards. The caller owns the directory and has to remove
// it.
std::string makeTempDir(const char* prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
}

}  // namespace

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // Streaming an empty file sets the fail bit on s, but str() still gives "", so an empty file
    // reads as empty text and not as an error.
    s << in.rdbuf();
    return s.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    const fs::path p(path);
    // A bare name such as "a.txt" has no parent path and skips this step; "x/y/a.txt" gets "x/y"
    // created first, since ofstream does not create directories.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << bytes;
}

bool fileExists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> debugMessages() {
    std::vector<std::string> out;
    std::string text = fileExists("debug-log.txt") ? readFileBytes("debug-log.txt") : "";
    // A line counts once its newline is in the file: with "a\nb" the loop yields "a" and leaves
    // "b" out, so a message still being written is not returned half done.
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The cut is made at the first "] ", so "[12:00] x] y" gives "x] y": a later "] " inside
        // the message stays.
        out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
}

std::vector<std::string> listDirectory(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives entries in no specified order; sorting makes results comparable
    // between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string browse(int port, const std::string& raw) {
    FileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    ::send(s.fd(), raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Reads until recv gives 0 (the peer closed) or an error; in both cases what arrived so far is
    // the answer. There is no time limit here, so a peer that keeps the connection open keeps the
    // caller waiting; browseMany has a deadline.
    for (ssize_t n; (n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    return out;
}

int threadCount(pid_t pid) {
    std::ifstream status(procDir(pid) + "/status");
    // rfind with position 0 tests for a prefix. For "Threads:\t7" substr(8) leaves "\t7", and stoi
    // skips the tab and gives 7. If the status file cannot be opened, the first getline fails and
    // the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

int descriptorCount(pid_t pid) {
    std::error_code ec;
    int n = 0;
    // Uses the error_code forms so that a process that is gone gives -1 instead of an exception.
    // When a process counts itself, the descriptor the iterator has open on the fd directory is
    // listed too; compare two counts rather than relying on the absolute number.
    for (fs::directory_iterator it(procDir(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
}

// The kernel reports VmSize in kB, hence the factor: "VmSize:\t 2048 kB" gives 2048 * 1024 =
// 2097152 bytes. stoull stops at the blank before the unit.
std::size_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Defined here so that the header needs no <sys/resource.h>.
struct AddressSpaceLimit::Saved {
    rlimit limit{};
};

// Lowers the soft limit and leaves the hard one alone, because an unprivileged process may raise
// its soft limit again only up to the hard limit; lift() depends on that. With 100 MiB mapped and
// extra at 16 MiB, the new soft limit is 116 MiB. The block for the old limit is allocated before
// the size is measured, so it does not count against extra.
AddressSpaceLimit::AddressSpaceLimit(std::size_t extra) : saved_(std::make_unique<Saved>()) {
    if (::getrlimit(RLIMIT_AS, &saved_->limit) != 0) throw std::runtime_error("getrlimit(RLIMIT_AS) failed");
    rlimit limited = saved_->limit;
    limited.rlim_cur = mappedBytes() + extra;
    if (::setrlimit(RLIMIT_AS, &limited) != 0) throw std::runtime_error("setrlimit(RLIMIT_AS) failed");
}

AddressSpaceLimit::~AddressSpaceLimit() { lift(); }

// saved_ also serves as the flag that the limit is still in force: after the first call it is
// null, so a second call, or the destructor after an explicit lift(), changes nothing.
void AddressSpaceLimit::lift() {
    if (saved_) ::setrlimit(RLIMIT_AS, &saved_->limit);
    saved_.reset();
}

// Decided at compile time by the sanitizer macros. The texts are string literals, so the caller
// has nothing to free.
const char* addressSpaceLimitUnusable() {
#if defined(__SANITIZE_ADDRESS__)
    return "the address sanitizer reserves more address space than any limit leaves";
#elif defined(__SANITIZE_THREAD__)
    return "the thread sanitizer reserves more address space than any limit leaves";
#else
    return nullptr;
#endif
}

// The child sends body's text through a pipe, and its exit status travels separately through
// waitpid. Status 3 means that body threw a std::exception, 4 that writing the text failed. The
// child leaves by _exit, so exit handlers and static destructors inherited from the parent do not
// run in it, and stdio output that body left unflushed is dropped.
ChildOutcome runInChild(const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("runInChild: no pipe");
    // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of
    // pending output and the same text could appear twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("runInChild: no child");
    if (pid == 0) {
        ::close(ends[0]);
        int code = 0;
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("uncaught: ") + e.what();
            code = 3;
        }
        // write may take less than asked for when the text exceeds the room in the pipe, so the
        // loop goes on from what was accepted.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(4);
            done += std::size_t(n);
        }
        ::_exit(code);
    }
    ::close(ends[1]);
    ChildOutcome outcome;
    char buffer[4096];
    // The pipe is drained before waitpid: a child with more text than the pipe holds blocks in
    // write until someone reads, and waiting first would leave both processes stuck. A read of 0
    // comes when no process has the write end open any more, which is why the parent closed its
    // own copy above.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        outcome.text.append(buffer, std::size_t(n));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // waitpid is called without flags that report stopped children, so the status is either a
    // signal or an exit: a child killed by signal 6 gives "signal 6", one whose body threw gives
    // "exit 3".
    outcome.ending = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                         : "exit " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

// Each round opens connections up to the allowed number, polls them together for the time left,
// then serves those that are ready. With 5 requests and concurrent at 2, the third connection
// opens in the round after one of the first two ends. If concurrent is 0 nothing is opened, and
// the requests get the "not sent" text once the limit has passed.
std::vector<std::string> browseMany(int port, const std::vector<std::string>& raws, std::size_t concurrent,
                                    std::chrono::milliseconds limit) {
    struct Open {
        FileDescriptor fd;
        // Position in raws and in answers; connections end in varying order, and this keeps each
        // answer with its request.
        std::size_t index;
        bool sent = false;
    };
    std::vector<std::string> answers(raws.size());
    std::vector<Open> open;
    std::size_t next = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (next < raws.size() || !open.empty()) {
        while (next < raws.size() && open.size() < concurrent) {
            FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            const sockaddr_in a = loopback(port);
            // A non-blocking connect normally reports EINPROGRESS, and its real result shows up
            // later through poll. Another error settles this request at once, and the loop goes on
            // to the next without using up a slot.
            if (::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                answers[next++] = "connect failed";
                continue;
            }
            open.push_back(Open{std::move(fd), next++});
        }
        // The cast rounds down to whole milliseconds, so less than 1 ms left counts as the end.
        // This also keeps a negative time-out, which would make poll wait forever, from being
        // passed on.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::vector<pollfd> waits;
        // Built in the order of open, so waits[i] belongs to open[i]. A new connection waits until
        // it is writable, which signals that connecting has finished, well or badly; after sending
        // it waits for data.
        for (const Open& o : open) waits.push_back({o.fd.fd(), short(o.sent ? POLLIN : POLLOUT), 0});
        if (::poll(waits.data(), waits.size(), int(left.count())) < 0 && errno != EINTR) break;
        // Goes backwards because erasing entry i shifts the entries after it, which have been
        // handled already; those still to come keep matching their waits entry.
        for (std::size_t i = open.size(); i-- > 0;) {
            Open& o = open[i];
            bool done = false;
            // A refused connection is reported here as well, since poll flags errors unasked. The
            // send then fails and gives the same text as an immediate connect error.
            if (!o.sent && waits[i].revents) {
                const std::string& raw = raws[o.index];
                // A request fits in the socket buffer, so one send takes it whole.
                if (::send(o.fd.fd(), raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size())) {
                    o.sent = true;
                } else {
                    answers[o.index] = "connect failed";
                    done = true;
                }
            } else if (o.sent && waits[i].revents) {
                char buf[4096];
                // One recv per round is enough: if more data is pending, the next poll returns at
                // once.
                const ssize_t n = ::recv(o.fd.fd(), buf, sizeof buf, 0);
                if (n > 0) answers[o.index].append(buf, std::size_t(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR)) done = true;
            }
            if (done) open.erase(open.begin() + long(i));
        }
    }
    // The marker is appended, so a partial answer stays visible in front of it. Requests from next
    // onward never had a connection and get the other text.
    for (const Open& o : open) answers[o.index] += "(no end within the limit)";
    for (std::size_t i = next; i < raws.size(); ++i) answers[i] = "(not sent within the limit)";
    return answers;
}

// ---- TempWorkdir ----------------------------------------------------------------

TempWorkdir::TempWorkdir() {
    // The old directory and variable are read before anything is changed, as the destructor puts
    // back exactly these values.
    oldCwd_ = fs::current_path().string();
    oldDirectoryVar_ = getVar("QUORVEX_DIRECTORY");
    path_ = makeTempDir("quorvex-test-");
    fs::create_directories(path_ + "/cache/data");
    fs::create_directories(path_ + "/scripts");
    fs::create_directories(path_ + "/data");
    fs::current_path(path_);
    ::setenv("QUORVEX_DIRECTORY", dataDir().c_str(), 1);
}

// Leaves the directory before deleting it, and uses error_code overloads so that failed cleanup
// does not throw out of a destructor. The walk visits a directory before its contents, so a
// directory gets its owner rights back before the iterator has to open it.
TempWorkdir::~TempWorkdir() {
    std::error_code ec;
    fs::current_path(oldCwd_, ec);
    restoreVar("QUORVEX_DIRECTORY", oldDirectoryVar_);
    // Tests may leave read-only files or directories behind; make them removable.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// ---- ConsoleCapture ---------------------------------------------------------------

struct ConsoleCapture::Shared {
    // Guards lines: the sink may be called from one thread while a test reads or clears from
    // another.
    mutable std::mutex m;
    std::vector<std::pair<Myr::ConsoleStream, std::string>> lines;
};

// The sink captures its own shared_ptr, not this, so a call still running while the capture is
// destroyed writes into memory that is still alive.
ConsoleCapture::ConsoleCapture() : shared_(std::make_shared<Shared>()) {
    Myr::setConsoleSink([s = shared_](Myr::ConsoleStream stream, const std::string& line) {
        std::lock_guard<std::mutex> lock(s->m);
        s->lines.emplace_back(stream, line);
    });
}

// Sets a null sink and not whichever was there before, so captures cannot be nested: ending an
// inner one does not bring back the outer one.
ConsoleCapture::~ConsoleCapture() { Myr::setConsoleSink(nullptr); }

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    std::vector<std::string> r;
    for (const auto& [stream, line] : shared_->lines) r.push_back(line);
    return r;
}

std::vector<std::string> ConsoleCapture::out() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    std::vector<std::string> r;
    for (const auto& [stream, line] : shared_->lines)
        if (stream == Myr::ConsoleStream::Out) r.push_back(line);
    return r;
}

std::vector<std::string> ConsoleCapture::err() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    std::vector<std::string> r;
    for (const auto& [stream, line] : shared_->lines)
        if (stream == Myr::ConsoleStream::Err) r.push_back(line);
    return r;
}

void ConsoleCapture::clear() {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->lines.clear();
}

// Takes the lock anew for each check, leaving the sink free to append in between. The count is of
// lines held now, from both streams, so clear() starts it again at zero.
bool ConsoleCapture::waitForLines(std::size_t n, std::chrono::milliseconds limit) const {
    return waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(shared_->m);
            return shared_->lines.size() >= n;
        },
        limit);
}

// ---- FakeHandle -------------------------------------------------------------------

struct FakeHandle::Shared {
    struct Page {
        std::string text;
        Myr::HeaderList headers;
        std::optional<std::string> finalUri;
        // Looked at by processPage alone; the two retrieve operations answer with text even when
        // it is set.
        std::optional<std::string> failure;
    };
    mutable std::mutex m;
    Myr::Uri base;
    std::map<std::string, Page> pages;
    std::string status = "{}";
    std::optional<std::string> cookie = "PHPSESSID=abc123";
    std::optional<std::string> charName = "Tester";
    std::vector<Fetch> fetches;
    int statusReads = 0;
    std::vector<std::vector<std::string>> stored;

    // The canned page for a request; throws when there is none.
    Page lookup(const std::string& op, const Myr::Uri& uri, const Myr::OptionalForm& form,
                Myr::Uri& finalUri) {
        std::lock_guard<std::mutex> lock(m);
        // Recorded before the lookup, so a request that ends in "no canned page" still shows up in
        // fetches() and fetchCount().
        fetches.push_back({op, uri, form});
        const Myr::Uri resolved = uri.resolvedAgainst(base);
        // The more exact key wins. With pages for "/x.php" and "/x.php?a=1", a request with "?a=1"
        // gets the second, and one with "?a=2" falls back to the first.
        auto it = pages.find(resolved.path + resolved.query);
        if (it == pages.end()) it = pages.find(resolved.path);
        if (it == pages.end()) throw Myr::UserError("no canned page for " + resolved.toString());
        finalUri = resolved;
        // A page's own final address may be relative and is resolved on the base; if it does not
        // parse, the resolved request address stays.
        if (it->second.finalUri) {
            auto parsed = Myr::Uri::parseReference(*it->second.finalUri);
            if (parsed) finalUri = parsed->resolvedAgainst(base);
        }
        return it->second;
    }
};

FakeHandle::FakeHandle(const std::string& serverBase)
    : shared_(std::make_shared<Shared>()),
      state_(std::make_shared<Myr::StateCell>()),
      sessionData_(std::make_shared<Myr::SessionDataType>()),
      logChannel_(std::make_shared<Myr::LogChannel>()) {
    auto base = Myr::Uri::parseAbsolute(serverBase);
    if (!base) throw std::invalid_argument("FakeHandle: not an absolute URI: " + serverBase);
    shared_->base = *base;
}

void FakeHandle::setPage(const std::string& pathOrPathQuery, const std::string& text, Myr::HeaderList headers,
                         std::optional<std::string> finalUri) {
    std::lock_guard<std::mutex> lock(shared_->m);
    // Replaces the whole entry, including a failure set earlier. To have both a text and a failure
    // on one path, call setPage first and setProcessFailure after it.
    shared_->pages[pathOrPathQuery] = {text, std::move(headers), std::move(finalUri), std::nullopt};
}

void FakeHandle::setProcessFailure(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(shared_->m);
    // Keeps the text of an existing page. For an unknown path it creates an empty one, so the
    // retrieve operations then answer "" there instead of throwing.
    shared_->pages[path].failure = text;
}

void FakeHandle::setStatus(const std::string& json) {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->status = json;
}

// Cookie and character name are copied into a handle when ref() builds it, so a change reaches
// handles made afterwards. Pages and status are looked up at call time and change for existing
// handles too.
void FakeHandle::setCookie(std::optional<std::string> cookie) {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->cookie = std::move(cookie);
}

void FakeHandle::setCharName(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->charName = std::move(name);
}

Myr::RefType FakeHandle::ref() const {
    auto s = shared_;
    // Makes the two retrieve operations from one body that differs in the recorded name. op is
    // kept as a bare pointer, which holds because string literals are passed in.
    auto retrieve = [s](const char* op) {
        return [s, op](const Myr::RefType&, const Myr::Uri& uri, const Myr::OptionalForm& form) {
            Myr::Uri finalUri;
            auto page = s->lookup(op, uri, form, finalUri);
            return Myr::PageResult{page.text, finalUri, page.headers};
        };
    };
    auto process = [s](const Myr::RefType&, const Myr::Uri& uri,
                       const Myr::OptionalForm& form) -> Myr::ProcessResult {
        Myr::Uri finalUri;
        auto page = s->lookup("processPage", uri, form, finalUri);
        if (page.failure) return Myr::ProcessFailure{*page.failure, finalUri};
        return Myr::ProcessSuccess{page.text, finalUri};
    };
    auto readstatus = [s](const Myr::RefType&) {
        std::lock_guard<std::mutex> lock(s->m);
        ++s->statusReads;
        return s->status;
    };
    // Counts into the same number as readstatus, so statusReads() is the sum of both.
    auto refreshstatus = [s](const Myr::RefType&) {
        std::lock_guard<std::mutex> lock(s->m);
        ++s->statusReads;
    };

    Myr::ConnectionType conn;
    {
        std::lock_guard<std::mutex> lock(s->m);
        conn.connCookie = s->cookie;
        conn.connServerUri = s->base;
        conn.connCharName = s->charName;
    }
    conn.connUserAgent = "quorvex-test";
    conn.connStoreSession = [s](const std::string& id, const Myr::Uri& server, const std::string& name) {
        std::lock_guard<std::mutex> lock(s->m);
        s->stored.push_back({id, server.toString(), name});
    };
    return Myr::RefType(process, retrieve("rawRetrievePage"), retrieve("nochangeRawRetrievePage"), readstatus,
                        refreshstatus, std::move(conn), state_, sessionData_, logChannel_);
}

int FakeHandle::fetchCount() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    return int(shared_->fetches.size());
}

// Compares the resolved path without its query: on the default base, "main.php?x=1" counts for
// "/main.php".
int FakeHandle::fetchCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(shared_->m);
    int n = 0;
    for (const auto& f : shared_->fetches)
        if (f.uri.resolvedAgainst(shared_->base).path == path) ++n;
    return n;
}

int FakeHandle::statusReads() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    return shared_->statusReads;
}

std::vector<FakeHandle::Fetch> FakeHandle::fetches() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    return shared_->fetches;
}

std::vector<std::vector<std::string>> FakeHandle::storedSessions() const {
    std::lock_guard<std::mutex> lock(shared_->m);
    return shared_->stored;
}

void FakeHandle::drainLog() const { drainLogChannel(*logChannel_); }

// ---- XdgOpenRecorder --------------------------------------------------------------

XdgOpenRecorder::XdgOpenRecorder(bool present) {
    dir_ = makeTempDir("quorvex-bin-");
    record_ = dir_ + "/calls.txt";
    oldPath_ = getVar("PATH");
    // The old PATH stays behind the new directory so that other programs are still found. If PATH
    // was unset, no colon is added, because an empty entry would stand for the current directory.
    if (present) {
        const std::string script = dir_ + "/xdg-open";
        // Appends "<count>" and one line per argument; the whole record is
        // written by one printf so concurrent calls do not interleave.
        writeFileBytes(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record_ + "'\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir_ + (oldPath_ ? ":" + *oldPath_ : std::string())).c_str(), 1);
    } else {
        ::setenv("PATH", dir_.c_str(), 1);
    }
}

XdgOpenRecorder::~XdgOpenRecorder() {
    restoreVar("PATH", oldPath_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Reads the record from the start on each call. The file does not exist until the first recorded
// call, so a failed read means no calls.
std::vector<std::vector<std::string>> XdgOpenRecorder::calls() const {
    std::vector<std::vector<std::string>> calls;
    std::string text;
    try {
        text = readFileBytes(record_);
    } catch (const std::exception&) {
        return calls;
    }
    std::istringstream in(text);
    std::string line;
    // Each record is a count followed by that many lines: "2", "a", "b c", "0" gives one call with
    // two arguments and one with none.
    while (std::getline(in, line)) {
        std::size_t n = 0;
        try {
            n = std::stoul(line);
        } catch (const std::exception&) {
            break;
        }
        std::vector<std::string> args;
        for (std::size_t i = 0; i < n && std::getline(in, line); ++i) args.push_back(line);
        if (args.size() < n) break;  // a record still being written
        calls.push_back(std::move(args));
    }
    return calls;
}

bool XdgOpenRecorder::waitForCalls(std::size_t n, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return calls().size() >= n; }, limit);
}

// ---- ReplacedFiles ------------------------------------------------------------------

ReplacedFiles::ReplacedFiles(const std::string& dir) : dir_(dir) {
    // Opening needs read permission on each entry; one that cannot be opened makes the constructor
    // throw.
    for (const std::string& name : listDirectory(dir)) {
        FileDescriptor fd(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd() < 0) throw std::runtime_error("cannot open " + dir + "/" + name);
        held_.emplace_back(name, std::move(fd));
    }
}

std::vector<std::string> ReplacedFiles::names() const {
    std::vector<std::string> out;
    for (const auto& [name, fd] : held_) {
        struct stat held {}, now {};
        // Inode numbers are unique only within a device, so both are compared. A name that can no
        // longer be looked up counts as changed. A file rewritten in place keeps its inode and is
        // not reported, nor is a file added after construction.
        if (::fstat(fd.fd(), &held) != 0 || ::stat((dir_ + "/" + name).c_str(), &now) != 0 || held.st_ino != now.st_ino ||
            held.st_dev != now.st_dev)
            out.push_back(name);
    }
    return out;
}
