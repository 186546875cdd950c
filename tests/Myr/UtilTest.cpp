#include "Myr/Util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <type_traits>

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

TEST(Util, MaskSecretParams) {
    const FormPairs in{{"loginname", "bob"}, {"password", "hunter2"}, {"Password", "x"}, {"password", ""}};
    EXPECT_EQ(maskSecretParams(in),
              (FormPairs{{"loginname", "bob"}, {"password", "********"}, {"Password", "x"}, {"password", "********"}}));
    EXPECT_EQ(maskSecretParams(std::optional<FormPairs>{}), std::nullopt);
}

TEST(Util, MaskedAddressesHideQueryAndUserPartPasswords) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"/login.php?password=hunter2", "/login.php?password=********"},
        {"/x.php?a=1&password=p&b=2&password=", "/x.php?a=1&password=********&b=2&password=********"},
        {"/x.php?pass%77ord=p&pass+word=q", "/x.php?pass%77ord=********&pass+word=q"},
        {"/x.php?password&Password=p&mypassword=q", "/x.php?password&Password=p&mypassword=q"},
        {"/x.php?a=password", "/x.php?a=password"},
        {"/x.php?", "/x.php?"},
        {"/x.php", "/x.php"},
        {"/x.php?a=1&&password=s#password=f", "/x.php?a=1&&password=********#password=f"},
        {"http://u:secret@host:8/p?password=s", "http://u:...@host:8/p?password=********"},
        {"http://u@host/p", "http://u@host/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskedAddress(*Uri::parseReference(c.address)), c.shown) << c.address;
    EXPECT_EQ(maskSecretQuery("password=s"), "password=********");
}

// A text that failed to parse as an address is shown as an address would be:
// its query's passwords and a user part's password hidden, every other byte
// kept, and an "@" that is no user part's left alone.
TEST(Util, AnAddressTextHidesItsPasswordsWhetherOrNotItParses) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"http://u:secret@127.0.0.1/main.php|", "http://u:...@127.0.0.1/main.php|"},
        {"//u:secret@h:81/a b?password=p q&x=1", "//u:...@h:81/a b?password=********&x=1"},
        {"/landing.php?password=LOC SECRET", "/landing.php?password=********"},
        {"|HTTP://u:se@cr:et@h/", "|HTTP://u:...@h/"},
        {"http://u:@h/", "http://u:@h/"},
        {"http://u@h/", "http://u@h/"},
        {"http://h/u:keep@x", "http://h/u:keep@x"},
        {"/a//u:keep@x", "/a//u:keep@x"},
        {"u:keep@x", "u:keep@x"},
        {"http://h?u:keep@x", "http://h?u:keep@x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskAddressText(c.text), c.shown) << c.text;
}

