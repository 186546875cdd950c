/*
 * Writes console lines to a terminal stream or to an installed sink, with one mutex guarding both
 * the output and the sink itself.
 */
#include "Myr/Console.hpp"

#include <cstdio>
#include <mutex>

namespace Myr {
namespace {

// Built on first use, so lines can be printed even during static initialisation.
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}

ConsoleSink& sink() {
    static ConsoleSink s;
    return s;
}

void emit(ConsoleStream stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    if (sink()) {
        // The sink runs with the mutex held, so it must not print a console line itself.
        sink()(stream, line);
        return;
    }
    FILE* f = stream == ConsoleStream::Out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

}  // namespace

void consoleLine(const std::string& line) { emit(ConsoleStream::Out, line); }
void consoleErrorLine(const std::string& line) { emit(ConsoleStream::Err, line); }

void RateLimitedLine::line(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_);
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < std::chrono::seconds(1)) return;
        last_ = now;
    }
    // Printed after m_ is released, so a slow console does not hold up callers whose lines are
    // dropped.
    consoleLine(text);
}

void setConsoleSink(ConsoleSink s) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    sink() = std::move(s);
}

}  // namespace Myr
