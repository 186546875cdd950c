// The detailed turn logs: the record written for every game page the main
// request handle retrieves, the readers of those records (one line, the fight
// starts, the per-turn zone summary), the "/custom-logs" page, and the bzip2
// compression of the logs of earlier ascensions. Writers run on the main
// request worker; readers on their caller's thread; no function keeps state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Uri.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// The five state sets as one printed tuple of maps (request, session,
// character, ascension, day); a failed set raises its error when printed.
template <>
struct PrintedForm<StateSets> {
    static void print(std::string& out, const StateSets& v, Position pos);
};

}  // namespace Myr

namespace LogParser {

using Myr::FormPairs;
using Myr::RefType;
using Myr::Uri;

// ---- writing ----------------------------------------------------------------------

// What a record keeps of the moment before its page was fetched.
struct LogPre {
    Myr::ZonedTime logPreTime;
    std::string logPreStatus;                                // the status document's JSON text
    Myr::Deferred<std::optional<Myr::StateSets>> logPreState;  // the state cell's content then
};

// Reads the status (which may fetch it) and the state cell; times itself as
// "setup turn log data". A failed status read passes to the caller.
LogPre setupTurnLogData(const RefType& ref);

// Appends one record of the given type to "<character>-<ascension>-detailed.txt"
// of the detailed-log directory; nothing when the handle has no state. Fails
// when the session set lacks the character or the ascension number.
void writeTurnLogRecord(const std::string& type, const LogPre& pre, const FormPairs& typePairs,
                        const RefType& ref);

// The "page load" record of one retrieval (secret parameters masked), timed as
// "log turn data: " + the retrieved address.
void logPageLoad(const LogPre& pre, const Uri& requested, const Uri& retrieved,
                 const std::optional<FormPairs>& parameters, const std::string& pageText, const RefType& ref);

// A "message" record with the printed message and reason.
template <typename Reason, typename Message>
void logTurnMessage(const Reason& reason, const LogPre& pre, const Message& message, const RefType& ref) {
    writeTurnLogRecord("message", pre, {{"message", Myr::printValue(message)}, {"reason", Myr::printValue(reason)}},
                       ref);
}

// The file name of a character's log of one ascension.
std::string detailedLogName(const std::string& character, const std::string& ascension);

// ---- reading one line -----------------------------------------------------------

// The (key, value) texts of a log line, which must be exactly one printed list
// of text pairs (nothing after the "]"); raises Failure otherwise.
FormPairs readLogLine(const std::string& line);

// The name of the encounter a game page shows (a fought monster, the head of
// the adventure results, or a single blue title bar), or nothing.
std::optional<std::string> pageEncounterName(const std::string& page);

struct LogRecord {
    mpz_class turnsThisRun;
    Uri requestedUrl;
    std::optional<FormPairs> parameters;
    Uri retrievedUrl;
    std::optional<std::string> encounterName;
    std::optional<std::pair<std::string, std::string>> lastAdventure;  // (name, link)
};

// One page-load line read back, or nothing for a line that holds no complete
// page-load record. Prints "(<number>,<turns>,<requested>,<time>)" on standard
// output. Raises Failure for a line that is no list of text pairs, an unreadable
// status or turn count, and (for a line giving a record) an unreadable "lastadv".
std::optional<LogRecord> parseLogRecord(long long lineNumber, const std::string& line);

// ---- fight lines ------------------------------------------------------------------

struct DayFields {
    mpz_class turnsThisRun;
    Uri requestedUrl;
    Uri retrievedUrl;
    std::string encounterName;
    std::string statusText;
    std::optional<FormPairs> parameters;
};
struct DayRecord {
    mpz_class sessionDay;
    DayFields fields;
};

// One line with the session day of its logged state, or nothing when a value
// is missing; "huh! session day is <text>" on the console for a day that is no
// number. Raises for a line that is no list of pairs, a logged state "Nothing"
// and (for a complete line) an unreadable status.
std::optional<DayRecord> parseDayRecord(const std::string& line);

struct FightEntry {
    std::string kind;  // "fight"
    std::string encounterName;
    std::string statusText;
    Uri fightUrl;
};
struct FightSummary {
    std::string first = "XXX";
    std::string second = "XXX";
    long long number = 12345;
    std::vector<std::pair<mpz_class, std::vector<FightEntry>>> days;  // runs of one session day, in log order
};

// The fight starts of a log grouped by runs of session days; one console line
// "  [<day>:<turns>] fight: <name> [<address>]" per start.
FightSummary summarizeFights(const std::string& logText);

// ---- summary ----------------------------------------------------------------------

// The adventure zone a request names: the first "snarfblat" value, else the
// first "adv" value, of its query followed by the extra parameters.
std::optional<mpz_class> zoneNumber(const Uri& address, const FormPairs& extra);

// The pages that never stand for a turn.
bool isIgnoredPage(const Uri& address);

// One line per run of turns spent in one zone, in log order ("[12-14] Zone").
// Console lines: the reader's per line, "parsed length OK: <n>", the zone list.
std::vector<std::string> summarizeLog(const std::string& logText);

// ---- viewer -----------------------------------------------------------------------

// The "/custom-logs" page: without a key the table of every character's logs,
// with a key ("<character>-<ascension>", form-encoded as the links give it) the
// summary of that log, read from its compressed form when there is one. All
// logged text is HTML-escaped. Fails when the log cannot be read.
std::string showLogs(const std::optional<std::string>& key);

// ---- compression ------------------------------------------------------------------

// The bzip2 stream (block size 9) of the file's bytes written to a new file,
// and the decompressed bytes of a bzip2 file; both streamed in chunks.
void compressFile(const std::string& from, const std::string& to);
std::string decompressFile(const std::string& path);
// Whether the decompressed content of the bzip2 file equals the plain file's bytes.
bool sameAfterDecompression(const std::string& bz2Path, const std::string& plainPath);

// Compresses, checks and then removes the plain logs of ascensions 1 up to
// current - 1 of the character; a log whose compressed form exists already is
// reported and left. Console lines on standard output; any other failure ends
// the run and is raised.
void compressOldLogs(const std::string& character, const mpz_class& currentAscension);

// compressOldLogs on a detached thread of its own; its failure is printed on
// standard error as "quorvex: " and the failure text.
void startCompressOldLogs(const std::string& character, const mpz_class& currentAscension);

}  // namespace LogParser
