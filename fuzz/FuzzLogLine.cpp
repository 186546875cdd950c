// Feeds arbitrary bytes to the detailed-log readers as a whole log: the
// per-turn summary and the fight lines, each line through the record readers.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzFeed.hpp"
#include "LogParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietConsole();
    if (size > 100000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)LogParser::summarizeLog(text);
    } catch (const std::exception&) {
    }
    try {
        (void)LogParser::summarizeFights(text);
    } catch (const std::exception&) {
    }
    return 0;
}
