// The state store's sets and files: reading, setting and removing one key of one
// of the five state sets in a request's state cell, dropping the fight keys, one
// state file read or written, the state file names, and the JSON snapshot of the
// character, ascension and day sets. Used by the state loading, the request
// pipeline and the script bridge; a state cell belongs to one request's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gmpxx.h>

#include "Myr/Failure.hpp"
#include "Myr/Json.hpp"
#include "Myr/UtilTypes.hpp"

// Reading a cell that holds no state.
class NoStateError : public Myr::Failure {
public:
    NoStateError() : Failure("no state loaded for this request") {}
};

// A set name other than "request", "session", "character", "ascension", "day".
class UnknownStateSetError : public Myr::Failure {
public:
    explicit UnknownStateSetError(const std::string& name);
};

// A state set whose stored text is not one printed map.
class StateParseError : public Myr::Failure {
public:
    StateParseError() : Failure("state set does not read as a printed map") {}
};

// The result of getState: the value found (or nothing), or the failure of the
// lookup, raised where the result is examined.
class StateLookup {
public:
    explicit StateLookup(Myr::Deferred<std::optional<std::string>> r) : result_(std::move(r)) {}
    const std::optional<std::string>& get() const { return result_.get(); }
    operator const std::optional<std::string>&() const { return get(); }  // NOLINT: examining it

private:
    Myr::Deferred<std::optional<std::string>> result_;
};

// The value of key in the named set, as the cell holds it now.
StateLookup getState(const Myr::StateCell& cell, const std::string& set, const std::string& key);
// Sets or removes one key of the named set. A change that cannot be applied to
// the cell (no state, unknown set, a failed cell) raises nothing and leaves the
// cell failed; a named set that did not read as a map raises its error and the
// cell stays as it was.
void setState(Myr::StateCell& cell, const std::string& set, const std::string& key, const std::string& value);
void unsetState(Myr::StateCell& cell, const std::string& set, const std::string& key);
// Removes every day-set key that begins with "fight."; raises at once for a
// failed cell, no state, or a day set that did not read as a map.
void resetFightState(Myr::StateCell& cell);

// The set stored in the state directory under this name; a missing file gives an
// empty set and a console line, a text that is not one printed map (plus at most
// one line feed) a failed set. A name that could leave the state directory is
// refused (UserError) before any file is touched.
Myr::StateSet readStateFile(const std::string& name);
// Replaces the file's content by the set's printed form (atomically). A failed
// set raises its error and leaves the file as it was.
void writeStateFile(const std::string& name, const Myr::StateSet& set);
// The same two in the record's state directory, noting the text read (without
// its line end) or written: saveStateFile writes only when the set's printed
// form differs from the text noted for the file. A failed set raises either way.
Myr::StateSet readStateFile(const std::string& name, Myr::StateFiles& files);
void saveStateFile(const std::string& name, const Myr::StateSet& set, Myr::StateFiles& files);

// State file names.
std::string sessionStateFile(const std::string& sessionId);
std::string characterStateFile(const std::string& character);
std::string ascensionStateFile(const std::string& character, const std::string& ascension);
std::string dayStateFile(const std::string& character, const std::string& ascension, const std::string& day);
std::string dayMapStateFile(const std::string& character, const mpz_class& turnsBeforeRun, const mpz_class& rollover);
std::string chatStateFile(const std::string& character);

// The snapshot of the character, ascension and day sets with the character name,
// ascension number and day that identify them.
Myr::Json stateToJSON(const Myr::StateCell& cell);
// Restores from a snapshot as far as character, ascension and ascension-day
// match the session's; gives the restored categories. Writes no file.
std::vector<std::string> loadStateFromJSON(Myr::StateCell& cell, const Myr::Json& snapshot);
