#pragma once
// Unbounded multi-producer channel: `send` from any thread, non-blocking
// `try_recv` on the receiving thread. Once the receiver is gone, sends fail
// quietly; once every sender is gone and the queue is empty, the receiver
// reports the channel disconnected.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace channel_detail {
template <class T>
struct Shared {
    std::mutex mu;
    std::deque<T> queue;
    bool closed = false;
    std::size_t senders = 0;
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { acquire(); }
    Sender(const Sender& other) : s_(other.s_) { acquire(); }
    Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender.
    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            --s_->senders;
        }
        s_.reset();
    }
    // True once the receiver has been dropped (or for a sender without a channel).
    bool closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return s_->closed;
    }
    // Returns false when the receiver has been dropped (the value is discarded).
    bool send(T value) const {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        if (s_->closed) return false;
        s_->queue.push_back(std::move(value));
        return true;
    }

private:
    void acquire() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        std::lock_guard lock(s_->mu);
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    bool valid() const { return static_cast<bool>(s_); }
    // Every sender is gone and nothing is left to receive.
    bool disconnected() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return s_->senders == 0 && s_->queue.empty();
    }

private:
    void close() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        s_->queue.clear();
    }
    std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}
