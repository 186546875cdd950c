/*
 * Checks how character data is pulled out of small HTML pages and chat replies, and how the
 * resulting records print and read back as text. The first tests hand page text straight to the
 * parsers; the next serve pages through a FakeHandle and inspect the fetches it recorded. A
 * recurring rule is that a pattern has to match exactly once: otherwise the outcome is an
 * exception, a placeholder such as "?" or an empty optional, depending on the field.
 */
#include "Myr/Info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Myr/Connection.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

namespace {

std::string pane(const std::string& nameLink, const std::string& vars) {
    return "<html><body><center>" + nameLink + "</center><script>" + vars + "</script></body></html>";
}

// The name occurs in two markups, bare or in bold, and the parser has to accept both.
const std::string plainLink = "<a class=nounder target=mainpane href=\"charsheet.php\">Bob Smith</a>";
const std::string boldLink = "<a class=nounder target=mainpane href=\"charsheet.php\"><b>Bold Bob</b></a>";
// Commas are dropped wherever they stand, not just at thousands: 12,345 reads as 12345 and 1,2,3
// as 123.
const std::string numbers = "var turnsplayed = 12,345;\nvar turnsthisrun = 45;\nvar rollover = 1,2,3;\n";

std::string row(const std::string& label, const std::string& value) {
    return "<tr><td align=right>" + label + ":</td><td><b>" + value + "</b></td></tr>";
}
// The label sits inside a link here, unlike in row(), so this row needs markup of its own.
std::string ascRow(const std::string& n) {
    return "<tr><td><a href=\"x\">Ascensions:</a></td><td><b>" + n + "</b></td></tr>";
}

}  // namespace

// Fields are worked out on first read and the outcome is kept. The bare link is tried first and
// fails silently; the bold pattern follows, and its failure is the one reported. That is why a
// page with two bare links complains about the bold pattern.
TEST(Info, CharpaneFields) {
    const struct {
        std::string page;
        std::string name;
        std::vector<std::string> errLines;  // on reading the name
    } cases[] = {
        {pane(plainLink, numbers), "Bob Smith", {}},
        {pane(boldLink, numbers), "Bold Bob", {}},
        {pane(plainLink + plainLink, numbers), "?",
         {"getMatchStr error: <a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>"}},
        {pane("<b>nobody</b>", numbers), "?",
         {"getMatchStr error: <a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>"}},
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        CharpaneInfo info = parseCharpane(c.page);
        EXPECT_TRUE(console.lines().empty()) << "nothing is worked out before it is read";
        EXPECT_EQ(info.charName(), c.name);
        // The second read must give the same name without adding another diagnostic.
        EXPECT_EQ(info.charName(), c.name);
        EXPECT_EQ(console.err(), c.errLines) << "the diagnostic comes once";
        EXPECT_EQ(info.turnsplayed(), 12345);
        EXPECT_EQ(info.turnsthisrun(), 45);
        EXPECT_EQ(info.rollover(), 123);
    }

    // A missing or repeated declaration fails that field alone, at every read.
    ConsoleCapture console;
    // Three ways to fail: turnsplayed is missing, turnsthisrun is declared twice, and rollover
    // matches the pattern but has no digit left once its comma is removed. The last one therefore
    // throws without a getMatchStr line. Reading turnsplayed twice throws twice but reports once.
    CharpaneInfo info = parseCharpane(pane(plainLink, "var turnsthisrun = 5;\nvar turnsthisrun = 6;\nvar rollover = ,;"));
    EXPECT_EQ(info.charName(), "Bob Smith");
    EXPECT_ANY_THROW(info.turnsplayed());
    EXPECT_ANY_THROW(info.turnsplayed());
    EXPECT_ANY_THROW(info.turnsthisrun());
    EXPECT_ANY_THROW(info.rollover());
    EXPECT_EQ(console.err(), (std::vector<std::string>{"getMatchStr error: var turnsplayed = ([0-9,]+);",
                                                        "getMatchStr error: var turnsthisrun = ([0-9,]+);"}));
}

