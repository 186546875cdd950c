#include "Myr/Api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Myr/Connection.hpp"
#include "Myr/Util.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

TEST(Api, FetchApiStatusChecksForAJsonObject) {
    struct Case {
        const char* answer;
        bool ok;
    } cases[] = {{"{}", true}, {"{\"status\":{\"a\":1}}", true}, {"[]", false}, {"<html>\nlogin\n</html>", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        FakeHandle fake;
        fake.setPage("/api.php", c.answer);
        ConsoleCapture console;
        try {
            EXPECT_EQ(fetchApiStatus(fake.ref()), c.answer);
            // Both branches check c.ok, so a case that returns when it should throw, or the
            // reverse, fails here.
            EXPECT_TRUE(c.ok);
            EXPECT_TRUE(console.lines().empty());
        } catch (const PageErrorException& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(e.payload(), std::string("api returned: ") + c.answer);
            // out() keeps the answer as one entry, even the HTML case with its line breaks.
            EXPECT_EQ(console.out(), (std::vector<std::string>{"API status,inventory returned:", "  ===", "", c.answer, "",
                                                               "  ===", "", ""}));
        }
        ASSERT_EQ(fake.fetches().size(), 1u);
        EXPECT_EQ(fake.fetches()[0].op, "nochangeRawRetrievePage");
        EXPECT_EQ(fake.fetches()[0].uri.toString(),
                  "/api.php?what=status,inventory&for=quorvex+" + programVersion() + "+by+Varnel&format=json");
    }
}

TEST(Api, ALongAnswerThatIsNoJsonIsQuotedAt4KiB) {
    FakeHandle fake;
    const std::string answer(100000, 'a');
    fake.setPage("/api.php", answer);
    ConsoleCapture console;
    try {
        fetchApiStatus(fake.ref());
        ADD_FAILURE() << "no failure";
    } catch (const PageErrorException& e) {
        EXPECT_EQ(e.payload(), "api returned: " + answer);
    }
    const std::vector<std::string> lines = console.out();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], answer.substr(0, 4096) + " ... (100000 bytes)");
}

TEST(Api, FetchApiStatusPassesRetrievalFailures) {
    FakeHandle fake;
    // The body isn't JSON either, so this also shows that the login failure is raised before the
    // JSON check.
    fake.setPage("/api.php", "<html>", {}, std::string("/login.php"));
    ConsoleCapture console;
    EXPECT_THROW(fetchApiStatus(fake.ref()), NotLoggedInException);
    EXPECT_EQ(console.out().size(), 1u);  // the not-logged-in line, no status block
}

TEST(Api, StatusMemberFailsOnlyWhereUsed) {
    FakeHandle fake;
    // The key appears twice; reading name works because the first value, the object, is taken and
    // not the later 2.
    fake.setStatus("{\"status\":{\"name\":\"Tester\"},\"status\":2}");
    auto status = getApiStatus(fake.ref());
    EXPECT_EQ(status.get().member("name").asText(), "Tester");

    for (const char* document : {"{}", "not json"}) {
        fake.setStatus(document);
        auto missing = getApiStatus(fake.ref());
        EXPECT_THROW(missing.get(), JsonError) << document;
    }
}

TEST(Api, InventoryEntriesInDocumentOrder) {
    FakeHandle fake;
    fake.setStatus("{\"inventory\":{\"1\":\"3\",\"25\":7,\"12345678901234567890\":\"2\",\"4\":2.9,\"5\":\"3a\",\"x\":1,\"6\":[]}}");
    auto entries = getApiInventory(fake.ref()).get();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].itemNumber.get(), 1);
    EXPECT_EQ(entries[0].count.get(), 3);
    EXPECT_EQ(entries[1].itemNumber.get(), 25);
    EXPECT_EQ(entries[1].count.get(), 7);
    EXPECT_EQ(entries[2].itemNumber.get(), mpz_class("12345678901234567890"));
    EXPECT_EQ(entries[3].count.get(), 2);  // a fraction is cut towards zero
    EXPECT_EQ(entries[4].itemNumber.get(), 5);
    try {
        entries[4].count.get();
        ADD_FAILURE() << "count read";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "read_e error: for type Maybe Integer: (\"3a\",Nothing)");
    }
    EXPECT_THROW(entries[5].itemNumber.get(), Failure);
    EXPECT_EQ(entries[5].count.get(), 1);
    EXPECT_THROW(entries[6].count.get(), JsonError);

    // Fractions of every written form: the digits left after the cut may begin with zeros.
    const std::pair<const char*, long> numbers[] = {{"0.52e1", 5}, {"-0.52e1", -5}, {"0.7", 0}, {"-0.5", 0},
                                                    {"12.5e-1", 1}, {"-1e2", -100}, {"1050e-2", 10}, {"0.0095e3", 9}};
    for (const auto& [number, count] : numbers) {
        fake.setStatus(std::string("{\"inventory\":{\"1\":") + number + "}}");
        EXPECT_EQ(getApiInventory(fake.ref()).get().at(0).count.get(), count) << number;
    }

    for (const char* document : {"{\"inventory\":[]}", "{}", "[1]"}) {
        fake.setStatus(document);
        auto list = getApiInventory(fake.ref());
        EXPECT_THROW(list.get(), JsonError) << document;
    }
}
