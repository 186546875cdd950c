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

TEST(Concurrency, SlotCellServesWaitingPuttersInArrivalOrder) {
    SlotCell<int> cell(0);
    std::vector<std::thread> putters;
    // Each putter is queued before the next one starts.
    for (int i = 1; i <= 10; ++i) {
        putters.emplace_back([&cell, i] { cell.put(i); });
        while (cell.waitingPutters() < std::size_t(i)) std::this_thread::yield();
    }
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(cell.take(), i);
    for (auto& t : putters) t.join();
    EXPECT_TRUE(cell.isEmpty());
    EXPECT_EQ(cell.waitingPutters(), 0u);
}

TEST(Concurrency, SlotCellLosesNoItemUnderManyPutters) {
    // A putter that arrives while a woken waiter has not yet filled the slot
    // must queue behind it rather than overwrite its item.
    SlotCell<std::pair<int, int>> cell;
    constexpr int kThreads = 40, kEach = 250;
    std::vector<std::thread> putters;
    for (int t = 0; t < kThreads; ++t)
        putters.emplace_back([&cell, t] {
            for (int i = 0; i < kEach; ++i) cell.put({t, i});
        });
    std::vector<int> nextOf(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        const auto [t, i] = cell.take();
        EXPECT_EQ(i, nextOf[t]++) << "putter " << t;
    }
    for (auto& t : putters) t.join();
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
