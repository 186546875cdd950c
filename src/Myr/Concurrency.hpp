// Thread hand-off primitives used between connection threads, workers, channel
// workers and the log writer. Every member function is safe from any thread.
//   Channel<T>    unbounded first-in-first-out queue; put never blocks.
//   SlotCell<T>   single slot; put waits while full, take waits while empty;
//                 waiting putters are served in arrival order: a take moves
//                 the first queued item into the slot and wakes its putter alone.
//   ReplySlot<T>  one-shot answer carrying a value or a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Myr {

template <typename T>
class Channel {
public:
    void put(T item) {
        {
            std::lock_guard<std::mutex> lock(m_);
            q_.push_back(std::move(item));
        }
        cv_.notify_one();
    }
    T take() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !q_.empty(); });
        T item = std::move(q_.front());
        q_.pop_front();
        return item;
    }
    std::optional<T> tryTake() {
        std::lock_guard<std::mutex> lock(m_);
        if (q_.empty()) return std::nullopt;
        T item = std::move(q_.front());
        q_.pop_front();
        return item;
    }
    template <typename Rep, typename Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, wait, [&] { return !q_.empty(); })) return std::nullopt;
        T item = std::move(q_.front());
        q_.pop_front();
        return item;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m_);
        return q_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

template <typename T>
class SlotCell {
public:
    SlotCell() = default;
    explicit SlotCell(T initial) : value_(std::move(initial)) {}

    void put(T item) {
        std::unique_lock<std::mutex> lock(m_);
        if (!value_ && putters_.empty()) {
            value_ = std::move(item);
            lock.unlock();
            takers_.notify_one();
            return;
        }
        // Queue the item with its putter; a take moves it into the slot and
        // wakes this putter alone, so the taker never waits for a putter to
        // wake up, and no other putter is woken.
        Waiter self(std::move(item));
        putters_.push_back(&self);
        self.cv.wait(lock, [&] { return self.done; });
    }
    T take() {
        std::unique_lock<std::mutex> lock(m_);
        takers_.wait(lock, [&] { return value_.has_value(); });
        T item = std::move(*value_);
        value_.reset();
        if (!putters_.empty()) {
            Waiter* next = putters_.front();
            putters_.pop_front();
            value_ = std::move(next->item);
            next->done = true;
            // Notified under the lock: the waiter lives on its putter's stack
            // and may leave put as soon as it sees done.
            next->cv.notify_one();
            takers_.notify_one();
        }
        return item;
    }
    bool isEmpty() const {
        std::lock_guard<std::mutex> lock(m_);
        return !value_;
    }
    // The putters waiting for the slot.
    std::size_t waitingPutters() const {
        std::lock_guard<std::mutex> lock(m_);
        return putters_.size();
    }

private:
    struct Waiter {
        explicit Waiter(T i) : item(std::move(i)) {}
        T item;
        std::condition_variable cv;
        bool done = false;
    };

    mutable std::mutex m_;
    std::condition_variable takers_;
    std::optional<T> value_;
    std::deque<Waiter*> putters_;
};

// Shared between the waiter and the worker through std::shared_ptr; the first
// fill wins and later fills are ignored, so a worker's failure path can always
// fill it without checking.
template <typename T>
class ReplySlot {
public:
    void setValue(T value) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (done_) return;
            value_ = std::move(value);
            done_ = true;
        }
        cv_.notify_all();
    }
    void setFailure(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (done_) return;
            error_ = std::move(e);
            done_ = true;
        }
        cv_.notify_all();
    }
    bool isFilled() const {
        std::lock_guard<std::mutex> lock(m_);
        return done_;
    }
    // Waits for the answer; rethrows the failure it carries. The value stays in
    // the slot, so get may be called more than once.
    const T& get() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return done_; });
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    // As get, but gives up after `wait`; nullptr when no answer came in time.
    template <typename Rep, typename Period>
    const T* getFor(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, wait, [&] { return done_; })) return nullptr;
        if (error_) std::rethrow_exception(error_);
        return &*value_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <typename T>
using ReplySlotPtr = std::shared_ptr<ReplySlot<T>>;

template <typename T>
ReplySlotPtr<T> newReplySlot() {
    return std::make_shared<ReplySlot<T>>();
}

}  // namespace Myr