// The ascension number is the count on the page plus one, so "1,234" gives 1235 and a page without
// the row gives 1. Days come either from one "Days Played" row, used for both values, or from the
// total and this-run rows together.
TEST(Info, CharsheetFields) {
    const std::string single = row("Days Played", "12");
    const std::string total = row("Days Played (total)", "1,000");
    const std::string run = row("Days Played (this run)", "3");
    const struct {
        std::string page;
        long ascension;  // -1: fails
        long dayTotal, dayThisRun;  // -1: fails
    } cases[] = {
        {single, 1, 12, 12},
        {ascRow("1,234") + total + run, 1235, 1000, 3},
        {ascRow("0") + single + total + run, 1, -1, -1},
        {total, 1, -1, -1},
        {run, 1, -1, -1},
        {"", 1, -1, -1},
        {single + single, 1, -1, -1},
        {ascRow("1") + ascRow("2") + single, -1, 12, 12},
        {ascRow(",") + row("Days Played", ","), -1, -1, -1},
    };
    for (const auto& c : cases) {
        CharsheetInfo info = parseCharsheet(c.page + row("Sign", "Wombat") + row("Path", "Oxygenarian"));
        if (c.ascension < 0) {
            EXPECT_ANY_THROW(info.ascensionNumber()) << c.page;
        } else {
            EXPECT_EQ(info.ascensionNumber(), c.ascension) << c.page;
        }
        if (c.dayTotal < 0) {
            EXPECT_ANY_THROW(info.dayTotal()) << c.page;
            EXPECT_ANY_THROW(info.dayThisRun()) << c.page;
        } else {
            EXPECT_EQ(info.dayTotal(), c.dayTotal) << c.page;
            EXPECT_EQ(info.dayThisRun(), c.dayThisRun) << c.page;
        }
        EXPECT_EQ(info.moonSign(), "Wombat");
        EXPECT_EQ(info.path(), "Oxygenarian");
    }
    // A repeated sign and a missing path both come back empty instead of throwing, unlike the
    // numeric fields.
    CharsheetInfo twoSigns = parseCharsheet(row("Sign", "A") + row("Sign", "B"));
    EXPECT_EQ(twoSigns.moonSign(), std::nullopt);
    EXPECT_EQ(twoSigns.path(), std::nullopt);
}

// The hash is accepted in lowercase hex and when declared once; otherwise the caller gets "?" and
// a diagnostic, not an exception.
TEST(Info, FetchesGoThroughTheCheckedRetrieval) {
    const struct {
        std::string page;
        std::string hash;
        bool diagnostic;
    } cases[] = {
        {"var pwdhash = \"0123abcdef\";", "0123abcdef", false},
        {"nothing here", "?", true},
        {"var pwdhash = \"0123ABCDEF\";", "?", true},
        {"var pwdhash = \"aa\"; var pwdhash = \"bb\";", "?", true},
    };
    for (const auto& c : cases) {
        FakeHandle h;
        ConsoleCapture console;
        h.setPage("/charpane.php", pane(plainLink, numbers + c.page));
        EXPECT_EQ(getPwdHash(h.ref()), c.hash);
        EXPECT_EQ(console.err().size(), c.diagnostic ? 1u : 0u);
        EXPECT_EQ(getCharpaneInfo(h.ref()).charName(), "Bob Smith");
        // The two fetches are the one made by getPwdHash and the one made by getCharpaneInfo.
        EXPECT_EQ(h.fetchCount("/charpane.php"), 2) << "every call fetches anew";
    }

    FakeHandle h;
    ConsoleCapture console;
    // The last argument is the address the fetch ends on. Ending on the login page means the
    // session is gone; ending on another unexpected page, as below, is a mismatch.
    h.setPage("/charsheet.php", "<html>login form</html>", {}, "/login.php");
    EXPECT_THROW(getCharsheetInfo(h.ref()), NotLoggedInException);
    h.setPage("/charpane.php", "x", {}, "/main.php");
    EXPECT_THROW(getCharpaneInfo(h.ref()), GetMismatchException);

    h.setPage("/desc_effect.php", "He said: And by \"wabbit\" I mean \"rabbit.\" Then left.");
    EXPECT_EQ(getEffectWord(h.ref()), "rabbit");
    EXPECT_EQ(h.fetches().back().uri.toString(), "/desc_effect.php?whicheffect=91635be2834f8a07c8ff9e3b47d2e43a");
}

