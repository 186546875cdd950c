// The shared request records: the request handle RefType, one request's view of
// its game-server connection ConnectionType, the per-server-session record
// ServerSessionType and its caches SessionDataType, plus the state cell and the
// log channel they carry. Records are immutable once built and safe to read from
// any thread; the cells inside them take and replace their whole value under a
// mutex of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Myr/Concurrency.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Uri.hpp"

namespace Myr {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
UtcTime nowUtc();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A queued log write: run on the log-writer thread, in queue order.
using LogAction = std::function<void()>;
using LogChannel = Channel<LogAction>;
using LogChannelPtr = std::shared_ptr<LogChannel>;

// Defined by Myr.HttpLowlevel: the request queue of a channel worker.
class ConnectionChannel;
using ConnectionChannelPtr = std::shared_ptr<ConnectionChannel>;

// Defined by the script bridge: the item lookup tables of a server session.
struct ItemTables;
// One record of the item cache file "cache/data/items": (field name, field
// value) pairs in file order; written by the data-file updater, read by the
// item tables.
using ItemRecord = std::vector<std::pair<std::string, std::string>>;

// A mutable cell whose whole value is read and replaced under a mutex.
template <typename T>
class SharedCell {
public:
    SharedCell() = default;
    explicit SharedCell(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard<std::mutex> lock(m_);
        return value_;
    }
    void set(T v) {
        std::lock_guard<std::mutex> lock(m_);
        value_ = std::move(v);
    }
    // Changes the value in place, f(value&), in one step.
    template <typename F>
    void update(F&& f) {
        std::lock_guard<std::mutex> lock(m_);
        f(value_);
    }

private:
    mutable std::mutex m_;
    T value_{};
};

// ---- state sets -------------------------------------------------------------

using StateMap = std::map<std::string, std::string>;
// One state set: a map, or the failure of reading it (raised where it is used).
using StateSet = Deferred<StateMap>;

// What a loaded state knows of its files, shared by every copy of the sets
// loaded together: the state directory (made sure of once per load) and the
// text of each state file as this process last read or wrote it, so that a
// save rewrites only the files whose sets changed. Safe from any thread.
class StateFiles {
public:
    explicit StateFiles(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }  // ends with "/"

    // The text noted for the file (by name), nothing when none was noted.
    std::optional<std::string> text(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_);
        auto it = texts_.find(name);
        if (it == texts_.end()) return std::nullopt;
        return it->second;
    }
    void noteText(const std::string& name, std::string text) {
        std::lock_guard<std::mutex> lock(m_);
        texts_[name] = std::move(text);
    }

private:
    const std::string directory_;
    mutable std::mutex m_;
    std::map<std::string, std::string> texts_;
};

// Five sets, each empty unless given, and what the load knew of their files
// (none for sets not read from files: a save then writes every file).
struct StateSets {
    StateSet request = StateMap{};
    StateSet session = StateMap{};
    StateSet character = StateMap{};
    StateSet ascension = StateMap{};
    StateSet day = StateMap{};
    std::shared_ptr<StateFiles> files = nullptr;
};

struct NoState {};
// No state, the five sets, or the failure of a change that could not be applied.
using StateContent = std::variant<NoState, StateSets, std::exception_ptr>;

class StateCell {
public:
    StateContent get() const {
        std::lock_guard<std::mutex> lock(m_);
        return content_;
    }
    void set(StateContent c) {
        std::lock_guard<std::mutex> lock(m_);
        content_ = std::move(c);
    }

private:
    mutable std::mutex m_;
    StateContent content_ = NoState{};
};
using StateCellPtr = std::shared_ptr<StateCell>;

// ---- records ------------------------------------------------------------------

struct PageResult {
    std::string pageText;
    Uri finalUri;
    HeaderList pageHeaders;
};

