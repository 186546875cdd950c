// The writers of the diagnostic log files and of the per-character logs. No
// writer touches a file: each queues a write on the handle's log channel, and
// the one log-writer thread (runLogWriter) performs the writes in queue order.
// The writers may be called from any thread and never wait for the disk.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Myr/UtilTypes.hpp"

using LastRetrievalCell = Myr::SharedCell<std::optional<Myr::UtcTime>>;

// Appends a write to the handle's log channel.
void queueLogAction(const Myr::RefType& ref, Myr::LogAction action);

// The log-writer loop: takes the queued writes in order and runs them; the
// lines queued meanwhile for one file are written with one open, write and
// close, in queue order. A write that fails, while its line is built (a lack
// of memory included) or written, prints its writer's prefix ("writelog
// error: " unless the writer has its own) and its failure text, and the loop
// goes on. An empty action ends the loop (how an owner stops the
// thread).
void runLogWriter(Myr::LogChannel& channel);

// Runs the writes queued so far in the calling thread, exactly as the loop
// would, until the channel is empty (for tests and orderly shutdown).
void drainLogChannel(Myr::LogChannel& channel);

// "debug-log.txt": "[<time, 35 columns>] <message>", the time of the call.
void log_debug_msg(const Myr::RefType& ref, const std::string& message);

// Runs the action and logs "[%8.1fms] <message>" with its duration to
// "lua-log.txt" (echoed to the debug log as "lua-log: " + line); gives the
// action's value. A failing action logs nothing and its failure passes on.
template <typename F>
std::invoke_result_t<F&> lua_log_line(const Myr::RefType& ref, const std::string& message, F&& action);

// Logs one page retrieval around the action to "http-log.txt" (a start line,
// "wait" since the session's previous retrieval when there was one, and a
// "load" line), echoed to "lua-log.txt" and the debug log; stores the end time
// in the cell. Gives the action's value.
template <typename F>
std::invoke_result_t<F&> logRetrieval(const Myr::RefType& ref, const std::string& label, LastRetrievalCell& cell,
                                      F&& action);

// The debug message, then the line unchanged to "timing-log.txt".
void logTiming(const Myr::RefType& ref, const std::string& debugMessage, const std::string& line);

// Timing events: "<label>: <address>" (the address masked and cut as logged
// addresses are), and "  [%7.1fms] <label>" for the interval from earlier to
// later; each mirrored as a debug message.
void logTimeUrl(const Myr::RefType& ref, const std::string& label, const Myr::Uri& address);
void logTimeInterval(const Myr::RefType& ref, const std::string& label, Myr::UtcTime later, Myr::UtcTime earlier);

// "retrieve file: <first>" to the debug log, then "<first>  <second>" to
// "files-downloaded.txt", both values in printed form, as logged values are:
// secrets masked, texts over 4 KiB cut.
template <typename A, typename B>
void logFileDownload(const Myr::RefType& ref, const A& first, const B& second);

// "writing log: <name>" to the debug log, then the line unchanged to the file
// of that name in the "detailed log" (flag set) or "log" directory. The name
// must be one path component; the path is resolved, and its failure raised,
// in the caller.
void appendLogLine(const Myr::RefType& ref, bool detailed, const std::string& fileName, std::string line);

// ---- implementation of the templates ---------------------------------------------

namespace logging_detail {

// later - earlier in milliseconds.
double millisBetween(Myr::UtcTime earlier, Myr::UtcTime later);
// Queues the lua-log line of an action timed from t0 to t1 and its debug echo.
void queueLuaLine(const Myr::RefType& ref, const std::string& message, Myr::UtcTime t0, Myr::UtcTime t1);
// Steps before the retrieval: gives its start time.
Myr::UtcTime retrievalStarts(const Myr::RefType& ref, const std::string& label, LastRetrievalCell& cell);
// Steps after the retrieval.
void retrievalEnds(const Myr::RefType& ref, const std::string& label, LastRetrievalCell& cell, Myr::UtcTime t0);

// Queues the line for "files-downloaded.txt".
void queueFileDownloadLine(const Myr::RefType& ref, const std::string& line);

// A value printed as it may be logged: secrets masked, long texts cut.
template <typename T>
std::string printedForLog(const T& v) {
    return Myr::printValue(v);
}
inline std::string printedForLog(const std::string& v) { return Myr::printValue(Myr::cutForLog(v)); }
inline std::string printedForLog(const Myr::Uri& v) { return Myr::loggedAddress(v); }
inline std::string printedForLog(const Myr::FormPairs& v) { return Myr::loggedParamsText(v); }
inline std::string printedForLog(const std::optional<Myr::FormPairs>& v) { return Myr::loggedParamsText(v); }

}  // namespace logging_detail

template <typename A, typename B>
void logFileDownload(const Myr::RefType& ref, const A& first, const B& second) {
    const std::string a = logging_detail::printedForLog(first);
    const std::string b = logging_detail::printedForLog(second);
    log_debug_msg(ref, "retrieve file: " + a);
    logging_detail::queueFileDownloadLine(ref, a + "  " + b);
}

template <typename F>
std::invoke_result_t<F&> lua_log_line(const Myr::RefType& ref, const std::string& message, F&& action) {
    const Myr::UtcTime t0 = Myr::nowUtc();
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        action();
        logging_detail::queueLuaLine(ref, message, t0, Myr::nowUtc());
    } else {
        auto value = action();
        logging_detail::queueLuaLine(ref, message, t0, Myr::nowUtc());
        return value;
    }
}

template <typename F>
std::invoke_result_t<F&> logRetrieval(const Myr::RefType& ref, const std::string& label, LastRetrievalCell& cell,
                                      F&& action) {
    const Myr::UtcTime t0 = logging_detail::retrievalStarts(ref, label, cell);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        action();
        logging_detail::retrievalEnds(ref, label, cell, t0);
    } else {
        auto value = action();
        logging_detail::retrievalEnds(ref, label, cell, t0);
        return value;
    }
}