// A failure text may carry the request's own text anywhere: every password
// value of the request is masked in whatever form the text holds it.
TEST(Util, RequestPasswordsAreMaskedInAFailureText) {
    const struct {
        const char* address;
        std::optional<FormPairs> form;
        const char* text;
        const char* shown;
    } cases[] = {
        {"/custom-logs?which=Bob-5&password=secret", std::nullopt,
         "/d/logs/detailed/Bob-5&password=secret-detailed.txt: openFile: No such file or directory",
         "/d/logs/detailed/Bob-5&password=********-detailed.txt: openFile: No such file or directory"},
        // Decoded and as written; the name written with an escape counts too.
        {"/p?pass%77ord=se%63ret", std::nullopt, "se%63ret or secret", "******** or ********"},
        // Printed with escapes, and form-encoded.
        {"/p", FormPairs{{"password", "a\"b c"}}, "\"x a\\\"b c\" a%22b+c a\"b c", "\"x ********\" ******** ********"},
        // Two passwords, one inside the other: no part of the longer one stays.
        {"/p?password=abc", FormPairs{{"password", "xabcx"}}, "xabcx abc", "******** ********"},
        // A short value is masked only where it stands alone, never inside a word.
        {"/afterlife.php?password=e", std::nullopt,
         "user error (no game session id) [(\"password\",\"e\")] password=e&x=1 e",
         "user error (no game session id) [(\"password\",\"********\")] password=********&x=1 ********"},
        // Masks are not searched again: a star value masks each star of the text once.
        {"/p?password=e&password=*", std::nullopt, "e * e*e error", "******** ******** ***************** error"},
        {"/p?password=*&password=**", std::nullopt, "*** a**b", "**************** a**b"},
        // A mask already in the text stays one mask: a text masked again does not grow.
        {"/p?password=*", std::nullopt, "(\"password\",\"********\") ********* x*",
         "(\"password\",\"********\") **************** x*"},
        {"/p?password=%2A", std::nullopt, "password=%2A or *, not x%2Ay", "password=******** or ********, not x%2Ay"},
        // A long value is masked wherever it stands, at the start and the end too.
        {"/p?password=hunter2hunte", std::nullopt, "hunter2hunte in xhunter2huntex and hunter2hunte",
         "******** in x********x and ********"},
        // Not a password: another name, an empty value, no password at all.
        {"/p?Password=secret&mypassword=secret&password=", FormPairs{{"name", "secret"}}, "secret", "secret"},
        {"/p", std::nullopt, "nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) {
        const Uri uri = *Uri::parseReference(c.address);
        EXPECT_EQ(RequestSecretsScope(uri, c.form).mask(c.text), c.shown) << c.address;
    }
}

// The mask against a plain scan that tries every value (and the mask, which
// stays as it is) at every place, over texts and values of few letters, where
// values overlap and nest most; a text masked again is scanned the same way.
TEST(Util, TheMaskIsThePlainLongestFirstScan) {
    const auto plain = [](const std::string& text, std::vector<std::string> values) {
        values.push_back("********");
        std::sort(values.begin(), values.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
        const auto word = [&](std::size_t i) { return i < text.size() && std::isalnum((unsigned char)text[i]); };
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            const auto hit = std::find_if(values.begin(), values.end(), [&](const std::string& v) {
                return text.compare(i, v.size(), v) == 0 &&
                       (v.size() >= 4 || ((i == 0 || !word(i - 1)) && !word(i + v.size())));
            });
            if (hit == values.end()) {
                out += text[i++];
            } else {
                out += "********";
                i += hit->size();
            }
        }
        return out;
    };
    std::srand(7);
    const auto pick = [](std::size_t n) {
        std::string s;
        while (n--) s += "ab*-"[std::rand() % 4];
        return s;
    };
    const Uri uri = *Uri::parseReference("/p");
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> values;
        FormPairs form;
        for (int i = 1 + std::rand() % 4; i > 0; --i) {
            values.push_back(pick(1 + std::rand() % 6));
            form.emplace_back("password", values.back());
        }
        const std::optional<FormPairs> held = form;
        std::string text = pick(std::rand() % 40);
        if (std::rand() % 2) text.insert(std::rand() % (text.size() + 1), "********");
        const RequestSecretsScope scope(uri, held);
        const std::string masked = scope.mask(text);
        ASSERT_EQ(masked, plain(text, values)) << text << " " << printValue(form);
        ASSERT_EQ(scope.mask(masked), plain(masked, values)) << masked << " " << printValue(form);
    }
}

TEST(Util, TheServedRequestsPasswordsAreMaskedOnItsThreadOnly) {
    // The scope keeps the address and form it is given: from a temporary,
    // gone before the first mask, it cannot be made.
    using Form = std::optional<FormPairs>;
    static_assert(std::is_constructible_v<RequestSecretsScope, const Uri&, const Form&>);
    static_assert(!std::is_constructible_v<RequestSecretsScope, const Uri&, std::nullopt_t>);
    static_assert(!std::is_constructible_v<RequestSecretsScope, const Uri&, FormPairs>);
    static_assert(!std::is_constructible_v<RequestSecretsScope, Uri, const Form&>);
    static_assert(!std::is_constructible_v<RequestSecretsScope, Uri, Form>);
    EXPECT_EQ(maskServedRequestSecrets("outer inner"), "outer inner");
    const Uri outerUri = *Uri::parseReference("/p?password=outer");
    const std::optional<FormPairs> none;
    {
        const RequestSecretsScope outer(outerUri, none);
        EXPECT_EQ(maskServedRequestSecrets("outer inner"), "******** inner");
        {
            // A scope within serves its own request.
            const Uri innerUri = *Uri::parseReference("/p");
            const std::optional<FormPairs> form = FormPairs{{"password", "inner"}};
            const RequestSecretsScope inner(innerUri, form);
            EXPECT_EQ(maskServedRequestSecrets("outer inner"), "outer ********");
            EXPECT_EQ(inner.mask("inner"), "********");
        }
        EXPECT_EQ(maskServedRequestSecrets("outer inner"), "******** inner");
        // Another thread serves no request.
        std::string elsewhere;
        std::thread([&] { elsewhere = maskServedRequestSecrets("outer"); }).join();
        EXPECT_EQ(elsewhere, "outer");
    }
    EXPECT_EQ(maskServedRequestSecrets("outer inner"), "outer inner");
}

