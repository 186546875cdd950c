/*
 * Builds request handles and guards the reading of their members, beside the clock reading and the
 * status-cache reset. The public constructor fills every optional member, while logOnly starts
 * from an empty handle and notes where it was built. An accessor that finds its member unset
 * throws through missing, which puts that place in the message; logChannel is returned unchecked.
 */
#include "Myr/UtilTypes.hpp"

namespace Myr {

UtcTime nowUtc() {
    // The clock is kept in units of 100 ns, so a printed time has at most seven
    // fraction digits whatever the system clock's resolution.
    using Tick = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // Rounds down, never ahead of the clock: 1.123456789 s gives 1.123456700 s.
    return std::chrono::floor<Tick>(std::chrono::system_clock::now());
}

void SessionDataType::clearStatusCache() {
    // One update under the cell's mutex, so no reader sees the text gone with the old generation.
    statusCache.update([](StatusCache& c) {
        c.text.reset();
        ++c.generation;
    });
}

RefType::RefType(ProcessPageOp processPage, RetrievePageOp rawRetrievePage,
                 RetrievePageOp nochangeRawRetrievePage, ReadStatusOp readstatus,
                 RefreshStatusOp refreshstatus, ConnectionType connection, StateCellPtr state,
                 SessionDataPtr sessionData, LogChannelPtr logChannel)
    : processPage_(std::move(processPage)),
      rawRetrievePage_(std::move(rawRetrievePage)),
      nochangeRawRetrievePage_(std::move(nochangeRawRetrievePage)),
      readstatus_(std::move(readstatus)),
      refreshstatus_(std::move(refreshstatus)),
      connection_(std::move(connection)),
      state_(std::move(state)),
      sessionData_(std::move(sessionData)),
      logChannel_(std::move(logChannel)) {}

RefType RefType::logOnly(LogChannelPtr logChannel, const char* sourceFile, int line) {
    RefType r;
    r.logChannel_ = std::move(logChannel);
    // The place in the sources ("src/QuorvexServer.cpp:57"), not the build machine's path.
    std::string file = sourceFile;
    // The last "/src/" wins, and "/tests/" counts only without one: "/home/u/src/A.cpp" becomes
    // "src/A.cpp". A path with neither stays whole.
    for (const char* top : {"/src/", "/tests/"}) {
        const std::size_t at = file.rfind(top);
        if (at != std::string::npos) {
            file.erase(0, at + 1);
            break;
        }
    }
    r.builtAt_ = file + ":" + std::to_string(line);
    return r;
}

void RefType::missing(const char* member) const {
    throw MissingFieldError(builtAt_ + ": Missing field in record construction Myr.UtilTypes." + member);
}

// Tests only whether the member was given: a null pointer or empty function passed to the
// constructor is returned as it is.
#define QUORVEX_MEMBER(type, name)            \
    const type& RefType::name() const {       \
        if (!name##_) missing(#name);         \
        return *name##_;                      \
    }
QUORVEX_MEMBER(ProcessPageOp, processPage)
QUORVEX_MEMBER(RetrievePageOp, rawRetrievePage)
QUORVEX_MEMBER(RetrievePageOp, nochangeRawRetrievePage)
QUORVEX_MEMBER(ReadStatusOp, readstatus)
QUORVEX_MEMBER(RefreshStatusOp, refreshstatus)
QUORVEX_MEMBER(ConnectionType, connection)
QUORVEX_MEMBER(StateCellPtr, state)
QUORVEX_MEMBER(SessionDataPtr, sessionData)
#undef QUORVEX_MEMBER

const LogChannelPtr& RefType::logChannel() const { return logChannel_; }

// On a logging-only handle the other members stay missing.
RefType RefType::withConnection(ConnectionType c) const {
    RefType r = *this;
    r.connection_ = std::move(c);
    return r;
}

}  // namespace Myr
