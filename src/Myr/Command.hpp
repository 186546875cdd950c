// Loading a request's state sets from the state files of its session, character,
// ascension and day (filling the session set from the game's pages when it lacks
// the character or the day) and saving them back. Runs on the main worker's
// thread inside one request; getCharName is also called from the chat worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Myr/Failure.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// The five sets of the handle's browser session, read from the state files and
// completed from the game when needed. Does not touch the handle's cell.
StateSets loadState(const RefType& ref);
// Writes the session, character, ascension and day sets of the handle's cell,
// each only when its printed form differs from the text its file held when
// this process last read or wrote it (as the loaded sets note it). Nothing
// without a session id or without state; stops with an error at the first file
// whose name cannot be formed or that cannot be written, after the earlier
// files were written.
void saveState(const RefType& ref);
// Empties the handle's session file; fails without a session id.
void resetSessionState(const RefType& ref);

// The hashed session id of the handle's cookie, and the cell's sets as they are
// now (nothing when no state is loaded; a failed cell raises when examined).
std::pair<std::optional<std::string>, Deferred<std::optional<StateSets>>> getSessionIdAndState(const RefType& ref);
// The request's character name; fails when the request has none.
std::string getCharName(const RefType& ref);

// Steps of the load.
StateMap retrieveSessionData(const RefType& ref);
StateMap retrieveDayData(const RefType& ref, StateMap session);
StateSets loadStateFiles(const StateMap& session, std::shared_ptr<StateFiles> files);

}  // namespace Myr
