#include "Myr/Uri.hpp"

#include <gtest/gtest.h>

using namespace Myr;

TEST(Uri, ParseKeepsPartsAndWritesBack) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
    } cases[] = {
        {"http://www.example.test:8080/a/b.php?x=1#f", "http:", "www.example.test", ":8080", "/a/b.php", "?x=1"},
        {"/main.php?", "", "", "", "/main.php", "?"},
        {"/main.php", "", "", "", "/main.php", ""},
        {"fight.php?action=attack", "", "", "", "fight.php", "?action=attack"},
        {"", "", "", "", "", ""},
        {"http://u:pw@h/", "http:", "h", "", "/", ""},
    };
    for (const auto& c : cases) {
        auto u = Uri::parseReference(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host(), c.host);
        EXPECT_EQ(u->authority ? u->authority->port : "", c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
        EXPECT_EQ(u->toString(), c.text);
    }
}

TEST(Uri, RefusesNonReferences) {
    for (const char* t : {"a b", "/x?%zz", "http://[bad/", "<x>", "/a\"b"})
        EXPECT_FALSE(Uri::parseReference(t)) << t;
    EXPECT_FALSE(Uri::parseReference(std::string("/a\0b", 4)));
    EXPECT_FALSE(Uri::parseAbsolute("/relative"));
}

TEST(Uri, ResolvesAgainstBase) {
    const Uri base = *Uri::parseAbsolute("http://www.example.test/game/main.php?a=1");
    struct Case {
        const char* ref;
        const char* expected;
    } cases[] = {
        {"/fight.php", "http://www.example.test/fight.php"},
        {"inv.php?w=2", "http://www.example.test/game/inv.php?w=2"},
        {"../x/./y", "http://www.example.test/x/y"},
        {"http://other.test/p", "http://other.test/p"},
        {"?q", "http://www.example.test/game/main.php?q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Uri::parseReference(c.ref)->resolvedAgainst(base).toString(), c.expected) << c.ref;
}

TEST(Uri, FormEncodingEscapesReservedBytesAndHash) {
    EXPECT_EQ(formEncode({{"a b", "x&y=z"}, {"q", "50%+#"}, {"k", "[]:/?@!$'()*,;-_.~"}}),
              "a+b=x%26y%3Dz&q=50%25%2B%23&k=[]:/?@!$'()*,;-_.~");
    EXPECT_EQ(formEscape(std::string("\xe9\x01\"", 3)), "%E9%01%22");
    EXPECT_EQ(formEncode({}), "");
    EXPECT_EQ(escapeBrackets("a[1]=[x]"), "a%5B1%5D=%5Bx%5D");
}

TEST(Uri, FormDecoding) {
    FormPairs expected{{"a", "1"}, {"", ""}, {"b", ""}};
    EXPECT_EQ(formDecode("a=1&&b"), expected);
    EXPECT_EQ(formDecode(""), FormPairs{});
    EXPECT_EQ(formDecode("x=a+b%2B%zz%4"), (FormPairs{{"x", "a b+%zz%4"}}));
    EXPECT_EQ(formDecode("n=a=b"), (FormPairs{{"n", "a=b"}}));
}

// The count without decoding is the number of pairs decoding gives.
TEST(Uri, FormFieldCountIsThePairCountOfDecoding) {
    std::string many;
    for (int i = 0; i < 10000; ++i) many += i ? "&f" : "f";
    for (const std::string& text : std::vector<std::string>{"", "a", "a=1", "&", "a=1&&b", "=&=&=", "x=%26&y=+", many}) {
        EXPECT_EQ(formFieldCount(text), formDecode(text).size()) << text.substr(0, 20);
    }
    EXPECT_EQ(formFieldCount(many), 10000u);
}
