// Game-specific knowledge: the coloured message box that the request pipeline
// puts into a game page to show a failure to the player, placed before the
// game's main content table when the page has the game's frame; and the version
// check that scripts use to compare the running version with the latest one;
// the chat-command split and the turn counters of the ascension state. Safe
// from any thread; the turn counters change one request's state cell.
#pragma once

#include <string>

#include "Myr/Info.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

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

// Splits the chat text ("graf" of the query) into a command word and its
// arguments; no command is acted on yet, so the answer is always false.
bool parseChatCommand(const Myr::Uri& address);

// Appends the counter (name, turns this run of the pane, printed length) to the
// ascension set's "turn counters", numbered again from 1, and saves the state.
// Fails without state or when the stored counters do not read.
void addTurnCounterPrinted(const std::string& name, const std::string& printedLength, const Myr::RefType& ref,
                           const Myr::CharpaneInfo& charpane);
template <typename Length>
void addTurnCounter(const std::string& name, const Length& length, const Myr::RefType& ref,
                    const Myr::CharpaneInfo& charpane) {
    addTurnCounterPrinted(name, Myr::printValue(length), ref, charpane);
}

}  // namespace HardcodedGameStuff
