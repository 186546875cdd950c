/*
 * Writes and reads the detailed turn log, in which a request takes one line, a printed list of
 * text pairs. setupTurnLogData takes status, time and state before a page is fetched; logPageLoad
 * or writeTurnLogRecord then joins them with the request's details and appends the line to the log
 * of that character and ascension. Reading turns usable lines into records again, from which
 * summarizeFights lists fights by day and summarizeLog names the zones of finished turns. Logs of
 * earlier ascensions are packed with bzip2 in the background, and a plain file goes after a byte
 * comparison. showLogs serves both kinds.
 */
#include "LogParser.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <variant>

#include "Logging.hpp"
#include "Myr/Command.hpp"
#include "Myr/Console.hpp"
#include "Myr/Json.hpp"
#include "Myr/Mask.hpp"
#include "Myr/Util.hpp"
#include "State.hpp"

using Myr::Deferred;
using Myr::Failure;
using Myr::Json;
using Myr::printValue;
using Myr::StateSets;

namespace Myr {

// Prints the five sets as one tuple, in the order that parseDayRecord reads back by position; a
// change of order here would put old log lines into the wrong sets. The tuple brings its own
// parentheses, so the position is not needed.
void PrintedForm<StateSets>::print(std::string& out, const StateSets& v, Position) {
    out += '(';
    const StateSet* sets[] = {&v.request, &v.session, &v.character, &v.ascension, &v.day};
    for (std::size_t i = 0; i < 5; ++i) {
        if (i) out += ',';
        printTo(out, sets[i]->get(), Position::Top);
    }
    out += ')';
}

}  // namespace Myr