// processPage gives a failure (text shown to the player, the URI it concerns)
// or a success (processed page text, final URI, and whether the text carries
// the red box of a failed page script: it is HTML then, whatever the game's
// type of the page was).
struct ProcessFailure {
    std::string text;
    Uri uri;
};
struct ProcessSuccess {
    std::string pageText;
    Uri finalUri;
    bool failureBox = false;
};
using ProcessResult = std::variant<ProcessFailure, ProcessSuccess>;

struct ConnectionType {
    std::optional<std::string> connCookie;
    std::string connUserAgent;
    // The game server's base; a base that is no absolute URI fails where it
    // is first read, in the worker, so the browser gets the failure page.
    Deferred<Uri> connServerUri;
    ConnectionChannelPtr connChannel;
    std::optional<std::string> connCharName;
    // (hashed session id, server URI, character name): records the session.
    std::function<void(const std::string&, const Uri&, const std::string&)> connStoreSession;
};

struct SessionDataType {
    // The status document cache. Emptying bumps the generation; a fetch stores
    // its result only when the generation it started under is still current, so
    // a status fetched before a retrieval is never served after it.
    struct StatusCache {
        std::optional<std::string> text;
        std::uint64_t generation = 0;
    };
    SharedCell<StatusCache> statusCache;
    std::mutex statusLock;  // held while the main handle reads or fetches the status
    SharedCell<std::optional<UtcTime>> lastRetrievalTime;
    SharedCell<std::shared_ptr<ItemTables>> itemsCache;

    void clearStatusCache();
};
using SessionDataPtr = std::shared_ptr<SessionDataType>;

struct ServerSessionType {
    ConnectionChannelPtr chatConnChannel;
    ConnectionChannelPtr mainConnChannel;
    SessionDataPtr serverSessionData;
};

struct RefType;
using OptionalForm = std::optional<FormPairs>;
using ProcessPageOp = std::function<ProcessResult(const RefType&, const Uri&, const OptionalForm&)>;
using RetrievePageOp = std::function<PageResult(const RefType&, const Uri&, const OptionalForm&)>;
using ReadStatusOp = std::function<std::string(const RefType&)>;
using RefreshStatusOp = std::function<void(const RefType&)>;

// The request handle. Copies share the cells, the channels and the session data.
// The logging-only handle (built by logOnly) carries only logChannel; reading any
// other member raises the missing-field failure naming the place it was built.
struct RefType {
    RefType(ProcessPageOp processPage, RetrievePageOp rawRetrievePage,
            RetrievePageOp nochangeRawRetrievePage, ReadStatusOp readstatus,
            RefreshStatusOp refreshstatus, ConnectionType connection, StateCellPtr state,
            SessionDataPtr sessionData, LogChannelPtr logChannel);

    // file and line default to the caller's place (builtins rather than
    // std::source_location, which the fuzz build's clang lacks).
    static RefType logOnly(LogChannelPtr logChannel, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE());

    const ProcessPageOp& processPage() const;
    const RetrievePageOp& rawRetrievePage() const;
    const RetrievePageOp& nochangeRawRetrievePage() const;
    const ReadStatusOp& readstatus() const;
    const RefreshStatusOp& refreshstatus() const;
    const ConnectionType& connection() const;
    const StateCellPtr& state() const;
    const SessionDataPtr& sessionData() const;
    const LogChannelPtr& logChannel() const;

    // A copy with connection replaced (the login copy keeps every other member).
    RefType withConnection(ConnectionType c) const;

private:
    RefType() = default;
    [[noreturn]] void missing(const char* member) const;

    std::optional<ProcessPageOp> processPage_;
    std::optional<RetrievePageOp> rawRetrievePage_;
    std::optional<RetrievePageOp> nochangeRawRetrievePage_;
    std::optional<ReadStatusOp> readstatus_;
    std::optional<RefreshStatusOp> refreshstatus_;
    std::optional<ConnectionType> connection_;
    std::optional<StateCellPtr> state_;
    std::optional<SessionDataPtr> sessionData_;
    LogChannelPtr logChannel_;
    std::string builtAt_;
};

// The failure of reading a member that a record was built without.
class MissingFieldError : public Failure {
public:
    using Failure::Failure;
};

}  // namespace Myr
