// The one way to print a console line: the whole line and its line end are
// written and flushed under one mutex, so lines of different threads never mix.
// Tests may install a sink that receives every line instead of the terminal.
// Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace Myr {

enum class ConsoleStream { Out, Err };

// Prints one line on standard output.
void consoleLine(const std::string& line);
// Prints one line on standard error (diagnostics such as "getMatchStr error: ").
void consoleErrorLine(const std::string& line);

using ConsoleSink = std::function<void(ConsoleStream, const std::string&)>;
// Replaces the terminal by `sink` (an empty function restores the terminal).
void setConsoleSink(ConsoleSink sink);

// The console line of a condition that may last (a resource shortage): at
// most one a second is printed, the others are dropped, so the condition
// cannot flood the console.
class RateLimitedLine {
public:
    void line(const std::string& text);

private:
    std::mutex m_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace Myr