namespace LogParser {

namespace {

// ---- small helpers ----------------------------------------------------------------

const std::string* lookup(const FormPairs& pairs, const std::string& key) {
    // The first pair with the key wins, which gives earlier pairs precedence wherever lists are
    // joined. The result points into `pairs` and is valid only as long as that list is left
    // unchanged.
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

// The value is itself printed text and is read a second time here as a T. A missing key and an
// unreadable value both give nothing. With an optional as T the result is nested: the outer level
// tells whether the pair was readable, the inner one whether a value had been logged.
template <typename T>
std::optional<T> readValueOf(const FormPairs& pairs, const std::string& key) {
    const std::string* v = lookup(pairs, key);
    if (!v) return std::nullopt;
    return Myr::maybeRead<T>(*v);
}

// Addresses are logged as plain text, without the printed form of the other values, so they are
// parsed directly and do not go through readValueOf.
std::optional<Uri> uriValueOf(const FormPairs& pairs, const std::string& key) {
    const std::string* v = lookup(pairs, key);
    if (!v) return std::nullopt;
    return Uri::parseReference(*v);
}

// The "status" object of the logged status document.
const Json& statusObject(const Json& doc) {
    const Json& status = doc.member("status");
    if (!status.isObject()) throw Failure("log record: status member \"status\" is not an object");
    return status;
}

// Takes the count as a JSON number or as a text that reads as one, so 12 and "12" both give 12.
// Anything else raises, which ends the reading of the whole log and not just of this record.
mpz_class turnsThisRunOf(const Json& status) {
    const Json* t = status.find("turnsthisrun");
    if (!t) throw Failure("log record: status has no \"turnsthisrun\"");
    if (t->isNumber()) return t->asInteger();
    if (t->isString()) {
        if (auto n = Myr::maybeRead<mpz_class>(t->asText())) return *n;
        throw Failure("log record: \"turnsthisrun\" is no whole number: " + printValue(t->asText()));
    }
    throw Failure("log record: \"turnsthisrun\" is neither a number nor a text");
}

// Gives (name, link); summarizeLog builds its zone list from these pairs, so a record without both
// texts raises.
std::pair<std::string, std::string> lastAdventureOf(const Json& status) {
    const Json* adv = status.find("lastadv");
    if (!adv || !adv->isObject()) throw Failure("log record: status has no \"lastadv\" object");
    const Json* name = adv->find("name");
    const Json* link = adv->find("link");
    if (!name || !name->isString() || !link || !link->isString())
        throw Failure("log record: \"lastadv\" lacks a text \"name\" or \"link\"");
    return {name->asText(), link->asText()};
}

std::optional<std::string> sessionValue(const RefType& ref, const std::string& key) {
    return getState(*ref.state(), "session", key).get();
}

// A record line (a printed list of text pairs) built pair by pair: each value
// is printed once and its printed text escaped once, straight into the line.
class RecordLine {
public:
    template <typename T>
    void add(std::string_view key, const T& value) {
        // The buffer is emptied but kept, so its memory serves the next value. lastPrinted
        // therefore holds the value of the latest add and is overwritten by the next one;
        // addPrinted leaves it alone.
        printed_.clear();
        Myr::printTo(printed_, value);
        addPrinted(key, printed_);
    }
    void addPrinted(std::string_view key, std::string_view printedValue) {
        // The line starts as "[", so a length of 1 means that no pair has been written yet and no
        // comma is due. Adding the number 5 under the key "n" to an empty line gives [("n","5").
        line_ += line_.size() > 1 ? ",(" : "(";
        Myr::printText(line_, key);
        line_ += ',';
        Myr::printText(line_, printedValue);
        line_ += ')';
    }
    const std::string& lastPrinted() const { return printed_; }
    // Callable only on an expiring object, because it moves the text out; the line cannot be added
    // to afterwards.
    std::string finish() && {
        line_ += ']';
        return std::move(line_);
    }

private:
    std::string line_ = "[";
    std::string printed_;
};

// Whether two snapshots of the state cell hold the same sets (a failed set
// never counts as the same), so the second needs no printing of its own.
bool sameSets(const std::optional<StateSets>& a, const std::optional<StateSets>& b) {
    // Two missing snapshots count as the same, a missing and a present one do not.
    if (!a || !b) return !a && !b;
    const Myr::StateSet* x[] = {&a->request, &a->session, &a->character, &a->ascension, &a->day};
    const Myr::StateSet* y[] = {&b->request, &b->session, &b->character, &b->ascension, &b->day};
    // ok() is tested before get(), so that a failed set leads to "not the same" and its value is
    // not asked for.
    for (std::size_t i = 0; i < 5; ++i)
        if (!x[i]->ok() || !y[i]->ok() || x[i]->get() != y[i]->get()) return false;
    return true;
}

// Appends one record: the common pairs, then those that addTypePairs adds.
template <typename AddPairs>
void writeRecord(const std::string& type, const LogPre& pre, const RefType& ref, AddPairs&& addTypePairs) {
    // Without state there is neither a character nor an ascension to name the file by, so nothing
    // is written and no error is raised. With state, both names are required and a missing one
    // raises before any of the line is built.
    if (!Myr::haveState(ref)) return;
    const std::optional<std::string> character = sessionValue(ref, "character");
    if (!character) throw Myr::UserError("turn log: the session state has no character name");
    const std::optional<std::string> ascension = sessionValue(ref, "ascension number");
    if (!ascension) throw Myr::UserError("turn log: the session state has no ascension number");
    const auto [sessionId, current] = Myr::getSessionIdAndState(ref);
    RecordLine line;
    line.add("time", pre.logPreTime);
    line.add("type", type);
    line.add("status", pre.logPreStatus);
    const std::optional<StateSets>& before = pre.logPreState.get();
    // Must stay the last add before the session text is built: lastPrinted is used below as the
    // printed form of `before`.
    line.add("state", before);
    const std::optional<StateSets>& now = current.get();
    // The session id pair holds the state as it is now: most pages leave it
    // as it was before the fetch, and then its printed text is the same.
    std::string session = "(";
    Myr::printTo(session, sessionId);
    session += ',';
    // The state can be large, so its printed text is reused when nothing changed; otherwise the
    // current state is printed anew.
    if (sameSets(before, now)) session += line.lastPrinted();
    else Myr::printTo(session, now);
    session += ')';
    line.addPrinted("session id", session);
    addTypePairs(line);
    appendLogLine(ref, true, detailedLogName(*character, *ascension), std::move(line).finish());
}

}  // namespace

// ---- writing ----------------------------------------------------------------------

std::string detailedLogName(const std::string& character, const std::string& ascension) {
    return character + "-" + ascension + "-detailed.txt";
}

// Must run before the page request, so that the record shows the status and state the request
// started from. The logged time is taken after the status has arrived, so it does not include the
// wait for it; t0 and t1 only measure the duration of the whole step.
LogPre setupTurnLogData(const RefType& ref) {
    const Myr::UtcTime t0 = Myr::nowUtc();
    std::string status = ref.readstatus()(ref);
    const Myr::ZonedTime time = Myr::zonedTime(Myr::nowUtc());
    auto state = Myr::getSessionIdAndState(ref).second;
    const Myr::UtcTime t1 = Myr::nowUtc();
    logTimeInterval(ref, "setup turn log data", t1, t0);
    return LogPre{time, std::move(status), std::move(state)};
}

// The values in typePairs go into the line as they are. A value that is to be read back through
// readValueOf must already be in printed form, while an address stays plain.
void writeTurnLogRecord(const std::string& type, const LogPre& pre, const FormPairs& typePairs,
                        const RefType& ref) {
    writeRecord(type, pre, ref, [&](RecordLine& line) {
        for (const auto& [key, value] : typePairs) line.addPrinted(key, value);
    });
}

void logPageLoad(const LogPre& pre, const Uri& requested, const Uri& retrieved,
                 const std::optional<FormPairs>& parameters, const std::string& pageText, const RefType& ref) {
    const Myr::UtcTime t0 = Myr::nowUtc();
    // The pair names and forms here are what parseLogRecord and parseDayRecord look for: both
    // addresses plain, parameters and page text printed. Secrets are masked before they reach the
    // file, so the log cannot give them back to a reader.
    writeRecord("page load", pre, ref, [&](RecordLine& line) {
        line.addPrinted("requested url", Myr::maskedAddress(requested));
        line.add("parameters", Myr::maskSecretParams(parameters));
        line.addPrinted("retrieved url", Myr::maskedAddress(retrieved));
        line.add("page text", pageText);
    });
    const Myr::UtcTime t1 = Myr::nowUtc();
    logTimeInterval(ref, "log turn data: " + Myr::loggedAddress(retrieved), t1, t0);
}

// ---- reading one line -----------------------------------------------------------

FormPairs readLogLine(const std::string& line) {
    if (auto pairs = Myr::maybeRead<FormPairs>(line)) return std::move(*pairs);
    // A line can hold a whole page, so the message quotes at most its first 200 bytes.
    throw Failure("log line is not a printed list of text pairs: " + printValue(line.substr(0, 200)));
}

// Tries the patterns from the most specific to the most general: the fight heading, the first bold
// text under "Adventure Results:", then the title bar. A pattern counts only when it matches
// exactly once; with two matches it is passed over and the next one is tried.
std::optional<std::string> pageEncounterName(const std::string& page) {
    auto only = [&](const std::string& pattern) -> std::optional<std::string> {
        const Myr::CaptureLists m = Myr::matchGroups(pattern, page);
        if (m.size() != 1) return std::nullopt;
        return m[0][0];
    };
    if (auto name = only(">You're fighting <span id='monname'>([^<]*)</span><")) return name;
    if (auto name = only("<td style=\"color: white;\" align=center bgcolor=blue><b>Adventure Results:</b></td></tr>"
                         "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center>"
                         "<b>([^<]*)</b>"))
        return name;
    if (auto name = only("<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>")) {
        // This title is a general heading and not the name of an encounter.
        if (*name == "Results:") return std::nullopt;
        return name;
    }
    return std::nullopt;
}

// Distinguishes two kinds of bad input: a line that is no list of pairs, or a status that is
// present but malformed, raises, whereas missing or unreadable pairs merely make the record be
// skipped. The status is examined before the skipping is decided, so it can raise even for a
// record that would have been skipped.
std::optional<LogRecord> parseLogRecord(long long lineNumber, const std::string& line) {
    const FormPairs pairs = readLogLine(line);
    const std::optional<std::string> statusText = readValueOf<std::string>(pairs, "status");
    const std::optional<Uri> requested = uriValueOf(pairs, "requested url");
    const std::optional<std::optional<FormPairs>> parameters = readValueOf<std::optional<FormPairs>>(pairs, "parameters");
    const std::optional<Uri> retrieved = uriValueOf(pairs, "retrieved url");
    const std::optional<std::string> pageText = readValueOf<std::string>(pairs, "page text");
    const std::optional<Myr::ZonedTime> time = readValueOf<Myr::ZonedTime>(pairs, "time");

    std::optional<Json> status;
    std::optional<mpz_class> turns;
    if (statusText) {
        Json doc = Json::parse(*statusText);
        if (!doc.isObject()) throw Failure("log record: the status is not a JSON object");
        // Copied out of the document, because statusObject returns a reference into `doc`, which
        // ends with this block.
        status = statusObject(doc);
        turns = turnsThisRunOf(*status);
    }
    // Printed for skipped records too, so the console shows how far the reading has come.
    Myr::consoleLine(printValue(std::make_tuple(lineNumber, turns, requested, time)));

    if (pageText && *pageText == "no|in a fight") return std::nullopt;
    // Past this test the status text is known to exist, and with it `turns` and `status`, which
    // are set in the same block; the dereferences below rely on that.
    if (!statusText || !requested || !parameters || !retrieved || !pageText) return std::nullopt;
    return LogRecord{*turns, *requested, *parameters, *retrieved, pageEncounterName(*pageText),
                     lastAdventureOf(*status)};
}

// ---- fight lines ------------------------------------------------------------------

std::optional<DayRecord> parseDayRecord(const std::string& line) {
    using SetsTuple = std::tuple<Myr::StateMap, Myr::StateMap, Myr::StateMap, Myr::StateMap, Myr::StateMap>;
    // Reads the same line format as parseLogRecord but needs the session day from the logged state
    // as well. The checks run in order and the first missing part ends the reading with nothing.
    const FormPairs pairs = readLogLine(line);
    const auto logged = readValueOf<std::optional<SetsTuple>>(pairs, "state");
    if (!logged) return std::nullopt;
    Myr::StateCell cell;
    // The outer level says that the "state" pair was readable, the inner one that a state existed
    // when it was logged. Without one the cell is left as constructed.
    if (*logged) {
        const auto& [request, session, character, ascension, day] = **logged;
        // The sets are put into a cell of their own so that getState can be used as on a live
        // state; the current request's state is not touched.
        cell.set(StateSets{request, session, character, ascension, day});
    }
    const std::optional<std::string> dayText = getState(cell, "session", "day").get();
    if (!dayText) return std::nullopt;
    const std::optional<mpz_class> day = Myr::maybeRead<mpz_class>(*dayText);
    if (!day) {
        // An unreadable day is reported and the record skipped, so one odd value does not stop the
        // summary.
        Myr::consoleLine("huh! session day is " + printValue(*dayText));
        return std::nullopt;
    }
    const std::optional<std::string> statusText = readValueOf<std::string>(pairs, "status");
    if (!statusText) return std::nullopt;
    const std::optional<Uri> requested = uriValueOf(pairs, "requested url");
    if (!requested) return std::nullopt;
    const std::optional<Uri> retrieved = uriValueOf(pairs, "retrieved url");
    if (!retrieved) return std::nullopt;
    const std::optional<std::string> pageText = readValueOf<std::string>(pairs, "page text");
    if (!pageText) return std::nullopt;
    std::optional<std::string> name = pageEncounterName(*pageText);
    if (!name) return std::nullopt;
    auto parameters = readValueOf<std::optional<FormPairs>>(pairs, "parameters");
    if (!parameters) return std::nullopt;

    // The status is parsed last, so a malformed one raises only in a record that has all its other
    // parts.
    const Json doc = Json::parse(*statusText);
    if (!doc.isObject()) throw Failure("log record: the status is not a JSON object");
    return DayRecord{*day, DayFields{turnsThisRunOf(statusObject(doc)), *requested, *retrieved, std::move(*name),
                                     *statusText, std::move(*parameters)}};
}

FightSummary summarizeFights(const std::string& logText) {
    std::vector<DayRecord> records;
    for (const std::string& line : Myr::splitLines(logText))
        if (auto r = parseDayRecord(line)) records.push_back(std::move(*r));

    FightSummary summary;
    for (const DayRecord& r : records) {
        // The day is opened before the test for a fight, so a day without fights still appears,
        // with an empty list. Only neighbouring records are grouped: the days 3, 3, 4, 3 give
        // three groups, the last a second one for day 3.
        if (summary.days.empty() || summary.days.back().first != r.sessionDay) summary.days.push_back({r.sessionDay, {}});
        const DayFields& f = r.fields;
        // A fight is counted at the page that opens it, known by this word in the query of the
        // retrieved address; the later rounds on the same path lack it and are passed over.
        const bool fightStart = f.retrievedUrl.path == "/fight.php" &&
                                !Myr::matchGroups("(ireallymeanit)", f.retrievedUrl.query).empty();
        if (!fightStart) continue;
        FormPairs merged = Myr::uriQueryParams(f.requestedUrl).value_or(FormPairs{});
        // The parameters of the address come first and the separately sent ones after them, so a
        // lookup of a key present in both finds the one from the address.
        if (f.parameters) merged.insert(merged.end(), f.parameters->begin(), f.parameters->end());
        Uri fightUrl = f.requestedUrl;
        std::string shown = Myr::printUri(fightUrl);
        if (!merged.empty()) {
            // The address is rebuilt from path and pairs alone, so host and scheme fall away.
            // Square brackets must be escaped, since a URI does not allow them bare in a path or
            // query and the parse below would be given an invalid text.
            const std::string text = Myr::escapeBrackets(f.requestedUrl.path + "?" + Myr::formEncode(merged));
            std::optional<Uri> parsed = Uri::parseReference(text);
            if (!parsed) throw Failure("fight address " + printValue(text) + " is no URI reference");
            fightUrl = std::move(*parsed);
            // The console never shows a secret parameter's value.
            shown = Myr::escapeBrackets(f.requestedUrl.path + "?" + Myr::formEncode(Myr::maskSecretParams(merged)));
        }
        Myr::consoleLine("  [" + r.sessionDay.get_str() + ":" + f.turnsThisRun.get_str() + "] fight: " +
                         f.encounterName + " [" + shown + "]");
        summary.days.back().second.push_back(FightEntry{"fight", f.encounterName, f.statusText, std::move(fightUrl)});
    }
    return summary;
}

// ---- summary ----------------------------------------------------------------------

namespace {

// Equality covers both address and name, so summarizeLog keeps two entries when the same place
// appears under two links or one link under two names.
struct ZoneEntry {
    Uri address;
    std::string name;
    bool operator==(const ZoneEntry&) const = default;
};

// A matched zone name (index 0) or an unmatched text (index 1).
using ZoneAnswer = std::variant<std::string, std::string>;

// A link resolved against "/": a relative link becomes an absolute path.
Uri resolveAgainstRoot(const Uri& link) {
    // The base's scheme is a placeholder that serves only to make it absolute; it is taken off
    // again below unless the link had a scheme of its own. "adventure.php?adv=20" becomes
    // "x:/adventure.php?adv=20" and then "/adventure.php?adv=20", with the leading slash that
    // lookupZone compares.
    static const Uri base = *Uri::parseAbsolute("x:/");
    Uri r = link.resolvedAgainst(base);
    if (!link.isAbsolute()) r.scheme.clear();
    return r;
}

// Reads the number at the start of the text and ignores what follows, unless it continues the
// number as a fraction or an exponent. Once 7 has been read, a rest of ".5", "e2" or "e+2" gives
// nothing, because 7 would be the wrong value, while a rest of "." or "e" still gives 7.
std::optional<mpz_class> leadingWholeNumber(const std::string& text) {
    Myr::ValueReader in(text);
    mpz_class n;
    if (!in.wholeNumber(n, Myr::Position::Top)) return std::nullopt;
    const std::string_view rest = in.rest();
    auto digitAt = [&](std::size_t i) { return i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; };
    if (!rest.empty() && rest[0] == '.' && digitAt(1)) return std::nullopt;
    if (!rest.empty() && (rest[0] == 'e' || rest[0] == 'E') &&
        (digitAt(1) || ((rest.size() > 1 && (rest[1] == '+' || rest[1] == '-')) && digitAt(2))))
        return std::nullopt;
    return n;
}

// The first matching zone in list order wins. Addresses of "/adventure.php" are compared by zone
// number, the two other known pages by path alone; any other path is unmatched.
ZoneAnswer lookupZone(const std::vector<ZoneEntry>& zones, const Uri& address,
                      const std::optional<FormPairs>& parameters) {
    // Needs a name of its own, because `p` is a reference that must stay valid to the end of the
    // function.
    const FormPairs noPairs;
    const FormPairs& p = parameters ? *parameters : noPairs;
    const std::string& path = address.path;
    std::optional<mpz_class> number;
    if (path == "/adventure.php") number = zoneNumber(address, p);
    for (const ZoneEntry& z : zones) {
        bool match = false;
        if (path == "/adventure.php") {
            // Without a number in the requested address nothing can match, so two addresses that
            // both lack one are not taken for the same zone.
            if (z.address.path == "/adventure.php" && number) {
                const auto other = zoneNumber(z.address, {});
                match = other && *other == *number;
            }
        } else if (path == "/main.php" || path == "/hiddencity.php") {
            match = z.address.path == path;
        }
        if (match) return ZoneAnswer(std::in_place_index<0>, z.name);
    }
    // The text carries address and parameters, so summarizeLog joins neighbouring unmatched turns
    // only when these are equal. The variant's index keeps such a text apart from a zone name that
    // happens to read the same.
    return ZoneAnswer(std::in_place_index<1>,
                      Myr::printUri(address) + " ???    " + printValue(Myr::maskSecretParams(parameters)));
}

// The status counts from 0 and the summary from 1, so a count of 0 is shown as turn 1. The sum is
// turned into an mpz_class first, because GMP's operators give an expression object without
// get_str.
std::string turnText(const mpz_class& turn) { return mpz_class(turn + 1).get_str(); }

}  // namespace

std::optional<mpz_class> zoneNumber(const Uri& address, const FormPairs& extra) {
    FormPairs all = Myr::uriQueryParams(address).value_or(FormPairs{});
    all.insert(all.end(), extra.begin(), extra.end());
    // "snarfblat" is preferred over "adv" wherever the two stand. When it is present but holds no
    // number the result is nothing; "adv" is not tried then.
    const std::string* value = lookup(all, "snarfblat");
    if (!value) value = lookup(all, "adv");
    if (!value) return std::nullopt;
    return leadingWholeNumber(*value);
}

// Pages that say nothing about where a turn was spent. summarizeLog does not let them stand for a
// turn; the comparison is by exact path.
bool isIgnoredPage(const Uri& address) {
    static const char* const ignored[] = {"/store.php",  "/inv_equip.php", "/skills.php", "/actionbar.php",
                                          "/choice.php", "/fight.php",     "/api.php",    "/charpane.php"};
    for (const char* p : ignored)
        if (address.path == p) return true;
    return false;
}

std::vector<std::string> summarizeLog(const std::string& logText) {
    std::vector<LogRecord> records;
    long long number = 0;
    // The number goes up for skipped lines as well, so the console shows the position in the file,
    // starting at 1.
    for (const std::string& line : Myr::splitLines(logText))
        if (auto r = parseLogRecord(++number, line)) records.push_back(std::move(*r));
    Myr::consoleLine("parsed length OK: " + std::to_string(records.size()));

    Myr::consoleLine("lastadvstuff:");
    std::vector<ZoneEntry> zones;
    auto add = [&](ZoneEntry z) {
        // Keeps the first of equal entries and thus the order of appearance, on which lookupZone's
        // choice of the first match depends.
        if (std::find(zones.begin(), zones.end(), z) != zones.end()) return;
        Myr::consoleLine("  (" + Myr::printUri(z.address) + "," + printValue(z.name) + ")");
        zones.push_back(std::move(z));
    };
    for (const LogRecord& r : records) {
        const auto& [name, link] = *r.lastAdventure;
        std::optional<Uri> parsed = Uri::parseReference(link);
        if (!parsed) throw Failure("last adventure link " + printValue(link) + " is no URI reference");
        add(ZoneEntry{resolveAgainstRoot(*parsed), name});
    }
    // Added after the logged adventures, so a name that the log itself gives for this path is
    // found first.
    add(ZoneEntry{*Uri::parseReference("/hiddencity.php"), "The Hidden City"});

    // Runs of equal turn numbers; the last run is still in progress and is left out.
    struct Turn {
        mpz_class number;
        // Points into `records`, which must not grow or be reordered once the turns have been
        // collected.
        const LogRecord* representative;
    };
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A run is a half-open index range that starts when the turn number changes. The numbers
        // 4, 4, 5, 5, 6 give (0,2), (2,4) and (4,5), of which the last is dropped below.
        if (runs.empty() || records[runs.back().first].turnsThisRun != records[i].turnsThisRun) runs.push_back({i, i});
        runs.back().second = i + 1;
    }
    if (!runs.empty()) runs.pop_back();
    std::vector<Turn> turns;
    // Searches each run from its end, so the latest page that is not ignored stands for the turn.
    // A run made up only of ignored pages yields no turn.
    for (const auto& [begin, end] : runs)
        for (std::size_t i = end; i-- > begin;)
            if (!isIgnoredPage(records[i].requestedUrl)) {
                turns.push_back({records[i].turnsThisRun, &records[i]});
                break;
            }

