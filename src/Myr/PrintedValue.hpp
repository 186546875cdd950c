// The printed-value text form: one line of printable text for every value the
// system stores or logs (state files, data cache, stamps, detailed logs, script
// parameter lists), the lenient reader of that form, and text-mode file bytes.
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "Myr/UtilTypes.hpp"

namespace Myr {

// A UTC time: "2011-03-04 05:06:07.25 UTC" (fraction digits only when nonzero,
// trailing zeros dropped).
std::string printUtcTime(UtcTime t);

// Text-mode file bytes: every LF becomes CR LF on write; every CR LF becomes LF
// on read; a lone CR or LF stays as it is.
std::string toTextMode(const std::string& text);
std::string fromTextMode(const std::string& bytes);

}  // namespace Myr
