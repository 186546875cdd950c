// Failure kinds shared by every module, the one function that gives a failure's
// text, Deferred<T>, a value whose failure shows only where it is first read,
// and ScopeExit, what must happen on every way out of a scope. Safe from any
// thread; a Deferred is immutable once built.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace Myr {

// A failure of the platform (sockets, files); its text is the system's own,
// such as "connect: Connection refused".
class IoError : public std::runtime_error {
public:
    explicit IoError(const std::string& text) : std::runtime_error(text) {}
};

// An error the system raises with a message of its own; it reads
// "user error (" + message + ")".
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message)
        : std::runtime_error("user error (" + message + ")"), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Base of the other named failures (connection exceptions, missing field,
// pattern-match failures, read failures): what() is the failure's full text.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// The text of any failure, as every catch point prints it after its prefix.
std::string failureText(const std::exception& e);
std::string failureText(const std::exception_ptr& e);

// A value or the failure that producing it met; reading it rethrows the failure.
template <typename T>
class Deferred {
public:
    Deferred() : content_(std::exception_ptr{}) {}
    Deferred(T value) : content_(std::move(value)) {}  // NOLINT: implicit by design
    static Deferred failed(std::exception_ptr e) {
        Deferred d;
        d.content_ = std::move(e);
        return d;
    }
    template <typename E>
    static Deferred failedWith(E e) {
        return failed(std::make_exception_ptr(std::move(e)));
    }
    // Runs f at once and keeps its value or its failure.
    template <typename F>
    static Deferred capture(F&& f) {
        try {
            return Deferred(f());
        } catch (...) {
            return failed(std::current_exception());
        }
    }

    bool ok() const { return std::holds_alternative<T>(content_); }
    const T& get() const {
        if (auto* v = std::get_if<T>(&content_)) return *v;
        auto e = std::get<std::exception_ptr>(content_);
        if (!e) throw Failure("Deferred value read before it was set");
        std::rethrow_exception(e);
    }
    std::exception_ptr error() const {
        if (auto* e = std::get_if<std::exception_ptr>(&content_)) return *e;
        return nullptr;
    }

private:
    std::variant<T, std::exception_ptr> content_;
};

// A value computed where it is first read, once; later reads give the same
// value or rethrow the same failure. Copies share the one computation.
template <typename T>
class Lazy {
public:
    Lazy() = default;
    explicit Lazy(std::function<T()> compute) : cell_(std::make_shared<Cell>(std::move(compute))) {}
    static Lazy ready(T value) {
        Lazy l([v = std::move(value)]() { return v; });
        return l;
    }

    const T& get() const {
        if (!cell_) throw Failure("Lazy value read before it was set");
        std::call_once(cell_->once, [this] {
            cell_->result = Deferred<T>::capture(cell_->compute);
            cell_->compute = nullptr;
        });
        return cell_->result.get();
    }

private:
    struct Cell {
        explicit Cell(std::function<T()> c) : compute(std::move(c)) {}
        std::once_flag once;
        std::function<T()> compute;
        Deferred<T> result;
    };
    std::shared_ptr<Cell> cell_;
};

// Runs its action when the scope is left, by a return or by a failure: for the
// step that must not be skipped when the work before it throws. The action
// must not throw.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F action_;
};

}  // namespace Myr
