#include "Logging.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/TestKit.hpp"

using namespace Myr;

TEST(LogWriter, FailingWriteIsReportedAndLaterWritesRun) {
    ConsoleCapture console;
    auto channel = std::make_shared<LogChannel>();
    std::vector<int> ran;
    channel->put([&] { ran.push_back(1); });
    channel->put([] { throw IoError("http-log.txt: openFile: Permission denied"); });
    channel->put([&] { ran.push_back(3); });
    channel->put(LogAction{});  // ends the loop
    std::thread writer([&] { runLogWriter(*channel); });
    writer.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(console.out(), (std::vector<std::string>{"writelog error: http-log.txt: openFile: Permission denied"}));
}

TEST(LogWriter, DrainRunsQueuedWritesInTheCaller) {
    ConsoleCapture console;
    FakeHandle h;
    std::string order;
    queueLogAction(h.ref(), [&] { order += "a"; });
    queueLogAction(RefType::logOnly(h.logChannel()), [&] { order += "b"; });
    queueLogAction(h.ref(), [] { throw UserError("boom"); });
    queueLogAction(h.ref(), [&] { order += "c"; });
    h.drainLog();
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(console.out(), (std::vector<std::string>{"writelog error: user error (boom)"}));
    EXPECT_EQ(h.logChannel()->size(), 0u);
}
