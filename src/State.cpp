/*
 * Reads and edits string maps kept as five named sets in a state cell, and moves sets to and from
 * text files and a JSON snapshot. An edit works on a copy of the cell's content and stores it back
 * as the last step, so an exception on the way leaves the cell as it was. A set can hold a failure
 * in place of its map, which surfaces when get is called on it. Reads and saves that share one
 * StateFiles record compare texts through it, so an unchanged set causes no write.
 */
#include "State.hpp"

#include <cerrno>
#include <variant>

#include "Myr/Console.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "Platform.hpp"

using Myr::Deferred;
using Myr::Json;
using Myr::StateCell;
using Myr::StateContent;
using Myr::StateMap;
using Myr::StateSet;
using Myr::StateSets;

UnknownStateSetError::UnknownStateSetError(const std::string& name)
    : Failure("unrecognised state set name: " + Myr::printValue(name)) {}

namespace {

// The match is exact and case-sensitive, and an unknown name gives null. The pointer leads into
// the caller's sets object, so it must not outlive that object.
StateSet* chooseSet(StateSets& sets, const std::string& name) {
    if (name == "ascension") return &sets.ascension;
    if (name == "character") return &sets.character;
    if (name == "day") return &sets.day;
    if (name == "request") return &sets.request;
    if (name == "session") return &sets.session;
    return nullptr;
}

// Applies f to the named set of the cell's sets; a change that cannot be
// applied stores the failure that explains why.
template <typename F>
void changeSet(StateCell& cell, const std::string& set, F&& f) {
    StateContent content = cell.get();
    if (std::holds_alternative<std::exception_ptr>(content)) return;  // stays failed
    if (std::holds_alternative<Myr::NoState>(content)) {
        // Stored instead of thrown: the caller of setState or unsetState notices nothing, and the
        // next currentSets on this cell raises it.
        cell.set(std::make_exception_ptr(NoStateError()));
        return;
    }
    StateSets sets = std::get<StateSets>(std::move(content));
    StateSet* target = chooseSet(sets, set);
    if (!target) {
        cell.set(std::make_exception_ptr(UnknownStateSetError(set)));
        return;
    }
    // A set that did not read as a map takes no change: the write fails with the
    // set's error, and the set stays failed.
    StateMap m = target->get();
    f(m);
    *target = std::move(m);
    cell.set(std::move(sets));
}

// The sets the cell holds; raises for a failed cell or no state.
StateSets currentSets(const StateCell& cell) {
    StateContent content = cell.get();
    if (auto* e = std::get_if<std::exception_ptr>(&content)) std::rethrow_exception(*e);
    if (std::holds_alternative<Myr::NoState>(content)) throw NoStateError();
    return std::get<StateSets>(std::move(content));
}

// Keys shorter than six characters are fine, since compare clamps the length: "fight" gives false,
// "fight." and "fight.x" give true, "prefight.x" gives false.
bool isFightKey(const std::string& key) { return key.compare(0, 6, "fight.") == 0; }

// A set read from printed text: the map, or the parse failure raised where used.
StateSet setFromText(const std::string& text, bool allowLineFeed) {
    // A state file may end in one line feed, whereas snapshot text has to be the printed map and
    // nothing more.
    std::optional<StateMap> m =
        allowLineFeed ? Myr::readStateFileValue<StateMap>(text) : Myr::maybeRead<StateMap>(text);
    if (m) return std::move(*m);
    return StateSet::failedWith(StateParseError());
}

}  // namespace

StateLookup getState(const StateCell& cell, const std::string& set, const std::string& key) {
    // The lambda refers to the arguments by reference, so it has to run before getState returns
    // and must not be put off until the result is read.
    return StateLookup(Deferred<std::optional<std::string>>::capture([&]() -> std::optional<std::string> {
        StateSets sets = currentSets(cell);
        StateSet* s = chooseSet(sets, set);
        if (!s) throw UnknownStateSetError(set);
        const StateMap& m = s->get();
        auto it = m.find(key);
        // An absent key is an ordinary empty result, unlike an unknown set or a failed one, which
        // raise.
        if (it == m.end()) return std::nullopt;
        return it->second;
    }));
}

void setState(StateCell& cell, const std::string& set, const std::string& key, const std::string& value) {
    changeSet(cell, set, [&](StateMap& m) { m[key] = value; });
}

