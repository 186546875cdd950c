#include "Myr/UtilTypes.hpp"

#include <gtest/gtest.h>

#include "Myr/PrintedValue.hpp"
#include "support/TestKit.hpp"

using namespace Myr;

TEST(UtilTypes, LoggingOnlyHandleRaisesMissingFieldNamingTheMember) {
    auto channel = std::make_shared<LogChannel>();
    const RefType ref = RefType::logOnly(channel);
    EXPECT_EQ(ref.logChannel(), channel);

    const struct {
        const char* member;
        std::function<void()> use;
    } cases[] = {
        {"processPage", [&] { ref.processPage(); }},
        {"rawRetrievePage", [&] { ref.rawRetrievePage(); }},
        {"nochangeRawRetrievePage", [&] { ref.nochangeRawRetrievePage(); }},
        {"readstatus", [&] { ref.readstatus(); }},
        {"refreshstatus", [&] { ref.refreshstatus(); }},
        {"connection", [&] { ref.connection(); }},
        {"state", [&] { ref.state(); }},
        {"sessionData", [&] { ref.sessionData(); }},
    };
    for (const auto& c : cases) {
        try {
            c.use();
            ADD_FAILURE() << c.member << " did not fail";
        } catch (const MissingFieldError& e) {
            const std::string text = failureText(e);
            const std::string tail = std::string(": Missing field in record construction Myr.UtilTypes.") + c.member;
            EXPECT_EQ(text.rfind("tests/Myr/UtilTypesTest.cpp:", 0), 0u) << text;  // where it was built
            ASSERT_GE(text.size(), tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        }
    }
}

TEST(UtilTypes, LoginCopySharesStateAndSessionDataWithTheMainHandle) {
    FakeHandle h;
    const RefType main = h.ref();
    ConnectionType c = main.connection();
    c.connCookie = "PHPSESSID=fromlogin";
    const RefType login = main.withConnection(c);
    EXPECT_EQ(login.connection().connCookie, "PHPSESSID=fromlogin");
    EXPECT_EQ(main.connection().connCookie, "PHPSESSID=abc123");
    EXPECT_EQ(login.state(), main.state());
    EXPECT_EQ(login.sessionData(), main.sessionData());

    login.state()->set(StateSets{});
    EXPECT_TRUE(std::holds_alternative<StateSets>(main.state()->get()));
}

TEST(UtilTypes, StatusCacheGenerationMovesWhenEmptied) {
    SessionDataType data;
    data.statusCache.set({std::string("{}"), 0});
    data.clearStatusCache();
    const auto c = data.statusCache.get();
    EXPECT_FALSE(c.text.has_value());
    EXPECT_EQ(c.generation, 1u);
}

TEST(UtilTypes, ClockTimesAreWholeTicksOf100ns) {
    // The system clock counts nanoseconds; a time taken must still print with
    // at most seven fraction digits (31 characters), so one sample is not enough.
    for (int i = 0; i < 200; ++i) {
        const UtcTime t = nowUtc();
        ASSERT_EQ(t.time_since_epoch().count() % 100, 0) << i;
        ASSERT_LE(printUtcTime(t).size(), 31u) << printUtcTime(t);
    }
}
