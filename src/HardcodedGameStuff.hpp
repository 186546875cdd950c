// Game-specific knowledge: the coloured message box that the request pipeline
// puts into a game page to show a failure to the player, placed before the
// game's main content table when the page has the game's frame; and the version
// check that scripts use to compare the running version with the latest one.
// Safe from any thread.
#pragma once

#include <string>

namespace HardcodedGameStuff {

// The page with a box holding `message` (inserted unescaped, it may be HTML) in
// the CSS colour `colour`, followed by "<br>", just before the last main-content
// marker that has a character before it and, after it, at least one character
// and then "</body></html>". A page without such a marker gets a plain coloured
// <pre> note at its very top instead.
std::string addColoredMessageToPage(const std::string& colour, const std::string& message,
                                    const std::string& page);

// addColoredMessageToPage in red.
std::string addErrorMessageToPage(const std::string& message, const std::string& page);

// True when the POSIX extended pattern has at least one match in the subject.
bool matchesRegex(const std::string& pattern, const std::string& subject);

// "v" followed by the program version; never fetches anything.
std::string versionTag();

// Fetches the maker's latest-version answer anew (its host is the setting
// Settings::updateHost) and gives the tag it holds, or "?" when the answer is no
// version tag. A failed download is raised.
std::string latestVersion();

// The answer body without any white space when that is a version tag (at most
// 100 characters, "v" then letters, digits, "." and "-"), else "?".
std::string versionFromAnswer(const std::string& body);

}  // namespace HardcodedGameStuff