TEST(Util, LoggedValuesAreCutAfter4KiBWithTheirLength) {
    const std::string limit(4096, 'x');
    EXPECT_EQ(cutForLog(""), "");
    EXPECT_EQ(cutForLog(limit), limit);
    EXPECT_EQ(cutForLog(limit + "y"), limit + " ... (4097 bytes)");
    EXPECT_EQ(cutForLog(limit + std::string(100000, 'z')), limit + " ... (104096 bytes)");

    const std::string query = "/p?password=s&q=" + std::string(5000, 'q');
    EXPECT_EQ(loggedAddress(*Uri::parseReference(query)),
              ("/p?password=********&q=" + std::string(5000, 'q')).substr(0, 4096) + " ... (5023 bytes)");
    // Each value is masked or cut first, then the printed list.
    EXPECT_EQ(loggedParamsText(FormPairs{{"password", "s\""}, {"v", limit + "!"}}),
              printValue(FormPairs{{"password", "********"}, {"v", limit + " ... (4097 bytes)"}}).substr(0, 4096) +
                  " ... (4147 bytes)");
    EXPECT_EQ(loggedParamsText(std::optional<FormPairs>{}), "Nothing");
}

// A printed list is cut as a whole, as any logged value, however short its
// values; the mark counts the bytes of the whole printed list.
TEST(Util, LoggedParameterListsAreCutAsAWhole) {
    const auto fields = [](std::size_t n, const std::string& value) {
        FormPairs out;
        for (std::size_t i = 0; i < n; ++i) out.emplace_back("f" + std::to_string(i), value);
        return out;
    };
    const struct {
        const char* what;
        FormPairs params;
    } cases[] = {
        {"one short field", FormPairs{{"a", "1"}}},
        {"empty list", FormPairs{}},
        {"just below the limit", fields(227, "")},   // 4094 bytes printed with "Just "
        {"just above the limit", fields(228, "")},   // 4112 bytes
        {"30,000 empty fields", fields(30000, "")},
        {"a masked password among many", [&] { auto p = fields(3000, "v"); p.insert(p.begin() + 1500, {"password", "s"}); return p; }()},
        {"one long value", FormPairs{{"big", std::string(10000, 'v')}}},
    };
    for (const auto& c : cases) {
        // What the list prints as when each value is masked and cut first.
        FormPairs shown = c.params;
        for (auto& [name, value] : shown) value = name == "password" ? "********" : cutForLog(value);
        const std::string whole = "Just " + printValue(shown);
        const std::string expected =
            whole.size() <= 4096 ? whole : whole.substr(0, 4096) + " ... (" + std::to_string(whole.size()) + " bytes)";
        EXPECT_EQ(loggedParamsText(std::optional<FormPairs>(c.params)), expected) << c.what;
        EXPECT_EQ(loggedParamsText(c.params), cutForLog(printValue(shown))) << c.what;
    }
    // The exact mark of 30,000 empty fields: "Just [" + the pairs + "]".
    std::size_t bytes = 6 + 1;
    for (std::size_t i = 0; i < 30000; ++i) bytes += (i ? 1 : 0) + 8 + std::to_string(i).size();  // ("fi","")
    const std::string cut = loggedParamsText(std::optional<FormPairs>(fields(30000, "")));
    EXPECT_EQ(cut.size(), 4096 + (" ... (" + std::to_string(bytes) + " bytes)").size());
    EXPECT_EQ(cut.substr(4096), " ... (" + std::to_string(bytes) + " bytes)");
    EXPECT_EQ(cut.substr(0, 21), "Just [(\"f0\",\"\"),(\"f1\"");
}

// Inside a scope a kept list, or a copy of it, prints from the text kept for
// it; outside, and for other lists, it is printed again.
TEST(Util, ARequestsListsArePrintedOnceWhileKept) {
    std::optional<FormPairs> form = FormPairs{{"a", "1"}};
    const FormPairs other{{"b", "2"}};
    {
        LoggedParamsScope scope;
        EXPECT_EQ(scope.keep(form), "Just [(\"a\",\"1\")]");
        // Changed behind the scope's back, as a kept list must never be: the kept text shows.
        form->front().second = "changed";
        EXPECT_EQ(loggedParamsText(form), "Just [(\"a\",\"1\")]");
        EXPECT_EQ(loggedParamsText(other), "[(\"b\",\"2\")]");
        {
            LoggedParamsScope inner;
            const std::optional<FormPairs> copy = FormPairs{{"a", "changed"}};
            EXPECT_EQ(inner.keep(copy), "Just [(\"a\",\"1\")]");  // equal to the kept list
            EXPECT_EQ(inner.keep(other), "[(\"b\",\"2\")]");
        }
        EXPECT_EQ(loggedParamsText(form), "Just [(\"a\",\"1\")]");
    }
    EXPECT_EQ(loggedParamsText(form), "Just [(\"a\",\"changed\")]");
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