    std::vector<std::string> lines;
    // Joins neighbouring turns with the same answer into one line. For the turn numbers 4, 5 and 6
    // in one zone, i stays at the first, j stops past the last, and the line starts with "[5-7] ".
    // A turn that was left out between two equal answers falls inside the printed range.
    for (std::size_t i = 0; i < turns.size();) {
        const ZoneAnswer answer = lookupZone(zones, turns[i].representative->requestedUrl, turns[i].representative->parameters);
        std::size_t j = i + 1;
        while (j < turns.size() &&
               lookupZone(zones, turns[j].representative->requestedUrl, turns[j].representative->parameters) == answer)
            ++j;
        std::string range = "[" + turnText(turns[i].number);
        if (j - i > 1) range += "-" + turnText(turns[j - 1].number);
        range += "] ";
        if (answer.index() == 0) lines.push_back(range + std::get<0>(answer));
        else lines.push_back(range + std::get<1>(answer) + " -- ???");
        i = j;
    }
    return lines;
}

// ---- compression ------------------------------------------------------------------

namespace {

constexpr std::size_t kChunk = 1 << 16;

struct FileCloser {
    // The result of closing is dropped, which is enough for files that are read; compressFile
    // closes its output itself to see it.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throwFileError(const std::string& path) {
    // Saved first, because building the message may itself change errno.
    const int code = errno;
    throw Myr::FileError(path + ": " + std::strerror(code), code);
}

FilePtr openFile(const std::string& path, const char* mode) {
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) throwFileError(path);
    return f;
}

// Reads up to n bytes; fewer only at the end of the file.
std::size_t readChunk(std::FILE* f, char* buf, std::size_t n, const std::string& path) {
    const std::size_t got = std::fread(buf, 1, n, f);
    if (got < n && std::ferror(f)) throwFileError(path);
    return got;
}

const char* bzErrorName(int code) {
    switch (code) {
        case BZ_CONFIG_ERROR: return "BZ_CONFIG_ERROR";
        case BZ_SEQUENCE_ERROR: return "BZ_SEQUENCE_ERROR";
        case BZ_PARAM_ERROR: return "BZ_PARAM_ERROR";
        case BZ_MEM_ERROR: return "BZ_MEM_ERROR";
        case BZ_DATA_ERROR: return "BZ_DATA_ERROR";
        case BZ_DATA_ERROR_MAGIC: return "BZ_DATA_ERROR_MAGIC";
        default: return "unexpected result";
    }
}

[[noreturn]] void throwBzError(const std::string& what, int code, const std::string& path) {
    throw Failure("bzip2 " + what + " error (" + bzErrorName(code) + ") in " + path);
}

// Owners of the library's stream states.
class Compressor {
public:
    Compressor() {
        // Block size 9 is the largest, 900k, for the best packing; the zeros ask for no
        // diagnostics and the default work factor. When this throws, the destructor does not run,
        // so the library is not asked to end a stream that was never set up.
        if (int rc = BZ2_bzCompressInit(&s_, 9, 0, 0); rc != BZ_OK) throwBzError("compression", rc, "setup");
    }
    ~Compressor() { BZ2_bzCompressEnd(&s_); }
    // The library's internal state belongs to this one bz_stream and points back to it, so a copy
    // would be unusable and would be released twice.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    bz_stream* get() { return &s_; }

private:
    // Zeroed before the constructor runs: null allocation functions make the library use malloc
    // and free, and avail_in of 0 makes the loops read their first chunk.
    bz_stream s_{};
};

class Decompressor {
public:
    Decompressor() {
        // The zeros ask for no diagnostics and for the faster method, which uses more memory.
        if (int rc = BZ2_bzDecompressInit(&s_, 0, 0); rc != BZ_OK) throwBzError("decompression", rc, "setup");
    }
    ~Decompressor() { BZ2_bzDecompressEnd(&s_); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    bz_stream* get() { return &s_; }

private:
    bz_stream s_{};
};

// Decompresses the one bzip2 stream of the file, handing each piece of output
// to sink(data, size). Data after the stream's end or a stream cut short fail.
template <typename Sink>
void decompressStream(const std::string& path, Sink&& sink) {
    FilePtr in = openFile(path, "rb");
    Decompressor d;
    bz_stream* s = d.get();
    std::vector<char> inBuf(kChunk), outBuf(kChunk);
    bool ended = false;
    while (!ended) {
        // Refilled only when all input is used up, since next_in points into inBuf and a new read
        // would overwrite the unread part.
        if (s->avail_in == 0) {
            const std::size_t got = readChunk(in.get(), inBuf.data(), inBuf.size(), path);
            if (got == 0) throw Failure("bzip2 data ends before the end of its stream in " + path);
            s->next_in = inBuf.data();
            s->avail_in = unsigned(got);
        }
        s->next_out = outBuf.data();
        s->avail_out = unsigned(outBuf.size());
        const int rc = BZ2_bzDecompress(s);
        if (rc == BZ_STREAM_END) ended = true;
        else if (rc != BZ_OK) throwBzError("decompression", rc, path);
        // Also runs in the pass that reaches the stream's end, which can still have produced
        // output. The size may be 0, so a sink must accept an empty piece.
        sink(outBuf.data(), outBuf.size() - s->avail_out);
    }
    char extra;
    // What follows the stream may already be in the input buffer or still be in the file, so both
    // are checked. A file of several joined streams is refused by this too.
    if (s->avail_in > 0 || readChunk(in.get(), &extra, 1, path) > 0)
        throw Failure("data after the end of the bzip2 stream in " + path);
}

std::string decimal(const mpz_class& n) { return n.get_str(); }

}  // namespace

void compressFile(const std::string& from, const std::string& to) {
    FilePtr in = openFile(from, "rb");
    FilePtr out = openFile(to, "wb");
    Compressor c;
    bz_stream* s = c.get();
    std::vector<char> inBuf(kChunk), outBuf(kChunk);
    bool finishing = false;
    for (;;) {
        if (s->avail_in == 0 && !finishing) {
            const std::size_t got = readChunk(in.get(), inBuf.data(), inBuf.size(), from);
            s->next_in = inBuf.data();
            s->avail_in = unsigned(got);
            // A short read means the end of the file. A file of exactly 65536 bytes fills the
            // first read; the second gets 0 bytes and sets the flag, so BZ_RUN is not called
            // without input.
            finishing = got < inBuf.size();
        }
        s->next_out = outBuf.data();
        s->avail_out = unsigned(outBuf.size());
        // Once finishing, the call is repeated with BZ_FINISH and no further input until the
        // library reports the stream's end, because the remaining output may need several buffers.
        const int rc = BZ2_bzCompress(s, finishing ? BZ_FINISH : BZ_RUN);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) throwBzError("compression", rc, to);
        const std::size_t n = outBuf.size() - s->avail_out;
        if (n > 0 && std::fwrite(outBuf.data(), 1, n, out.get()) != n) throwFileError(to);
        if (rc == BZ_STREAM_END) break;
    }
    // Released first so that the owner does not close it a second time. fclose writes out what is
    // still buffered, so a full disk may show only here, and the result has to be checked.
    std::FILE* f = out.release();
    if (std::fclose(f) != 0) throwFileError(to);
}

