/*
 * Moves a request's state between its files and memory. The session id from the cookie names the
 * session file, and the session set's character, ascension number and day name the other three, so
 * loading and saving both start with the session. loadState completes a session set that lacks the
 * character or the day from the game's pages; saveState writes what the handle's cell holds at
 * that moment. The StateFiles object travels inside the sets from load to save and carries the
 * noted file texts.
 */
#include "Myr/Command.hpp"

#include <variant>

#include "Myr/Console.hpp"
#include "Myr/Info.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "State.hpp"

namespace Myr {

namespace {

std::string sessionIdOf(const RefType& ref) {
    std::optional<std::string> id = hashedSessionId(ref.connection().connCookie);
    if (!id) throw UserError("no game session id in the request's cookie");
    return *id;
}

// The result refers into set, so it is valid only while that entry stays in place.
const std::string& needKey(const StateMap& set, const char* key, const char* what) {
    auto it = set.find(key);
    if (it == set.end()) throw UserError(std::string(what) + " has no " + printValue(std::string(key)));
    return it->second;
}

mpz_class wholeNumberKey(const StateMap& session, const char* key) {
    const std::string& text = needKey(session, key, "session state");
    std::optional<mpz_class> n = maybeRead<mpz_class>(text);
    if (!n) throw UserError("session state " + printValue(std::string(key)) + " is not a whole number: " + printValue(text));
    return *n;
}

}  // namespace

// Works on a copy of the cell's content, so moving the sets out leaves the cell as it was. An
// exception stored in the cell is rethrown inside capture and so raises when the caller reads the
// Deferred, not here.
std::pair<std::optional<std::string>, Deferred<std::optional<StateSets>>> getSessionIdAndState(const RefType& ref) {
    StateContent content = ref.state()->get();
    Deferred<std::optional<StateSets>> state = Deferred<std::optional<StateSets>>::capture([&] {
        if (auto* e = std::get_if<std::exception_ptr>(&content)) std::rethrow_exception(*e);
        if (auto* s = std::get_if<StateSets>(&content)) return std::optional<StateSets>(std::move(*s));
        return std::optional<StateSets>();
    });
    return {hashedSessionId(ref.connection().connCookie), std::move(state)};
}

std::string getCharName(const RefType& ref) {
    const std::optional<std::string>& name = ref.connection().connCharName;
    if (!name) throw UserError("the request has no character name");
    return *name;
}

StateMap retrieveSessionData(const RefType& ref) {
    const CharpaneInfo pane = getCharpaneInfo(ref);
    const std::string pwd = getPwdHash(ref);
    consoleLine("retrieved name=" + pane.charName());
    return StateMap{{"character", pane.charName()}, {"pwd", pwd}};
}

// The day map file is named by the character, the difference of the two turn counts and the
// rollover. While both counts rise together the difference stands still: 5000 - 1200 and 5001 -
// 1201 both give 3800, so the same file is found again and the character sheet need not be
// fetched.
StateMap retrieveDayData(const RefType& ref, StateMap session) {
    const CharpaneInfo pane = getCharpaneInfo(ref);
    const std::string dayMap =
        dayMapStateFile(pane.charName(), pane.turnsplayed() - pane.turnsthisrun(), pane.rollover());
    if (!readStateFile(dayMap).get().contains("day")) {
        const CharsheetInfo sheet = getCharsheetInfo(ref);
        consoleLine("retrieved asc=" + sheet.ascensionNumber().get_str() + " sign=" + printValue(sheet.moonSign()) +
                    " day=" + sheet.dayThisRun().get_str());
        writeStateFile(dayMap, StateMap{{"ascension number", sheet.ascensionNumber().get_str()},
                                        {"day", sheet.dayThisRun().get_str()}});
    }
    // Read back from the file, so a fresh and an older day map go through the same key checks.
    const StateMap stored = readStateFile(dayMap).get();
    session["ascension number"] = needKey(stored, "ascension number", "day map");
    session["day"] = needKey(stored, "day", "day map");
    return session;
}

StateSets loadStateFiles(const StateMap& session, std::shared_ptr<StateFiles> files) {
    const std::string& n = needKey(session, "character", "session state");
    const std::string& a = needKey(session, "ascension number", "session state");
    const std::string& d = needKey(session, "day", "session state");
    StateSets sets;
    sets.session = session;
    sets.character = readStateFile(characterStateFile(n), *files);
    sets.ascension = readStateFile(ascensionStateFile(n, a), *files);
    sets.day = readStateFile(dayStateFile(n, a, d), *files);
    // Moved last, because the reads above still use *files.
    sets.files = std::move(files);
    return sets;
}

StateSets loadState(const RefType& ref) {
    const std::string id = sessionIdOf(ref);
    auto files = std::make_shared<StateFiles>(getDirectory("state"));
    StateMap session = readStateFile(sessionStateFile(id), *files).get();
    if (!session.contains("character")) {
        consoleLine("Retrieving session data...");
        // Replaces the set as a whole; the new one has no day, so the next block runs too.
        session = retrieveSessionData(ref);
    }
    if (!session.contains("day")) {
        consoleLine("Retrieving day data...");
        session = retrieveDayData(ref, std::move(session));
    }
    return loadStateFiles(session, std::move(files));
}

void saveState(const RefType& ref) {
    auto [id, content] = getSessionIdAndState(ref);
    if (!id) return;
    // Raises if the cell holds a failure, before any file is written; without a session id this
    // point is not reached.
    const std::optional<StateSets>& sets = content.get();
    if (!sets) return;
    // Sets that were not loaded from files know no file's text: all are written.
    std::shared_ptr<StateFiles> files =
        sets->files ? sets->files : std::make_shared<StateFiles>(getDirectory("state"));
    saveStateFile(sessionStateFile(*id), sets->session, *files);
    const StateMap& session = sets->session.get();
    const std::string& n = needKey(session, "character", "session state");
    saveStateFile(characterStateFile(n), sets->character, *files);
    const std::string a = wholeNumberKey(session, "ascension number").get_str();
    saveStateFile(ascensionStateFile(n, a), sets->ascension, *files);
    const std::string d = wholeNumberKey(session, "day").get_str();
    saveStateFile(dayStateFile(n, a, d), sets->day, *files);
}

void resetSessionState(const RefType& ref) {
    const std::string name = sessionStateFile(sessionIdOf(ref));
    writeStateFile(name, StateMap{});
    // A later save of the loaded sets must see that the file changed under them.
    const StateContent content = ref.state()->get();
    // The files object is shared with the sets in the cell, so the note reaches them through this
    // copy. Without it, saving unchanged session data would match the old noted text and leave the
    // file empty.
    if (const auto* sets = std::get_if<StateSets>(&content); sets && sets->files)
        sets->files->noteText(name, printValue(StateMap{}));
}

}  // namespace Myr
