#include "Myr/Mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Myr/PrintedValue.hpp"

using namespace Myr;
using namespace std::string_literals;

TEST(Mask, MaskSecretParams) {
    const FormPairs in{{"loginname", "bob"}, {"password", "hunter2"}, {"Password", "x"}, {"password", ""}};
    EXPECT_EQ(maskSecretParams(in),
              (FormPairs{{"loginname", "bob"}, {"password", "********"}, {"Password", "x"}, {"password", "********"}}));
    EXPECT_EQ(maskSecretParams(std::optional<FormPairs>{}), std::nullopt);
}

TEST(Mask, MaskedAddressesHideQueryAndUserPartPasswords) {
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
TEST(Mask, AnAddressTextHidesItsPasswordsWhetherOrNotItParses) {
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
        // The user part runs to the last "@" before the next "/", whatever
        // stands in it; a text that does not parse may be masked more.
        {"http://u:my pass@127.0.0.1/main.php|", "http://u:...@127.0.0.1/main.php|"},
        {"http://u:pa?ss@127.0.0.1/x|", "http://u:...@127.0.0.1/x|"},
        {"http://u:pa#ss@127.0.0.1/x|", "http://u:...@127.0.0.1/x|"},
        {"http://u:pw@h?password=q", "http://u:...@h?password=********"},
        {"http://h?password=p:w@x/", "http://h?password=********:...@x/"},
        {"http://h?u:keep@x", "http://h?u:...@x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskAddressText(c.text), c.shown) << c.text;
}

// A failure text may carry the request's own text anywhere: every password
// value of the request is masked in whatever form the text holds it.
TEST(Mask, RequestPasswordsAreMaskedInAFailureText) {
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
        // Masks are not searched again, and forms that touch are one mask.
        {"/p?password=e&password=*", std::nullopt, "e * e*e error", "******** ******** ***************** error"},
        {"/p?password=*&password=**", std::nullopt, "*** a**b", "******** a**b"},
        // A mask already in the text stays one mask: a text masked again does not grow.
        {"/p?password=*", std::nullopt, "(\"password\",\"********\") ********* x*",
         "(\"password\",\"********\") ******** x*"},
        // Forms that overlap are masked to the end of the last: no tail stays.
        {"/p?password=secret123", FormPairs{{"password", "gin secr"}}, "login secret123 ok", "lo******** ok"},
        {"/p?password=*pw12345", std::nullopt, "shown: ********pw12345", "shown: ********"},
        // A Lua literal (as parse_table_string writes a value) is a form too.
        {"/p", FormPairs{{"password", "\xC3\xA4" "1b2c3"}}, "value = \"\\195\\1641b2c3\" and \xC3\xA4" "1b2c3",
         "value = \"********\" and ********"},
        {"/p", FormPairs{{"password", "p\x7Fwxyz"}}, "{ value = \"p\\127wxyz\" }", "{ value = \"********\" }"},
        // A byte from 0x80 up is part of a word: a one-byte value never cuts a character in two.
        {"/p?password=%C3", std::nullopt, "un \xC3\xA9t\xC3\xA9 \xC3\xA0 Paris \xC3 x",
         "un \xC3\xA9t\xC3\xA9 \xC3\xA0 Paris ******** x"},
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

// The mask against a plain reference: mark the bytes of every occurrence of
// every value and of the mask (a short one only where it stands alone), then
// write each run of marked bytes as one mask. Texts and values of few
// letters, where values overlap and nest most; a text masked again too.
TEST(Mask, TheMaskMarksEveryByteOfEveryFormAndWritesEachRunOnce) {
    const auto reference = [](const std::string& text, std::vector<std::string> values) {
        values.push_back("********");
        const auto word = [&](std::size_t i) {
            const unsigned char c = (unsigned char)text[i];
            return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        };
        std::vector<bool> marked(text.size());
        for (const std::string& v : values)
            for (std::size_t i = text.find(v); i != std::string::npos; i = text.find(v, i + 1)) {
                const std::size_t end = i + v.size();
                if (v.size() < 4 && ((i > 0 && word(i - 1)) || (end < text.size() && word(end)))) continue;
                std::fill(marked.begin() + i, marked.begin() + end, true);
            }
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!marked[i]) out += text[i];
            else if (i == 0 || !marked[i - 1]) out += "********";
        }
        return out;
    };
    std::srand(7);
    const auto pick = [](std::size_t n) {
        std::string s;
        while (n--) s += "ab*-\xC3"[std::rand() % 5];
        return s;
    };
    const Uri uri = *Uri::parseReference("/p");
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> values;
        FormPairs form;
        for (int i = 1 + std::rand() % 4; i > 0; --i) {
            values.push_back(pick(1 + std::rand() % 7));
            form.emplace_back("password", values.back());
        }
        const std::optional<FormPairs> held = form;
        std::string text = pick(std::rand() % 40);
        if (std::rand() % 2) text.insert(std::rand() % (text.size() + 1), "********");
        // A value that ends where another begins, so that forms overlap.
        if (std::rand() % 2) text.insert(std::rand() % (text.size() + 1), values[0] + values.back().substr(1));
        const RequestSecretsScope scope(uri, held);
        // The values' other forms (printed, escaped) hold "\\" or "%": the
        // texts do not, so the values themselves are what is found.
        const std::string masked = scope.mask(text);
        ASSERT_EQ(masked, reference(text, values)) << text << " " << printValue(form);
        ASSERT_EQ(scope.mask(masked), reference(masked, values)) << masked << " " << printValue(form);
    }
}

// Forms that share a long tail, and one byte after it for every byte: a node
// with 255 children still finds its child at once, and the mask is exact.
TEST(Mask, ManyFormsSharingAPrefixOrATailAreAllFound) {
    FormPairs form;
    for (int b = 1; b < 256; ++b) {
        if (b == 'z' || b == ' ' || b == '%' || b == '+' || b == '\\' || b == '"') continue;
        form.emplace_back("password", std::string(1, char(b)) + "zzzz");
        form.emplace_back("password", "zzzz" + std::string(1, char(b)));
    }
    const std::optional<FormPairs> held = form;
    const Uri uri = *Uri::parseReference("/p");
    const RequestSecretsScope scope(uri, held);
    EXPECT_EQ(scope.mask(std::string(1000, 'z')), std::string(1000, 'z'));
    EXPECT_EQ(scope.mask("xx qzzzz yy zzzzq zz azzzzb"), "xx ******** yy ******** zz ********");
    EXPECT_EQ(scope.mask(std::string(50, 'z') + "!" + std::string(50, 'z')),
              std::string(46, 'z') + "********" + std::string(46, 'z'));
}

TEST(Mask, TheServedRequestsPasswordsAreMaskedOnItsThreadOnly) {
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

TEST(Mask, LoggedValuesAreCutAfter4KiBWithTheirLength) {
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
TEST(Mask, LoggedParameterListsAreCutAsAWhole) {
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
TEST(Mask, ARequestsListsArePrintedOnceWhileKept) {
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

