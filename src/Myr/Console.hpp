// The one way to print a console line: the whole line and its line end are
// written and flushed under one mutex, so lines of different threads never mix.
// Tests may install a sink that receives every line instead of the terminal.
#pragma once

#include <functional>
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

}  // namespace Myr