void unsetState(StateCell& cell, const std::string& set, const std::string& key) {
    // Erasing an absent key is harmless, but the sets are still stored back.
    changeSet(cell, set, [&](StateMap& m) { m.erase(key); });
}

void resetFightState(StateCell& cell) {
    // Goes through currentSets and not changeSet, so a failure reaches the caller and is not
    // written into the cell.
    StateSets sets = currentSets(cell);
    StateMap day = sets.day.get();  // a failed day set raises its error and stays failed
    std::erase_if(day, [](const auto& kv) { return isFightKey(kv.first); });
    sets.day = std::move(day);
    cell.set(std::move(sets));
}

// Both refuse a bad name before the state directory is made.
StateSet readStateFile(const std::string& name) {
    Myr::checkPathComponent(name);
    Myr::StateFiles files(Myr::getDirectory("state"));
    return readStateFile(name, files);
}

void writeStateFile(const std::string& name, const StateSet& set) {
    Myr::checkPathComponent(name);
    Myr::StateFiles files(Myr::getDirectory("state"));  // notes nothing: the file is written
    saveStateFile(name, set, files);
}

StateSet readStateFile(const std::string& name, Myr::StateFiles& files) {
    // The name is appended directly, so the directory text must already end in a separator.
    const std::string path = files.directory() + Myr::checkPathComponent(name);
    std::string text;
    try {
        text = Myr::readTextFile(path);
    } catch (const Myr::FileError& e) {
        // Other errors, such as a denied permission, are passed on; treating them as an empty set
        // could let a later save overwrite a file that still has content.
        if (e.errorCode() != ENOENT) throw;
        Myr::consoleLine("State file " + name + " does not already exist.");
        return StateMap{};
    }
    StateSet set = setFromText(text, true);
    // Parsing comes first because the text is moved away below. Dropping the line feed lets the
    // noted text equal the printed form, so saving an unchanged set leaves the file alone.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    files.noteText(name, std::move(text));
    return set;
}

void saveStateFile(const std::string& name, const StateSet& set, Myr::StateFiles& files) {
    const std::string path = files.directory() + Myr::checkPathComponent(name);
    std::string text = Myr::printValue(set.get());
    if (files.text(name) == text) return;
    writeFileAtomic(path, files.directory(), text);
    // Noted only after the write has succeeded; if it throws, the record keeps the older text and
    // the next save tries again.
    files.noteText(name, std::move(text));
}

// These names tie a later run to the files of an earlier one. After a change to a prefix or the
// order of parts, the old files are no longer found and readStateFile returns empty sets.
std::string sessionStateFile(const std::string& sessionId) { return "session-" + sessionId + ".state"; }
std::string characterStateFile(const std::string& character) { return "char-" + character + ".state"; }
std::string ascensionStateFile(const std::string& character, const std::string& ascension) {
    return "ascension-" + character + "-" + ascension + ".state";
}
std::string dayStateFile(const std::string& character, const std::string& ascension, const std::string& day) {
    return "day-" + character + "-" + ascension + "-" + day + ".state";
}
std::string dayMapStateFile(const std::string& character, const mpz_class& turnsBeforeRun, const mpz_class& rollover) {
    // Character "abc" with 120 turns and rollover 5 gives "daymap-abc-120-5.state".
    return "daymap-" + character + "-" + turnsBeforeRun.get_str() + "-" + rollover.get_str() + ".state";
}
std::string chatStateFile(const std::string& character) { return "chat-" + character + ".state"; }

// ---- the snapshot -----------------------------------------------------------------