std::string decompressFile(const std::string& path) {
    std::string bytes;
    decompressStream(path, [&](const char* p, std::size_t n) { bytes.append(p, n); });
    return bytes;
}

// Compares piece by piece, so neither file is held in memory whole. After a difference the sink
// does nothing more, but the stream is still read to its end, and a damaged one raises instead of
// giving false.
bool sameAfterDecompression(const std::string& bz2Path, const std::string& plainPath) {
    FilePtr plain = openFile(plainPath, "rb");
    std::vector<char> buf(kChunk);
    bool same = true;
    decompressStream(bz2Path, [&](const char* p, std::size_t n) {
        while (same && n > 0) {
            const std::size_t want = std::min(n, buf.size());
            // A plain file that ends early gives a short read and counts as different.
            if (readChunk(plain.get(), buf.data(), want, plainPath) != want || std::memcmp(buf.data(), p, want) != 0)
                same = false;
            p += want;
            n -= want;
        }
    });
    char extra;
    // The plain file must end here as well; otherwise one with additional bytes at its end would
    // pass as equal.
    return same && readChunk(plain.get(), &extra, 1, plainPath) == 0;
}

void compressOldLogs(const std::string& character, const mpz_class& currentAscension) {
    // The character name is checked before any path is built from it, with "1" in place of the
    // ascension; the names used below differ from this one in digits only.
    Myr::checkPathComponent(detailedLogName(character, "1"));
    // The earlier ascensions that have a plain log, in increasing order. Taken
    // from the directory rather than by counting up to the current number, so a
    // huge ascension number from the game cannot keep the thread busy.
    const std::string dir = Myr::getDirectory("detailed log");
    const std::string prefix = character + "-", suffix = "-detailed.txt";
    std::vector<mpz_class> ascensions;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The length test comes first, so the subtraction in the suffix test cannot go below zero;
        // it also demands at least one character between prefix and suffix.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Leaves out the logs of a character whose name merely starts alike: for "Ann", the file
        // "Ann-Bee-3-detailed.txt" leaves "Bee-3" here and is skipped.
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const mpz_class i(digits, 10);
        // The current ascension's log is still being written and stays out. Comparing the digits
        // rejects leading zeros: "007" reads as 7, but the name built from 7 below would mean
        // another file.
        if (i >= 1 && i < currentAscension && decimal(i) == digits) ascensions.push_back(i);
    }
    std::sort(ascensions.begin(), ascensions.end());
    for (const mpz_class& i : ascensions) {
        const std::string plain = Myr::getFilePath("detailed log", detailedLogName(character, decimal(i)));
        const std::string packed = plain + ".bz2";
        std::error_code ec;
        if (!std::filesystem::exists(plain, ec)) continue;
        // An existing packed file is not overwritten, and the plain log stays beside it.
        if (std::filesystem::exists(packed, ec)) {
            Myr::consoleLine("Error: " + printValue(packed) + " already exists.");
            continue;
        }
        Myr::consoleLine("compressing " + plain);
        compressFile(plain, packed);
        Myr::consoleLine("compressed " + plain);
        // The plain log is the only copy until now, so it is removed only after the packed file
        // has been read back and found equal byte for byte.
        if (sameAfterDecompression(packed, plain)) {
            Myr::consoleLine("compression ok, removing file " + plain);
            if (std::remove(plain.c_str()) != 0) throwFileError(plain);
        } else {
            Myr::consoleLine("Error: compressed file is different from the original.");
        }
    }
}

