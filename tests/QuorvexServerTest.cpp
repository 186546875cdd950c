#include "QuorvexServer.hpp"

#include <gtest/gtest.h>

using namespace Myr;

namespace {

HeaderList pairs(const Response& r) { return headerPairs(r.headers); }

}  // namespace

TEST(ResponseBuilders, StatusHeadersAndBody) {
    const Uri uri = *Uri::parseReference("/main.php");
    const HeaderList page = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

    Response html = htmlResponse("<p>", uri, {});
    EXPECT_EQ(html.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(html.reason, "");
    EXPECT_EQ(pairs(html), page);
    EXPECT_EQ(html.body, "<p>");

    Response plain = plainResponse("x", uri, {});
    EXPECT_EQ(plain.code, (StatusCode{2, 0, 0}));
    EXPECT_TRUE(plain.headers.empty());

    Response redirect = redirectResponse("", uri, {{"Set-Cookie", "a=1"}, {"Location", "/main.php"}});
    EXPECT_EQ(redirect.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(redirect.reason, "");
    EXPECT_EQ(pairs(redirect), (HeaderList{{"Set-Cookie", "a=1"}, {"Location", "/main.php"}, page[0], page[1]}));

    // Given names are kept as written, never mapped onto known names, and
    // a given Content-Type stands before the added one.
    Response twice = htmlResponse("", uri, {{"content-type", "text/plain"}, {"Content-Type", "a"}});
    EXPECT_EQ(pairs(twice), (HeaderList{{"content-type", "text/plain"}, {"Content-Type", "a"}, page[0], page[1]}));
    EXPECT_EQ(twice.headers[1].name.kind, HeaderKind::Custom);
    EXPECT_EQ(twice.headers[2].name.kind, HeaderKind::ContentType);

    Response other = htmlResponse("<p>", *Uri::parseAbsolute("http://elsewhere.test/"), {});
    EXPECT_EQ(pairs(other), pairs(html));
    EXPECT_EQ(other.body, html.body);
}
