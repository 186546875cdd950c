#include "Logging.hpp"

#include <cstdio>

#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"

using Myr::RefType;
using Myr::UtcTime;

namespace {

// Runs one queued write; its failure is reported and goes no further.
void runGuardedByLoop(const Myr::LogAction& action) {
    try {
        action();
    } catch (const std::exception& e) {
        Myr::consoleLine("writelog error: " + Myr::failureText(e));
    } catch (...) {
        Myr::consoleLine("writelog error: unknown failure");
    }
}

// A write whose own failure is reported with the writer's prefix.
template <typename F>
Myr::LogAction guarded(const char* prefix, F write) {
    return [prefix, write = std::move(write)] {
        try {
            write();
        } catch (const std::exception& e) {
            Myr::consoleLine(prefix + Myr::failureText(e));
        } catch (...) {
            Myr::consoleLine(std::string(prefix) + "unknown failure");
        }
    };
}

// A write whose failure reaches the writer loop.
Myr::LogAction unguarded(std::string path, std::string line) {
    return [path = std::move(path), line = std::move(line)] { appendTextLine(path, line); };
}

// printf "%<width>.1f".
std::string millisField(const char* format, double ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, ms);
    return buf;
}

}  // namespace

void queueLogAction(const RefType& ref, Myr::LogAction action) { ref.logChannel()->put(std::move(action)); }

void runLogWriter(Myr::LogChannel& channel) {
    for (;;) {
        Myr::LogAction action = channel.take();
        if (!action) return;
        runGuardedByLoop(action);
    }
}

void drainLogChannel(Myr::LogChannel& channel) {
    while (auto action = channel.tryTake()) {
        if (*action) runGuardedByLoop(*action);
    }
}

void log_debug_msg(const RefType& ref, const std::string& message) {
    const UtcTime t = Myr::nowUtc();
    queueLogAction(ref, guarded("log_debug_msg error:", [t, message] {
                       std::string stamp = Myr::printUtcTime(t);
                       if (stamp.size() < 35) stamp.append(35 - stamp.size(), ' ');
                       appendTextLine("debug-log.txt", "[" + stamp + "] " + message);
                   }));
}

void logTiming(const RefType& ref, const std::string& debugMessage, const std::string& line) {
    log_debug_msg(ref, debugMessage);
    queueLogAction(ref, unguarded("timing-log.txt", line));
}

void logTimeUrl(const RefType& ref, const std::string& label, const Myr::Uri& address) {
    const std::string a = Myr::loggedAddress(address);
    logTiming(ref, "logtime url: " + a, label + ": " + a);
}

void logTimeInterval(const RefType& ref, const std::string& label, UtcTime later, UtcTime earlier) {
    const std::string m = millisField("%7.1f", logging_detail::millisBetween(earlier, later));
    logTiming(ref, "logtime interval: " + label + " [" + m + "ms]", "  [" + m + "ms] " + label);
}

void appendLogLine(const RefType& ref, bool detailed, const std::string& fileName, const std::string& line) {
    log_debug_msg(ref, "writing log: " + fileName);
    const std::string path = Myr::getFilePath(detailed ? "detailed log" : "log", Myr::checkPathComponent(fileName));
    queueLogAction(ref, unguarded(path, line));
}

namespace logging_detail {

double millisBetween(UtcTime earlier, UtcTime later) {
    // Nanoseconds are exact; one division rounds once to the nearest double.
    return double((later - earlier).count()) / 1e6;
}

void queueFileDownloadLine(const RefType& ref, const std::string& line) {
    queueLogAction(ref, unguarded("files-downloaded.txt", line));
}

void queueLuaLine(const RefType& ref, const std::string& message, UtcTime t0, UtcTime t1) {
    const std::string line = "[" + millisField("%8.1f", millisBetween(t0, t1)) + "ms] " + message;
    queueLogAction(ref, guarded("lua_log_line error:", [line] { appendTextLine("lua-log.txt", line); }));
    log_debug_msg(ref, "lua-log: " + line);
}

UtcTime retrievalStarts(const RefType& ref, const std::string& label, LastRetrievalCell& cell) {
    log_debug_msg(ref, "log-retrieval/start: " + label);
    const UtcTime t0 = Myr::nowUtc();
    const std::optional<UtcTime> previous = cell.get();
    const std::string startLine =
        previous ? "[" + millisField("%8.1f", millisBetween(*previous, t0)) + "ms wait]   ... doing " + label
                 : "[          start]   ... doing " + label;
    queueLogAction(ref, unguarded("http-log.txt", startLine));
    lua_log_line(ref, startLine, [] {});
    log_debug_msg(ref, "log-retrieval/action: " + startLine);
    return t0;
}

void retrievalEnds(const RefType& ref, const std::string& label, LastRetrievalCell& cell, UtcTime t0) {
    const UtcTime t1 = Myr::nowUtc();
    cell.set(t1);
    const std::string loadLine = "[" + millisField("%8.1f", millisBetween(t0, t1)) + "ms load] " + label;
    queueLogAction(ref, unguarded("http-log.txt", loadLine));
    lua_log_line(ref, loadLine, [] {});
    log_debug_msg(ref, "log-retrieval/done: " + loadLine);
}

}  // namespace logging_detail
