#include "Logging.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "Myr/Console.hpp"
#include "Myr/Failure.hpp"
#include "Myr/Mask.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"

using Myr::RefType;
using Myr::UtcTime;

namespace {

const char* const kLoopPrefix = "writelog error: ";

// One line for one file, as the writers queue it. The loop recognises these
// among the queued actions and writes the lines of one file together; run on
// its own, it appends its line.
struct LineWrite {
    std::string path;
    std::string text;                 // the line, or the message of a debug line
    std::optional<UtcTime> stamp;     // debug lines: their time, printed by the writer
    const char* failurePrefix;        // how a failed write of this line is reported

    // The line as it goes into the file (without its line end).
    void appendLine(std::string& out) const {
        if (stamp) {
            std::string printed = Myr::printUtcTime(*stamp);
            if (printed.size() < 35) printed.append(35 - printed.size(), ' ');
            out += '[';
            out += printed;
            out += "] ";
        }
        out += text;
    }
    void operator()() const {
        std::string line;
        appendLine(line);
        appendTextLine(path, line);
    }
};

Myr::LogAction lineWrite(std::string path, std::string text, const char* failurePrefix = kLoopPrefix,
                         std::optional<UtcTime> stamp = std::nullopt) {
    return LineWrite{std::move(path), std::move(text), stamp, failurePrefix};
}

// Prints the failure line of a write. When not even that line can be made
// (memory is that short), it is dropped: the writer must go on.
void reportFailure(const char* prefix, const std::exception_ptr& failure) noexcept {
    try {
        Myr::consoleLine(prefix + Myr::maskedForLog(Myr::failureText(failure)));
    } catch (...) {
    }
}

// Runs a write; its failure is reported with the prefix and goes no further.
template <typename F>
void guarded(const char* prefix, const F& write) noexcept {
    try {
        write();
    } catch (...) {
        reportFailure(prefix, std::current_exception());
    }
}

// Runs one queued action by itself, reported with its writer's prefix.
void runAlone(const Myr::LogAction& action) noexcept {
    const LineWrite* w = action.target<LineWrite>();
    guarded(w ? w->failurePrefix : kLoopPrefix, action);
}

// Writes a run of line writes: the lines of one file in queue order, with one
// open, one write and one close per file. When a file's bytes cannot be built
// (memory included) or written together (a write or close that fails is cut
// back, so none of them stays), its lines are written one at a time, so that
// only a line that fails on its own is lost, with its failure line. When the
// failed batch could not be cut back, its lines are not written again (they
// may be in the file already) and the failure is one line. The other files
// are written all the same.
void writeLines(const std::vector<const LineWrite*>& lines) noexcept {
    for (std::size_t first = 0; first < lines.size(); ++first) {
        const std::string& path = lines[first]->path;
        bool seen = false;  // each file at its first line only
        for (std::size_t j = 0; j < first && !seen; ++j) seen = lines[j]->path == path;
        if (seen) continue;
        try {
            // Built inside the try, so that a failed build frees its memory
            // before the failure is reported.
            std::string bytes, line;
            for (std::size_t i = first; i < lines.size(); ++i) {
                if (lines[i]->path != path) continue;
                line.clear();
                lines[i]->appendLine(line);
                line += '\n';
                Myr::appendTextMode(bytes, line);
            }
            appendTextBytes(path, bytes);
        } catch (const AppendNotCutBack&) {
            // Part of the batch may be in the file: written again, it would
            // show twice. One failure line, with the prefix of its first line.
            reportFailure(lines[first]->failurePrefix, std::current_exception());
        } catch (...) {
            // The buffers are freed by now.
            for (std::size_t i = first; i < lines.size(); ++i)
                if (lines[i]->path == path) guarded(lines[i]->failurePrefix, *lines[i]);
        }
    }
}

// Runs a batch of queued actions in order; consecutive line writes go out
// together. Without memory for the list of its lines, each action runs alone.
void runBatch(const std::vector<Myr::LogAction>& batch) noexcept {
    std::vector<const LineWrite*> lines;
    try {
        lines.reserve(batch.size());  // the pushes below never allocate
    } catch (...) {
        for (const Myr::LogAction& action : batch) runAlone(action);
        return;
    }
    for (const Myr::LogAction& action : batch) {
        if (const LineWrite* w = action.target<LineWrite>()) {
            lines.push_back(w);
            continue;
        }
        writeLines(lines);
        lines.clear();
        runAlone(action);
    }
    writeLines(lines);
}

// A batch stays small enough that its lines are a modest buffer.
constexpr std::size_t kMaxBatch = 1024;

// Makes room for a whole batch once, so that gathering one never allocates;
// false when there is no memory for it (the actions then run one by one).
bool roomForBatch(std::vector<Myr::LogAction>& batch) noexcept {
    if (batch.capacity() >= kMaxBatch) return true;
    try {
        batch.reserve(kMaxBatch);
        return true;
    } catch (...) {
        return false;
    }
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
    std::vector<Myr::LogAction> batch;
    for (;;) {
        Myr::LogAction action = channel.take();
        if (!action) return;
        if (!roomForBatch(batch)) {
            runAlone(action);
            continue;
        }
        batch.clear();
        batch.push_back(std::move(action));
        // Whatever else is queued goes with it, up to the action that ends the loop.
        bool stop = false;
        while (batch.size() < kMaxBatch) {
            std::optional<Myr::LogAction> more = channel.tryTake();
            if (!more) break;
            if (!*more) {
                stop = true;
                break;
            }
            batch.push_back(std::move(*more));
        }
        runBatch(batch);
        if (stop) return;
    }
}

void drainLogChannel(Myr::LogChannel& channel) {
    std::vector<Myr::LogAction> batch;
    while (auto action = channel.tryTake()) {
        if (!*action) continue;
        if (!roomForBatch(batch)) {
            runAlone(*action);
            continue;
        }
        batch.push_back(std::move(*action));
        if (batch.size() >= kMaxBatch) {
            runBatch(batch);
            batch.clear();
        }
    }
    runBatch(batch);
}

void log_debug_msg(const RefType& ref, const std::string& message) {
    queueLogAction(ref, lineWrite("debug-log.txt", message, "log_debug_msg error:", Myr::nowUtc()));
}

void logTiming(const RefType& ref, const std::string& debugMessage, const std::string& line) {
    log_debug_msg(ref, debugMessage);
    queueLogAction(ref, lineWrite("timing-log.txt", line));
}

void logTimeUrl(const RefType& ref, const std::string& label, const Myr::Uri& address) {
    const std::string a = Myr::loggedAddress(address);
    logTiming(ref, "logtime url: " + a, label + ": " + a);
}

void logTimeInterval(const RefType& ref, const std::string& label, UtcTime later, UtcTime earlier) {
    const std::string m = millisField("%7.1f", logging_detail::millisBetween(earlier, later));
    logTiming(ref, "logtime interval: " + label + " [" + m + "ms]", "  [" + m + "ms] " + label);
}

void appendLogLine(const RefType& ref, bool detailed, const std::string& fileName, std::string line) {
    log_debug_msg(ref, "writing log: " + fileName);
    std::string path = Myr::getFilePath(detailed ? "detailed log" : "log", Myr::checkPathComponent(fileName));
    queueLogAction(ref, lineWrite(std::move(path), std::move(line)));
}

namespace logging_detail {

double millisBetween(UtcTime earlier, UtcTime later) {
    // Nanoseconds are exact; one division rounds once to the nearest double.
    return double((later - earlier).count()) / 1e6;
}

void queueFileDownloadLine(const RefType& ref, const std::string& line) {
    queueLogAction(ref, lineWrite("files-downloaded.txt", line));
}

void queueLuaLine(const RefType& ref, const std::string& message, UtcTime t0, UtcTime t1) {
    const std::string line = "[" + millisField("%8.1f", millisBetween(t0, t1)) + "ms] " + message;
    queueLogAction(ref, lineWrite("lua-log.txt", line, "lua_log_line error:"));
    log_debug_msg(ref, "lua-log: " + line);
}

UtcTime retrievalStarts(const RefType& ref, const std::string& label, LastRetrievalCell& cell) {
    log_debug_msg(ref, "log-retrieval/start: " + label);
    const UtcTime t0 = Myr::nowUtc();
    const std::optional<UtcTime> previous = cell.get();
    const std::string startLine =
        previous ? "[" + millisField("%8.1f", millisBetween(*previous, t0)) + "ms wait]   ... doing " + label
                 : "[          start]   ... doing " + label;
    queueLogAction(ref, lineWrite("http-log.txt", startLine));
    lua_log_line(ref, startLine, [] {});
    log_debug_msg(ref, "log-retrieval/action: " + startLine);
    return t0;
}

void retrievalEnds(const RefType& ref, const std::string& label, LastRetrievalCell& cell, UtcTime t0) {
    const UtcTime t1 = Myr::nowUtc();
    cell.set(t1);
    const std::string loadLine = "[" + millisField("%8.1f", millisBetween(t0, t1)) + "ms load] " + label;
    queueLogAction(ref, lineWrite("http-log.txt", loadLine));
    lua_log_line(ref, loadLine, [] {});
    log_debug_msg(ref, "log-retrieval/done: " + loadLine);
}

}  // namespace logging_detail