void startCompressOldLogs(const std::string& character, const mpz_class& currentAscension) {
    // The arguments are captured by value, because the detached thread may outlive the caller's
    // objects. Exceptions are reported inside it, since one that leaves a thread's function ends
    // the whole program.
    std::thread([character, currentAscension] {
        try {
            compressOldLogs(character, currentAscension);
        } catch (const std::exception& e) {
            Myr::consoleErrorLine(std::string(program_invocation_short_name) + ": " + Myr::failureText(e));
        }
    }).detach();
}

// ---- viewer -----------------------------------------------------------------------

namespace {

struct ListedLog {
    std::string name;
    mpz_class number;
    bool compressed;
};

// The key as a link carries it: form-encoded, and "." written as "%2E" too,
// since the "/custom-logs" route reads the key only up to the first ".".
std::string linkKey(const std::string& key) {
    std::string out;
    for (char c : Myr::formEscape(key)) {
        if (c == '.') out += "%2E";
        else out += c;
    }
    return out;
}

std::string listPage() {
    const std::string dir = Myr::getDirectory("detailed log");
    std::vector<ListedLog> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The first group takes as much as it can, so a name may contain hyphens:
        // "Ann-Bee-12-detailed.txt" gives "Ann-Bee" and 12.
        const Myr::CaptureLists m = Myr::matchGroups("^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$", name);
        if (m.size() != 1) continue;
        const std::string& ext = m[0][2];
        // The dots in the pattern match any character, so the ending is compared exactly here.
        if (ext != ".txt" && ext != ".txt.bz2") continue;
        logs.push_back(ListedLog{m[0][0], mpz_class(m[0][1], 10), ext == ".txt.bz2"});
    }
    std::stable_sort(logs.begin(), logs.end(), [](const ListedLog& a, const ListedLog& b) {
        // Puts the logs of one character next to each other, which the grouping loop below needs,
        // with the newest ascension first.
        if (a.name != b.name) return a.name < b.name;
        return a.number > b.number;
    });
    std::string page = "<html><table>\n";
    for (std::size_t i = 0; i < logs.size();) {
        std::size_t j = i;
        std::string links;
        for (; j < logs.size() && logs[j].name == logs[i].name; ++j) {
            const std::string number = decimal(logs[j].number);
            // Two layers of escaping in this order: linkKey for the query value, then HTML for the
            // attribute that holds it.
            std::string link = "<a href=\"custom-logs?which=" + Myr::escapeHtml(linkKey(logs[j].name + "-" + number)) +
                               "\">" + number + "</a>";
            if (logs[j].compressed) link = "<small>" + link + "</small>";
            if (!links.empty()) links += ", ";
            links += link;
        }
        page += "<tr><td>" + Myr::escapeHtml(logs[i].name) + "</td><td>" + links + "</td></tr>\n";
        i = j;
    }
    return page + "</table></html>";
}

