// Channel<T>: a blocking, unbuffered rendezvous channel between threads, for
// any number of producers and consumers.
//
// push() waits until a consumer has taken the value (true) or the channel is
// or becomes closed (false; the value is dropped). pop() waits for a value
// (true) or for the channel to be closed (false). close() wakes every waiting
// producer and consumer; afterwards every call fails at once. Nothing is
// buffered: a value exists in the channel only while it is handed over.
//
// Threading: all members are thread-safe; mutex_ guards every field. The
// owner closes the channel before destroying it, and must not destroy it
// while other threads may still be inside push()/pop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace dev::utils {

enum class ChannelStatus { success, closed, timeout };

template <typename T>
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    bool push(T value) { return pushUntil(std::move(value), std::nullopt) == ChannelStatus::success; }

    // Like push, but gives up (dropping the value) after `timeout` when no
    // consumer took it.
    template <typename Rep, typename Period>
    ChannelStatus pushFor(T value, std::chrono::duration<Rep, Period> timeout) {
        return pushUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
    }

    bool pop(T& out) { return popUntil(out, std::nullopt) == ChannelStatus::success; }

    template <typename Rep, typename Period>
    ChannelStatus popFor(T& out, std::chrono::duration<Rep, Period> timeout) {
        return popUntil(out, std::chrono::steady_clock::now() + timeout);
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        cv_.notify_all();
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    bool waitUntil(std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
        if (!deadline) {
            cv_.wait(lock);
            return true;
        }
        return cv_.wait_until(lock, *deadline) == std::cv_status::no_timeout ||
               std::chrono::steady_clock::now() < *deadline;
    }

    ChannelStatus pushUntil(T value, Deadline deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Wait for the hand-over slot to be free.
        while (!closed_ && slot_) {
            if (!waitUntil(lock, deadline)) return ChannelStatus::timeout;
        }
        if (closed_) return ChannelStatus::closed;
        slot_.emplace(std::move(value));
        const uint64_t ticket = ++offered_;
        cv_.notify_all();
        // Wait for a consumer to take exactly this value.
        while (taken_ < ticket) {
            bool inTime = true;
            if (!closed_) inTime = waitUntil(lock, deadline);
            if (taken_ >= ticket) break;
            if (closed_ || !inTime) {
                // Still ours in the slot: take it back.
                slot_.reset();
                --offered_;
                cv_.notify_all();
                return closed_ ? ChannelStatus::closed : ChannelStatus::timeout;
            }
        }
        return ChannelStatus::success;
    }

    ChannelStatus popUntil(T& out, Deadline deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closed_ && !slot_) {
            if (!waitUntil(lock, deadline)) return ChannelStatus::timeout;
        }
        if (closed_ || !slot_) return ChannelStatus::closed;
        out = std::move(*slot_);
        slot_.reset();
        ++taken_;
        cv_.notify_all();
        return ChannelStatus::success;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;      // guarded by mutex_
    std::optional<T> slot_;    // guarded by mutex_: the value being handed over
    uint64_t offered_ = 0;     // guarded by mutex_: values put in the slot
    uint64_t taken_ = 0;       // guarded by mutex_: values taken from the slot
};

}  // namespace dev::utils
