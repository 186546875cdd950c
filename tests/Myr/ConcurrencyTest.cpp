#include "Myr/Concurrency.hpp"
#include "Myr/Failure.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Myr;

TEST(Concurrency, ChannelKeepsOrderAcrossThreads) {
    Channel<int> ch;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) ch.put(i);
    });
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(ch.take(), i);
    producer.join();
    EXPECT_FALSE(ch.tryTake());
    EXPECT_FALSE(ch.takeFor(std::chrono::milliseconds(1)));
}

TEST(Concurrency, SlotCellHoldsOneItemAndBlocksPutters) {
    SlotCell<int> cell;
    cell.put(1);
    std::atomic<bool> secondDone{false};
    std::thread t([&] {
        cell.put(2);
        secondDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(secondDone);
    EXPECT_EQ(cell.take(), 1);
    EXPECT_EQ(cell.take(), 2);
    t.join();
    EXPECT_TRUE(cell.isEmpty());
}

TEST(Concurrency, ReplySlotCarriesValueOrFailureAndFirstFillWins) {
    auto ok = newReplySlot<std::string>();
    std::thread t([&] { ok->setValue("page"); });
    EXPECT_EQ(ok->get(), "page");
    t.join();
    ok->setFailure(std::make_exception_ptr(IoError("late")));
    EXPECT_EQ(ok->get(), "page");

    auto bad = newReplySlot<std::string>();
    bad->setFailure(std::make_exception_ptr(UserError("boom")));
    bad->setValue("ignored");
    try {
        bad->get();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(failureText(e), "user error (boom)");
    }
    auto never = newReplySlot<int>();
    EXPECT_EQ(never->getFor(std::chrono::milliseconds(5)), nullptr);
}

TEST(Failure, DeferredAndLazyRaiseWhereRead) {
    auto d = Deferred<int>::capture([]() -> int { throw IoError("connect: Connection refused"); });
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(failureText(d.error()), "connect: Connection refused");
    EXPECT_THROW(d.get(), IoError);
    EXPECT_EQ(Deferred<int>(4).get(), 4);

    int calls = 0;
    Lazy<int> lazy([&] { return ++calls; });
    EXPECT_EQ(calls, 0);
    Lazy<int> copy = lazy;
    EXPECT_EQ(lazy.get(), 1);
    EXPECT_EQ(copy.get(), 1);
    EXPECT_EQ(calls, 1);
}