std::string summaryPage(const std::string& rawKey) {
    // The key comes back form-encoded, as the list's links write it.
    std::string escaped;
    // A bare "&" would end the value when decoded as a form, so it is escaped first: "A&B-3"
    // becomes "k=A%26B-3" and decodes to "A&B-3" again. The name "k" only serves to make a pair.
    for (char c : rawKey) escaped += c == '&' ? std::string("%26") : std::string(1, c);
    const Myr::FormPairs decoded = Myr::formDecode("k=" + escaped);
    const std::string key = decoded.empty() ? std::string() : decoded[0].second;
    // The check comes before either file is looked for; the plain name used below has the same key
    // and differs only in its ending.
    const std::string packed = Myr::getFilePath("detailed log", Myr::checkPathComponent(key + "-detailed.txt.bz2"));
    std::error_code ec;
    std::string text;
    // The packed log is preferred when both exist. Its bytes come straight from the decompressor,
    // so the text conversion is applied here.
    if (std::filesystem::exists(packed, ec)) text = Myr::fromTextMode(decompressFile(packed));
    else text = Myr::readTextFile(Myr::getFilePath("detailed log", key + "-detailed.txt"));
    std::string page = "<html><pre>";
    bool first = true;
    for (const std::string& line : summarizeLog(text)) {
        if (!first) page += '\n';
        first = false;
        // The lines contain names and addresses taken from the log, which must show as text and
        // not act as markup.
        page += Myr::escapeHtml(line);
    }
    return page + "</pre></html>";
}

}  // namespace

std::string showLogs(const std::optional<std::string>& key) { return key ? summaryPage(*key) : listPage(); }

}  // namespace LogParser
