/*
 * Turns the text of two game pages into records and runs chat commands whose replies are searched
 * by pattern. Page parsing is deferred: each record field holds a closure over a shared copy of
 * the page, and the pattern runs when the field is first read, so a fetch fails at once but an odd
 * page fails only at the field concerned. Chat queries go through one helper that fetches the
 * password hash before it sends the command. Printing a record forces its fields, while reading a
 * printed one builds it from values that are already known.
 */
#include "Myr/Info.hpp"

#include "Myr/Connection.hpp"
#include "Myr/Console.hpp"
#include "Myr/Mask.hpp"
#include "Myr/Uri.hpp"
#include "Myr/Util.hpp"

namespace Myr {

namespace {

// The group cannot start with "<", so a link whose name is wrapped in a bold tag does not match
// here and is left to the next pattern.
const char* const plainNamePattern = "<a [^>]*href=\"charsheet.php\">([^<]+)</a>";
const char* const boldNamePattern = "<a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>";
const char* const turnsplayedPattern = "var turnsplayed = ([0-9,]+);";
const char* const turnsthisrunPattern = "var turnsthisrun = ([0-9,]+);";
const char* const rolloverPattern = "var rollover = ([0-9,]+);";
const char* const pwdHashPattern = "var pwdhash = \"([0-9a-f]+)\";";
const char* const ascensionsPattern = ">Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>";
// The colon directly after "Played" keeps this from matching the "(total)" and "(this run)" rows,
// which lets the day rule tell the two layouts apart.
const char* const singleDayPattern = "<tr><td align=right>Days Played:</td><td><b>([0-9,]+)</b></td></tr>";
const char* const totalDayPattern = "<tr><td align=right>Days Played \\(total\\):</td><td><b>([0-9,]+)</b></td></tr>";
const char* const runDayPattern = "<tr><td align=right>Days Played \\(this run\\):</td><td><b>([0-9,]+)</b></td></tr>";
const char* const signPattern = "<tr><td align=right>Sign:</td><td><b>([^<]+)</b></td></tr>";
const char* const pathPattern = "<tr><td align=right>Path:</td><td><b>([^<]+)</b></td></tr>";
// The full stop before the closing quote lies outside the group, so "word." gives "word".
const char* const effectWordPattern = "And by \"wabbit\" I mean \"([^\"]+)\\.\"";
const char* const playerIdPattern = "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";
const char* const countPattern = "You have ([0-9]+)";
// The minus sign is required and captured, so only negative outfit numbers are found, with their
// sign.
const char* const outfitPattern = "dojax\\('inv_equip.php\\?action=outfit&whichoutfit=(\\-[0-9]+)&ajax=1'\\)";

// The group of the pattern's single match, or nothing.
std::optional<std::string> singleGroup(const char* pattern, const std::string& text) {
    CaptureLists m = matchGroups(pattern, text);
    // No match and several matches both give nothing, so an ambiguous page is never settled by
    // taking the first hit.
    if (m.size() != 1 || m[0].size() != 1) return std::nullopt;
    return m[0][0];
}

// A declared number: the comma number of the pattern's one group ("?" fails).
Lazy<mpz_class> declaredNumber(const char* pattern, std::shared_ptr<const std::string> page) {
    // The closure owns a share of the page because it may run long after the parse function has
    // returned. A declared "1,234" becomes 1234.
    return Lazy<mpz_class>([pattern, page] { return readCommaNumber(getMatchStr(pattern, *page).get()).get(); });
}

// Gives nothing in two cases: the pattern does not match exactly once, or its group does not read
// as a whole number.
std::optional<mpz_class> wholeGroup(const char* pattern, const std::string& text) {
    std::optional<std::string> g = singleGroup(pattern, text);
    if (!g) return std::nullopt;
    return maybeRead<mpz_class>(*g);
}

}  // namespace

// ---- records --------------------------------------------------------------------------

CharpaneInfo::CharpaneInfo()
    : CharpaneInfo(Lazy<std::string>::ready(""), Lazy<mpz_class>::ready(0), Lazy<mpz_class>::ready(0),
                   Lazy<mpz_class>::ready(0)) {}

CharsheetInfo::CharsheetInfo()
    : CharsheetInfo(Lazy<mpz_class>::ready(0), Lazy<std::pair<mpz_class, mpz_class>>::ready({0, 0}),
                    Lazy<std::optional<std::string>>::ready(std::nullopt),
                    Lazy<std::optional<std::string>>::ready(std::nullopt)) {}

// Comparing forces the lazy fields in this order and stops at the first difference. A field that
// cannot be worked out therefore throws from here, but only if the fields before it are equal.
bool operator==(const CharpaneInfo& a, const CharpaneInfo& b) {
    return a.charName() == b.charName() && a.turnsplayed() == b.turnsplayed() &&
           a.turnsthisrun() == b.turnsthisrun() && a.rollover() == b.rollover();
}

bool operator==(const CharsheetInfo& a, const CharsheetInfo& b) {
    return a.ascensionNumber() == b.ascensionNumber() && a.dayTotal() == b.dayTotal() &&
           a.dayThisRun() == b.dayThisRun() && a.moonSign() == b.moonSign() && a.path() == b.path();
}

CharpaneInfo ChrpInf(std::string charName, mpz_class turnsplayed, mpz_class turnsthisrun, mpz_class rollover) {
    return CharpaneInfo(Lazy<std::string>::ready(std::move(charName)), Lazy<mpz_class>::ready(std::move(turnsplayed)),
                        Lazy<mpz_class>::ready(std::move(turnsthisrun)), Lazy<mpz_class>::ready(std::move(rollover)));
}

// The two day counts are packed into one pair because the record holds them as a single lazy
// value.
CharsheetInfo ChrsInf(mpz_class ascensionNumber, mpz_class dayTotal, mpz_class dayThisRun,
                      std::optional<std::string> moonSign, std::optional<std::string> path) {
    return CharsheetInfo(Lazy<mpz_class>::ready(std::move(ascensionNumber)),
                         Lazy<std::pair<mpz_class, mpz_class>>::ready({std::move(dayTotal), std::move(dayThisRun)}),
                         Lazy<std::optional<std::string>>::ready(std::move(moonSign)),
                         Lazy<std::optional<std::string>>::ready(std::move(path)));
}

CharpaneInfo parseCharpane(const std::string& text) {
    // Copied once and shared by the four closures; capturing the caller's reference instead would
    // leave them dangling.
    auto page = std::make_shared<const std::string>(text);
    Lazy<std::string> name([page] {
        // The plain link when it is there once; else the bold link (or "?").
        if (auto plain = singleGroup(plainNamePattern, *page)) return *plain;
        return getMatchStr(boldNamePattern, *page).get();
    });
    return CharpaneInfo(std::move(name), declaredNumber(turnsplayedPattern, page),
                        declaredNumber(turnsthisrunPattern, page), declaredNumber(rolloverPattern, page));
}

CharsheetInfo parseCharsheet(const std::string& text) {
    auto page = std::make_shared<const std::string>(text);
    // The sheet's count is taken as ascensions already finished, so the current one is one higher:
    // no row gives 1, and a row with "1,234" gives 1235.
    Lazy<mpz_class> ascension([page] {
        CaptureLists m = matchGroups(ascensionsPattern, *page);
        if (m.empty()) return mpz_class(1);
        if (m.size() > 1) throw UserError("character sheet shows more than one ascension count");
        // The explicit mpz_class turns GMP's expression object into a value, so every return of
        // the lambda has the same type.
        return mpz_class(readCommaNumber(m[0][0]).get() + 1);
    });
    Lazy<std::pair<mpz_class, mpz_class>> days([page] {
        // All three rows are searched before deciding, since a layout is accepted only when the
        // rows of the other one are absent.
        CaptureLists single = matchGroups(singleDayPattern, *page);
        CaptureLists total = matchGroups(totalDayPattern, *page);
        CaptureLists run = matchGroups(runDayPattern, *page);
        if (total.size() == 1 && run.size() == 1 && single.empty())
            return std::make_pair(readCommaNumber(total[0][0]).get(), readCommaNumber(run[0][0]).get());
        if (total.empty() && run.empty() && single.size() == 1) {
            // A single row stands for both counts: "12" gives (12, 12).
            mpz_class n = readCommaNumber(single[0][0]).get();
            return std::make_pair(n, n);
        }
        // Any other mix, such as a total without a this-run row or a repeated row, fails. Both day
        // fields share this value, so both fail, while the other fields stay readable.
        throw UserError("character sheet does not show the days played in a known form");
    });
    // A missing or repeated row gives nothing here rather than an error, unlike the day counts.
    Lazy<std::optional<std::string>> sign([page] { return singleGroup(signPattern, *page); });
    Lazy<std::optional<std::string>> path([page] { return singleGroup(pathPattern, *page); });
    return CharsheetInfo(std::move(ascension), std::move(days), std::move(sign), std::move(path));
}

// ---- fetches ----------------------------------------------------------------------------

CharpaneInfo getCharpaneInfo(const RefType& ref) { return parseCharpane(rawGetPageChecked("/charpane.php", ref)); }

// The page is fetched before this returns; only the search of its text is put off.
CharsheetInfo getCharsheetInfo(const RefType& ref) {
    return parseCharsheet(rawGetPageChecked("/charsheet.php", ref));
}

std::string getPwdHash(const RefType& ref) {
    return getMatchStr(pwdHashPattern, rawGetPageChecked("/charpane.php", ref)).get();
}

std::string getEffectWord(const RefType& ref) {
    return getMatchStr(effectWordPattern,
                       rawGetPageChecked("/desc_effect.php?whicheffect=91635be2834f8a07c8ff9e3b47d2e43a", ref))
        .get();
}

std::string chatCommandAddress(const std::string& pwdHash, const std::string& command) {
    // Form encoding keeps spaces and "&" inside the command, so they cannot split it into further
    // parameters.
    return "/submitnewchat.php?" + formEncode({{"pwd", pwdHash}, {"graf", command}});
}

namespace {

std::string chatReply(const std::string& command, const RefType& ref) {
    // The hash must come first, as it is part of the command's address. Each chat query thus makes
    // two requests through the same handle.
    const std::string pwd = getPwdHash(ref);
    return rawGetPageChecked(chatCommandAddress(pwd, command), ref);
}

}  // namespace

std::optional<mpz_class> getPlayerId(const std::string& playerName, const RefType& ref) {
    return wholeGroup(playerIdPattern, chatReply("/whois " + playerName, ref));
}

mpz_class chatCount(const std::string& item, const RefType& ref) {
    // A reply without exactly one readable count gives 0, so callers cannot tell "none" from a
    // reply that was not understood.
    return wholeGroup(countPattern, chatReply("/count " + item, ref)).value_or(0);
}

std::optional<mpz_class> chatOutfit(const std::string& outfitName, const RefType& ref) {
    const std::string reply = chatReply("/outfit " + outfitName, ref);
    // Logged before the match, so a reply that yields no outfit still shows up. Only the logged
    // text is cut; the search below uses the whole reply.
    consoleLine("outfit text: " + printValue(cutForLog(reply)));
    return wholeGroup(outfitPattern, reply);
}

// ---- generic description ---------------------------------------------------------------

const TypeDescriptor& charpaneInfoType() {
    // Built once, on the first call, and alive until the program ends, so callers may keep the
    // reference. The labels follow the order in which visitMembers presents the fields; keep the
    // two in step.
    static const TypeDescriptor type{
        "Myr.Info.CharpaneInfo", {{"ChrpInf", 1, true, {"charName", "turnsplayed", "turnsthisrun", "rollover"}}}};
    return type;
}

const char* charpaneInfoTypeName() { return "Myr.Info.CharpaneInfo"; }

// ---- printed forms ----------------------------------------------------------------------

void PrintedForm<CharpaneInfo>::print(std::string& out, const CharpaneInfo& v, Position pos) {
    // Every field is read before anything is printed, so one that fails throws while out is still
    // unchanged.
    std::string charName = v.charName();
    mpz_class turnsplayed = v.turnsplayed(), turnsthisrun = v.turnsthisrun(), rollover = v.rollover();
    printRecord(out, pos, "ChrpInf", field("charName", charName), field("turnsplayed", turnsplayed),
                field("turnsthisrun", turnsthisrun), field("rollover", rollover));
}

// A record reads without parentheses in argument position too (as the payload
// of "Just "); the printer still puts them there.
bool PrintedForm<CharpaneInfo>::read(ValueReader& in, CharpaneInfo& v, Position) {
    std::string charName;
    mpz_class turnsplayed, turnsthisrun, rollover;
    if (!readRecord(in, Position::Top, "ChrpInf", field("charName", charName), field("turnsplayed", turnsplayed),
                    field("turnsthisrun", turnsthisrun), field("rollover", rollover)))
        return false;
    // Assigned only after the whole record has been read, so a failed read leaves v as it was.
    v = ChrpInf(std::move(charName), std::move(turnsplayed), std::move(turnsthisrun), std::move(rollover));
    return true;
}

void PrintedForm<CharsheetInfo>::print(std::string& out, const CharsheetInfo& v, Position pos) {
    // The day pair is printed as two separate fields, which read takes in the same order and
    // ChrsInf joins again.
    mpz_class ascensionNumber = v.ascensionNumber(), dayTotal = v.dayTotal(), dayThisRun = v.dayThisRun();
    std::optional<std::string> moonSign = v.moonSign(), path = v.path();
    printRecord(out, pos, "ChrsInf", field("ascensionNumber", ascensionNumber), field("dayTotal", dayTotal),
                field("dayThisRun", dayThisRun), field("moonSign", moonSign), field("path", path));
}

bool PrintedForm<CharsheetInfo>::read(ValueReader& in, CharsheetInfo& v, Position) {
    mpz_class ascensionNumber, dayTotal, dayThisRun;
    std::optional<std::string> moonSign, path;
    if (!readRecord(in, Position::Top, "ChrsInf", field("ascensionNumber", ascensionNumber),
                    field("dayTotal", dayTotal), field("dayThisRun", dayThisRun), field("moonSign", moonSign),
                    field("path", path)))
        return false;
    v = ChrsInf(std::move(ascensionNumber), std::move(dayTotal), std::move(dayThisRun), std::move(moonSign),
                std::move(path));
    return true;
}

}  // namespace Myr
