#include "Myr/Util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/TestKit.hpp"

using namespace Myr;
using namespace std::string_literals;

TEST(Util, VersionAndTag) {
    EXPECT_EQ(programVersion(), "2.16b-sablecut");
    EXPECT_EQ(programTag(), "quorvex/2.16b-sablecut");
}

TEST(Util, MatchGroupsDialect) {
    const struct {
        std::string pattern, subject;
        CaptureLists expected;
    } cases[] = {
        // line feed is ordinary for "." and negated brackets; ^ and $ only at the ends
        {"x(.)z", "x\nz", {{"\n"}}},
        {"([^>]*)>", "ab\ncd>", {{"ab\ncd"}}},
        {"^(a)", "aa\na", {{"a"}}},
        {"(a)$", "a\na", {{"a"}}},
        // a backslash makes any next character literal
        {"(\\w+)", "ab ww", {{"ww"}}},
        {"a\\?b", "a?b ab", {{}}},
        {"(a)\\1", "aa a1", {{"a"}}},
        {"(\\<)", "x<", {{"<"}}},
        {"(\\.)", "a.b", {{"."}}},
        // a brace not followed by a digit is literal; a count still counts
        {"(a{x)", "a{x", {{"a{x"}}},
        {"({)", "{", {{"{"}}},
        {"(a{2})", "aaaaa", {{"aa"}, {"aa"}}},
        // inside brackets a backslash is an ordinary member
        {"([\\]+)", "a\\\\b", {{"\\\\"}}},
        // subjects with NUL bytes are matched whole
        {"b(.)d", "ab\0dxb\0d"s, {{"\0"s}, {"\0"s}}},
        {"(z+)", "a\0zz"s, {{"zz"}}},
        // zero-length matches advance by one character
        {"(x*)", "ab", {{""}, {""}, {""}}},
        // leftmost-longest, POSIX subexpressions; a group that took no part is ""
        {"(a|ab)(c|bcd)", "abcd", {{"a", "bcd"}}},
        {"(a)|(b)", "ba", {{"", "b"}, {"a", ""}}},
        {"(A)", "a", {}},
        {"<b>([^<]*)</b>", "<b>one</b> <b>two</b>", {{"one"}, {"two"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(matchGroups(c.pattern, c.subject), c.expected) << c.pattern;
}

TEST(Util, UnreadablePatternFailsWhereTheResultIsUsed) {
    EXPECT_THROW(matchGroups("(a", "a"), PatternError);
    ConsoleCapture console;
    auto lazy = getMatchStr("(a", "a");  // nothing happens yet
    EXPECT_THROW(lazy.get(), PatternError);
    EXPECT_TRUE(console.lines().empty());
}

TEST(Util, GetMatchStrGivesQuestionMarkAndOneLineOnFirstUse) {
    const struct {
        std::string pattern, subject, expected;
        bool diagnostic;
    } cases[] = {
        {"name=([a-z]+)", "name=bob;", "bob", false},
        {"n=([a-z])", "n=a n=b", "?", true},       // two matches
        {"(n)=([a-z])", "n=a", "?", true},        // two groups
        {"q=([a-z])", "n=a", "?", true},          // no match
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        auto r = getMatchStr(c.pattern, c.subject);
        EXPECT_TRUE(console.lines().empty());
        EXPECT_EQ(r.get(), c.expected);
        EXPECT_EQ(r.get(), c.expected);
        const std::vector<std::string> expectedErr =
            c.diagnostic ? std::vector<std::string>{"getMatchStr error: " + c.pattern} : std::vector<std::string>{};
        EXPECT_EQ(console.err(), expectedErr) << c.pattern;
        EXPECT_TRUE(console.out().empty());
    }

    ConsoleCapture console;
    EXPECT_EQ(getTwoMatchStr("(a)(b)", "ab").get(), std::make_pair("a"s, "b"s));
    EXPECT_EQ(getTwoMatchStr("(a)", "a").get(), std::make_pair("?"s, "?"s));
    EXPECT_EQ(console.err(), (std::vector<std::string>{"getTwoMatchStr error: (a)"}));
}

TEST(Util, Md5Hex) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("\xff"), "00594fd4f42ba43fc1ca0427a0576295");
}

TEST(Util, HashedSessionId) {
    const struct {
        std::optional<std::string> cookie;
        std::optional<std::string> expected;
    } cases[] = {
        {"PHPSESSID=abc123; other=1", md5Hex("abc123")},
        {"other=1; PHPSESSID=abcDEF", md5Hex("abc")},
        {"PHPSESSID=Abc", std::nullopt},
        {"PHPSESSID=a1; PHPSESSID=b2", std::nullopt},
        {"other=1", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hashedSessionId(c.cookie), c.expected) << c.cookie.value_or("<none>");
}

TEST(Util, ReadCommaNumber) {
    EXPECT_EQ(readCommaNumber("1,234,567").get(), mpz_class(1234567));
    EXPECT_EQ(readCommaNumber("  12").get(), mpz_class(12));
    EXPECT_EQ(readCommaNumber("123,456,789,012,345,678,901").get(), mpz_class("123456789012345678901"));
    EXPECT_EQ(readCommaNumber("-1,000").get(), mpz_class(-1000));
    for (const char* bad : {"12a", "", ",", "1 2", "1,2 "}) {
        auto n = readCommaNumber(bad);  // no failure yet
        EXPECT_THROW(n.get(), Failure) << bad;
    }
}

TEST(Util, UriQueryParams) {
    const struct {
        std::string uri;
        std::optional<FormPairs> expected;
    } cases[] = {
        {"/main.php", std::nullopt},
        {"/main.php?", FormPairs{}},
        {"/x.php?a=1&&b", FormPairs{{"a", "1"}, {"", ""}, {"b", ""}}},
        {"/x.php?v=a+b%2B&n=x=y", FormPairs{{"v", "a b+"}, {"n", "x=y"}}},
    };
    for (const auto& c : cases) {
        const auto uri = Uri::parseReference(c.uri);
        ASSERT_TRUE(uri) << c.uri;
        EXPECT_EQ(uriQueryParams(*uri), c.expected) << c.uri;
    }
}

TEST(Util, HaveStateReadsTheCell) {
    FakeHandle h;
    EXPECT_FALSE(haveState(h.ref()));
    h.state()->set(StateSets{});
    EXPECT_TRUE(haveState(h.ref()));
    h.state()->set(std::make_exception_ptr(UserError("state failed")));
    EXPECT_THROW(haveState(h.ref()), UserError);
}

TEST(Util, EnvVarIsExactAndEmptyIsPresent) {
    ::unsetenv("QUORVEX_PORT");
    ::setenv("quorvex_port", "1", 1);
    ::setenv("QUORVEX_EMPTY", "", 1);
    EXPECT_EQ(getEnvVar("QUORVEX_PORT"), std::nullopt);
    EXPECT_EQ(getEnvVar("quorvex_port"), "1");
    EXPECT_EQ(getEnvVar("QUORVEX_EMPTY"), "");
}

TEST(Util, DirectoriesUnderTheDataDirectory) {
    TempWorkdir wd;
    const std::string base = wd.dataDir();  // ends in "/"
    EXPECT_EQ(getDirectory("log"), base + "logs/");
    EXPECT_EQ(getDirectory("detailed log"), base + "logs/detailed/");
    EXPECT_EQ(getFilePath("state", "sessionmap.sqlite3"), base + "state/sessionmap.sqlite3");
    EXPECT_TRUE(std::filesystem::is_directory(base + "logs/detailed"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "state"));
    EXPECT_THROW(getDirectory("State"), UserError);

    ::setenv("QUORVEX_DIRECTORY", (wd.path() + "/noslash").c_str(), 1);
    EXPECT_EQ(getDirectory("log"), wd.path() + "/noslash/logs/");

    ::unsetenv("QUORVEX_DIRECTORY");
    ::setenv("XDG_DATA_HOME", (wd.path() + "/xdg").c_str(), 1);
    EXPECT_EQ(getDirectory("state"), wd.path() + "/xdg/quorvex/state/");
    EXPECT_TRUE(std::filesystem::is_directory(wd.path() + "/xdg/quorvex/state"));

    // A data directory that cannot be created is an error to the caller.
    writeFileBytes(wd.file("plainfile"), "x");
    ::setenv("QUORVEX_DIRECTORY", wd.file("plainfile").c_str(), 1);
    EXPECT_THROW(getDirectory("log"), IoError);
}

TEST(Util, CheckPathComponent) {
    const struct {
        std::string text, message;
    } refused[] = {
        {"a/b", "\"a/b\""}, {"..", "\"..\""}, {".", "\".\""}, {"a\\b", "\"a\\\\b\""}, {"x\0y"s, "\"x\\NULy\""}, {"/", "\"/\""},
    };
    for (const auto& c : refused) {
        try {
            checkPathComponent(c.text);
            ADD_FAILURE() << c.text << " passed";
        } catch (const UserError& e) {
            EXPECT_EQ(failureText(e), "user error (refused as part of a file name: " + c.message + ")");
        }
    }
    for (const std::string& good : {"Tester"s, "a.b"s, "..."s, "day-12"s}) EXPECT_EQ(checkPathComponent(good), good);
}

TEST(Util, EscapeHtmlWritesMarkupCharactersAsText) {
    EXPECT_EQ(escapeHtml("<a href=\"x\" title='y'>Tom & Jerry</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;Tom &amp; Jerry&lt;/a&gt;");
    EXPECT_EQ(escapeHtml("&amp;"), "&amp;amp;");  // already escaped text is escaped again
    EXPECT_EQ(escapeHtml("plain\n\0text"s), "plain\n\0text"s);
}

TEST(Util, SplitLinesAtLineFeeds) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\nb", {"a", "b"}}, {"\n", {""}}, {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
}

TEST(Util, SqlQueryRowsNullsAndColumnKinds) {
    TempWorkdir wd;
    auto db = openDatabaseIn("state", "test.sqlite3");
    EXPECT_TRUE(fileExists(wd.dataDir() + "state/test.sqlite3"));
    sqlExec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER)", {});
    EXPECT_TRUE(sqlQuery(db, "SELECT k FROM t", {}).empty());
    sqlExec(db, "INSERT INTO t (k, v, n) VALUES (?, ?, 7)", {"a", std::nullopt});
    sqlExec(db, "INSERT INTO t (k, v, n) VALUES (?, ?, NULL)", {"b", "x'; DROP TABLE t; --"});

    const auto rows = sqlQuery(db, "SELECT k, v, n FROM t ORDER BY k", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].get(), "a");
    EXPECT_EQ(rows[0][1].get(), std::nullopt);
    EXPECT_THROW(rows[0][2].get(), Failure);  // an integer column fails only where it is read
    EXPECT_EQ(rows[1][1].get(), "x'; DROP TABLE t; --");
    EXPECT_EQ(rows[1][2].get(), std::nullopt);
    EXPECT_EQ(sqlQuery(db, "SELECT v FROM t WHERE k = ?", {"b"}).size(), 1u);
}

TEST(Util, SqliteFailureTexts) {
    TempWorkdir wd;
    auto db = openDatabaseIn("state", "test.sqlite3");
    sqlExec(db, "CREATE TABLE t (k TEXT PRIMARY KEY)", {});
    sqlExec(db, "INSERT INTO t VALUES (?)", {"a"});
    const struct {
        std::string statement;
        SqlParams params;
        std::string text;
    } cases[] = {
        {"INSERT INTO t VALUES (?)", {"a"},
         "SQLite3 returned ErrorConstraint while attempting to perform step: UNIQUE constraint failed: t.k"},
        {"SELEC 1", {},
         "SQLite3 returned ErrorError while attempting to perform prepare SELEC 1: near \"SELEC\": syntax error"},
        {"SELECT ?", {"a", "b"},
         "SQLite3 returned ErrorRange while attempting to perform bind text: column index out of range"},
        {"SELECT ?", {"a", std::nullopt},
         "SQLite3 returned ErrorRange while attempting to perform bind null: column index out of range"},
    };
    for (const auto& c : cases) {
        try {
            sqlExec(db, c.statement, c.params);
            ADD_FAILURE() << c.statement << " did not fail";
        } catch (const SqliteError& e) {
            EXPECT_EQ(failureText(e), c.text);
        }
    }
    // The handle stays usable after a failure.
    EXPECT_EQ(sqlQuery(db, "SELECT k FROM t", {}).size(), 1u);
}

TEST(Util, ZoneUrlPrintsAndReadsAsANamedVariant) {
    const ZoneUrl z{"The \"Cave\"", "adventure.php?snarfblat=12"};
    const std::string printed = R"(ZoneUrl "The \"Cave\"" "adventure.php?snarfblat=12")";
    EXPECT_EQ(printValue(z), printed);
    EXPECT_EQ(maybeRead<ZoneUrl>(printed), z);
    EXPECT_EQ(maybeRead<ZoneUrl>("  ( ZoneUrl \"a\"  \"b\" )"), (ZoneUrl{"a", "b"}));

    // In argument position the variant is enclosed, and only then reads back.
    const std::optional<ZoneUrl> just = z;
    EXPECT_EQ(printValue(just), "Just (" + printed + ")");
    EXPECT_EQ(maybeRead<std::optional<ZoneUrl>>(printValue(just)), just);
    EXPECT_EQ(maybeRead<std::optional<ZoneUrl>>("Just " + printed), std::nullopt);
    EXPECT_EQ(printValue(std::vector<ZoneUrl>{{"", ""}}), R"([ZoneUrl "" ""])");

    for (const char* bad : {"ZoneUrl \"a\"", "ZoneUrls \"a\" \"b\"", "ZoneUrl \"a\" \"b\" \"c\"",
                            "ZoneUrl a b", "zoneUrl \"a\" \"b\""})
        EXPECT_EQ(maybeRead<ZoneUrl>(bad), std::nullopt) << bad;
    EXPECT_EQ(failureOf([] { read_e<ZoneUrl>("x").get(); }), R"(read_e error: for type Maybe ZoneUrl: ("x",Nothing))");
}

TEST(Util, ZoneUrlEqualityNeedsBothTexts) {
    const ZoneUrl z{"a", "b"};
    EXPECT_EQ(z, (ZoneUrl{"a", "b"}));
    EXPECT_NE(z, (ZoneUrl{"a", "c"}));
    EXPECT_NE(z, (ZoneUrl{"c", "b"}));
    EXPECT_NE(z, (ZoneUrl{"b", "a"}));
}