namespace {

std::string sessionValue(const StateCell& cell, const std::string& key) {
    // A failed cell or a cell without state raises its own error here; the check below covers only
    // a missing key.
    std::optional<std::string> v = getState(cell, "session", key).get();
    if (!v) throw Myr::UserError("state snapshot: the session state has no " + Myr::printValue(key));
    return *v;
}

mpz_class wholeNumber(const std::string& key, const std::string& text) {
    std::optional<mpz_class> n = Myr::maybeRead<mpz_class>(text);
    if (!n) throw Myr::UserError("state snapshot: session " + key + " is not a whole number: " + Myr::printValue(text));
    return *n;
}

Json entry(const char* idName, std::string id, const StateSet& set) {
    Json o = Json::object();
    o.add(idName, Json::string(std::move(id)));
    // A failed set raises here, so no snapshot is produced with a set left out.
    o.add("state", Json::string(Myr::printValue(set.get())));
    return o;
}

// The text of snapshot[outer][inner]; a missing member fails the restore.
const std::string& snapshotText(const Json& snapshot, const char* outer, const char* inner) {
    const Json* o = snapshot.find(outer);
    const Json* v = o ? o->find(inner) : nullptr;
    if (!v) throw Myr::UserError(std::string("state snapshot has no member ") + outer + "." + inner);
    return v->asText();
}

// The restored set of snapshot[outer]["state"]: a missing member or a text that
// is not exactly one printed map gives a failed set.
StateSet restoredSet(const Json& snapshot, const char* outer) {
    const Json* v = snapshot.member(outer).find("state");
    // The failure is kept in the set and not thrown, so the restore carries on and the error
    // appears when the set is used.
    if (!v) return StateSet::failedWith(StateParseError());
    return setFromText(v->asText(), false);
}

// An object whose every member is an object whose every member is a string.
void checkShape(const Json& snapshot) {
    const char* why = nullptr;
    if (!snapshot.isObject()) {
        why = "not an object";
    } else {
        for (const auto& outer : snapshot.asObject()) {
            if (!outer.value.isObject()) {
                why = "a member is not an object";
                break;
            }
            // An empty object passes this check; snapshotText later reports the member it lacks.
            for (const auto& inner : outer.value.asObject())
                if (!inner.value.isString()) why = "an inner member is not a string";
        }
    }
    if (why) throw Myr::UserError(std::string("state snapshot has the wrong shape: ") + why);
}

}  // namespace

Json stateToJSON(const StateCell& cell) {
    const std::string character = sessionValue(cell, "character");
    const std::string ascText = sessionValue(cell, "ascension number");
    const std::string dayText = sessionValue(cell, "day");
    const mpz_class ascension = wholeNumber("ascension number", ascText);
    const mpz_class day = wholeNumber("day", dayText);
    const StateSets sets = currentSets(cell);

    Json snapshot = Json::object();
    snapshot.add("character", entry("name", character, sets.character));
    snapshot.add("ascension", entry("ascension", ascension.get_str(), sets.ascension));
    // Both numbers are printed afresh from their parsed values: ascension 12 and day 3 give
    // "12-3", the form loadStateFromJSON compares against.
    snapshot.add("day", entry("ascension-day", ascension.get_str() + "-" + day.get_str(), sets.day));
    return snapshot;
}

// Matching is nested: ascension is looked at only if the character matches, and day only if the
// ascension does. With a session at ascension 12, day 3 and a snapshot of the same character
// holding "12" and "12-2", the character and ascension sets are replaced, the day set stays, and
// the result is account, skills, ascension flags.
std::vector<std::string> loadStateFromJSON(StateCell& cell, const Json& snapshot) {
    const std::string character = sessionValue(cell, "character");
    const std::string ascText = sessionValue(cell, "ascension number");
    const std::string dayText = sessionValue(cell, "day");
    StateSets sets = currentSets(cell);

    Myr::consoleLine("loading character state");
    checkShape(snapshot);
    std::vector<std::string> restored;
    if (snapshotText(snapshot, "character", "name") == character) {
        // Changes gather in a copy, and the cell is set only at the end, so a missing member found
        // halfway leaves no partial restore.
        StateSets next = sets;
        next.character = restoredSet(snapshot, "character");
        restored = {"account", "skills"};
        Myr::consoleLine("loading ascension state");
        std::optional<mpz_class> stored = Myr::maybeRead<mpz_class>(snapshotText(snapshot, "ascension", "ascension"));
        // A stored ascension that is not a number counts as a mismatch, while a bad number in the
        // session raises.
        if (stored && *stored == wholeNumber("ascension number", ascText)) {
            next.ascension = restoredSet(snapshot, "ascension");
            restored.push_back("ascension flags");
            Myr::consoleLine("loading day state");
            const std::string& storedDay = snapshotText(snapshot, "day", "ascension-day");
            const std::string current = wholeNumber("ascension number", ascText).get_str() + "-" +
                                        wholeNumber("day", dayText).get_str();
            // Compared as text, unlike the ascension above, so "12-03" does not match "12-3".
            if (storedDay == current) {
                next.day = restoredSet(snapshot, "day");
                restored.push_back("day flags");
            }
        }
        sets = std::move(next);
    }
    // Reached without a match too; the cell then gets back the sets it had, and the returned list
    // is empty.
    cell.set(std::move(sets));
    return restored;
}
