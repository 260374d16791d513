#pragma once
// A bounded first-in-first-out queue of strings between exactly two threads.
// It never drops or overwrites a string: a full queue makes the sender wait
// (or, for the non-blocking forms, refuses the string and leaves it with the caller).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Channel {
public:
    explicit Channel(std::size_t room) : room_(room == 0 ? 1 : room) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void send(std::string s)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() < room_; });
        push(lock, std::move(s));
    }

    // Sends only when there is room now; otherwise the string stays with the caller.
    bool try_send(std::string& s)
    {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= room_)
            return false;
        push(lock, std::move(s));
        return true;
    }

    // Waits at most `timeout` for room; false when there was none.
    bool send_for(std::string s, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!not_full_.wait_for(lock, timeout, [&] { return queue_.size() < room_; }))
            return false;
        push(lock, std::move(s));
        return true;
    }

    std::string receive()
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !queue_.empty(); });
        return pop(lock);
    }

    // Waits at most `timeout` for a string; nothing when none came in time.
    std::optional<std::string> receive_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty(); }))
            return std::nullopt;
        return pop(lock);
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    void push(std::unique_lock<std::mutex>& lock, std::string s)
    {
        queue_.push_back(std::move(s));
        lock.unlock();
        not_empty_.notify_one();
    }
    std::string pop(std::unique_lock<std::mutex>& lock)
    {
        std::string s = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return s;
    }

    const std::size_t room_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<std::string> queue_;
};

// The two ends of a channel, so that each side can only do its own half.
class SendEnd {
public:
    SendEnd() = default;
    explicit SendEnd(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
    void send(std::string s) const { c_->send(std::move(s)); }
    bool try_send(std::string& s) const { return c_->try_send(s); }
    bool send_for(std::string s, std::chrono::milliseconds t) const { return c_->send_for(std::move(s), t); }
    explicit operator bool() const { return c_ != nullptr; }

private:
    std::shared_ptr<Channel> c_;
};

class ReceiveEnd {
public:
    ReceiveEnd() = default;
    explicit ReceiveEnd(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
    std::string receive() const { return c_->receive(); }
    std::optional<std::string> receive_for(std::chrono::milliseconds t) const { return c_->receive_for(t); }
    explicit operator bool() const { return c_ != nullptr; }

private:
    std::shared_ptr<Channel> c_;
};

struct ChannelPair {
    SendEnd sender;
    ReceiveEnd receiver;
};

inline ChannelPair make_channel(std::size_t room)
{
    auto c = std::make_shared<Channel>(room);
    return {SendEnd(c), ReceiveEnd(c)};
}