// Chat commands first fetch the character pane for the hash and then send it as pwd with the
// command text. One stored pane serves all the calls here.
TEST(Info, ChatCommandQueries) {
    FakeHandle h;
    h.setPage("/charpane.php", pane(plainLink, "var pwdhash = \"abc123\";"));
    const std::string link = "<a target=mainpane href=\"showplayer.php?who=1234567\">";
    const struct {
        std::string reply;
        // Empty when the reply names no player or more than one, as with two links.
        std::optional<long> id;
    } idCases[] = {{"<b>" + link + "Bob</a></b>", 1234567}, {"Unknown player.", std::nullopt}, {link + link, std::nullopt}};
    for (const auto& c : idCases) {
        h.setPage("/submitnewchat.php", c.reply);
        std::optional<mpz_class> id = getPlayerId("Bob the Great", h.ref());
        EXPECT_EQ(id.has_value(), c.id.has_value()) << c.reply;
        if (id && c.id) {
            EXPECT_EQ(*id, *c.id);
        }
    }
    // Spaces in the name become plus signs, while the slash of the command stays as it is.
    EXPECT_EQ(h.fetches().back().uri.toString(), "/submitnewchat.php?pwd=abc123&graf=/whois+Bob+the+Great");
    // An empty name is still sent, leaving a bare plus after the command.
    getPlayerId("", h.ref());
    EXPECT_EQ(h.fetches().back().uri.toString(), "/submitnewchat.php?pwd=abc123&graf=/whois+");

    h.setPage("/submitnewchat.php", "You have 17 widgets.");
    EXPECT_EQ(chatCount("widget", h.ref()), 17);
    h.setPage("/submitnewchat.php", "You have 1, You have 2");
    // Two matches are ambiguous and give 0, which a caller cannot tell from a real count of zero.
    EXPECT_EQ(chatCount("widget", h.ref()), 0);

    ConsoleCapture console;
    // Outfit numbers may be negative, so the minus sign has to survive the parse.
    const std::string reply = "<a onclick=\"dojax('inv_equip.php?action=outfit&whichoutfit=-3&ajax=1')\">";
    h.setPage("/submitnewchat.php", reply);
    std::optional<mpz_class> outfit = chatOutfit("Party Gear", h.ref());
    ASSERT_TRUE(outfit);
    EXPECT_EQ(*outfit, -3);
    EXPECT_EQ(console.out(), std::vector<std::string>{"outfit text: " + printValue(reply)});

    // A pane that ends on the login page sends no command.
    FakeHandle out;
    out.setPage("/charpane.php", "login", {}, "/login.php");
    out.setPage("/submitnewchat.php", "never");
    EXPECT_THROW(getPlayerId("Bob", out.ref()), NotLoggedInException);
    EXPECT_EQ(out.fetchCount("/submitnewchat.php"), 0);
}

// Printed text must read back to an equal record. Strings are escaped byte by byte in decimal, so
// the two UTF-8 bytes c3 a9 appear as \195\169.
TEST(Info, RecordForms) {
    const CharpaneInfo pane = ChrpInf("B\"o\\b\xc3\xa9", -5, 12, 0);
    const std::string paneText = R"(ChrpInf {charName = "B\"o\\b\195\169", turnsplayed = -5, turnsthisrun = 12, rollover = 0})";
    EXPECT_EQ(printValue(pane), paneText);
    EXPECT_EQ(maybeRead<CharpaneInfo>(paneText), pane);
    EXPECT_EQ(printValue(std::optional<CharpaneInfo>(pane)), "Just (" + paneText + ")");
    // Printing puts parentheses around the record after Just, but reading also accepts it without
    // them.
    EXPECT_EQ(maybeRead<std::optional<CharpaneInfo>>("Just " + paneText), pane);
    EXPECT_EQ(printValue(std::vector<CharpaneInfo>{pane, pane}), "[" + paneText + "," + paneText + "]");

    const CharsheetInfo sheet = ChrsInf(3, 100, 7, std::nullopt, "Way of the \"Fist\"");
    const std::string sheetText =
        R"(ChrsInf {ascensionNumber = 3, dayTotal = 100, dayThisRun = 7, moonSign = Nothing, path = Just "Way of the \"Fist\""})";
    EXPECT_EQ(printValue(sheet), sheetText);
    EXPECT_EQ(maybeRead<CharsheetInfo>(sheetText), sheet);
    // Extra parentheses and uneven spacing are tolerated around the record and its values, as long
    // as the fields keep their order.
    EXPECT_EQ(maybeRead<CharsheetInfo>(
                  R"(( ( ChrsInf{ ascensionNumber= (3) ,dayTotal =100,dayThisRun=7,moonSign=(Nothing),path=Just "Way of the \"Fist\""} ) ))"),
              sheet);

    // In turn: fields out of order, a missing field, a repeated one, a label in the wrong case, a
    // trailing comma, and the constructor of the other record.
    const char* refused[] = {
        R"(ChrpInf {turnsplayed = -5, charName = "B", turnsthisrun = 12, rollover = 0})",
        R"(ChrpInf {charName = "B", turnsplayed = -5, turnsthisrun = 12})",
        R"(ChrpInf {charName = "B", turnsplayed = -5, turnsthisrun = 12, rollover = 0, rollover = 0})",
        R"(ChrpInf {charname = "B", turnsplayed = -5, turnsthisrun = 12, rollover = 0})",
        R"(ChrpInf {charName = "B", turnsplayed = -5, turnsthisrun = 12, rollover = 0,})",
        R"(ChrsInf {charName = "B", turnsplayed = -5, turnsthisrun = 12, rollover = 0})",
    };
    for (const char* text : refused) EXPECT_FALSE(maybeRead<CharpaneInfo>(text)) << text;

    EXPECT_STREQ(charpaneInfoType().name, "Myr.Info.CharpaneInfo");
    EXPECT_STREQ(charpaneInfoType().constructors.at(0).name, "ChrpInf");
    std::vector<std::string> labels;
    // Members are visited in the same order as they are printed.
    visitMembers(pane, [&](const char* label, const auto&) { labels.push_back(label); });
    EXPECT_EQ(labels, (std::vector<std::string>{"charName", "turnsplayed", "turnsthisrun", "rollover"}));
}
