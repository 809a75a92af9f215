// Pool<T>: the pending items of one kind (Transaction, Vote or Punish) that
// wait to go into a block, at most one per item hash.
//
// Only items whose seal verifies are admitted. Adding an item whose hash is
// already pooled replaces the stored object (the pool does not grow). The
// iteration order of every result is the hash map's own: not insertion order,
// and no order is promised; consumers that need one sort for themselves.
//
// Ownership: the key object is borrowed and must outlive the pool; items are
// shared with whoever else holds them (blocks, messages, callers).
// Threading: any thread may call any operation. Every map access holds the
// pool's own mutex; the seal check of addItem runs before the lock is taken.
// No operation calls out of the pool while holding the lock, so a pool lock
// never nests with another lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/Punish.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "crypto/Key.h"
#include "utils/bytes.h"

namespace dev::core {

template <typename T>
class Pool {
    static_assert(std::is_same_v<T, Transaction> || std::is_same_v<T, Vote> || std::is_same_v<T, Punish>,
                  "a pool holds transactions, votes or punishments");

public:
    explicit Pool(dev::crypto::KeyFace* key) : key_(key) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // False (pool unchanged) for a null item or one whose seal does not verify.
    bool addItem(std::shared_ptr<T> item) {
        if (!item || !item->verifySeal(key_)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        items_[item->getHash()] = std::move(item);
        return true;
    }

    // Drops the entry with the item's hash; an unknown item is no error.
    void removeItem(std::shared_ptr<T> item) {
        if (!item) return;
        std::lock_guard<std::mutex> lock(mutex_);
        items_.erase(item->getHash());
    }

    // Takes out and returns min(n, size) transactions.
    std::vector<std::shared_ptr<T>> popItems(uint64_t n)
        requires std::is_same_v<T, Transaction>
    {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard<std::mutex> lock(mutex_);
        if (n == 0 || items_.empty()) return out;
        out.reserve(n < items_.size() ? n : items_.size());
        auto it = items_.begin();
        while (it != items_.end() && out.size() < n) {
            out.push_back(std::move(it->second));
            it = items_.erase(it);
        }
        return out;
    }

    // Takes out and returns every vote or punishment.
    std::vector<std::shared_ptr<T>> popALlItems()
        requires(!std::is_same_v<T, Transaction>)
    {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard<std::mutex> lock(mutex_);
        out.reserve(items_.size());
        for (auto& entry : items_) out.push_back(std::move(entry.second));
        items_.clear();
        return out;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    dev::crypto::KeyFace* const key_;  // borrowed
    mutable std::mutex mutex_;
    std::unordered_map<dev::utils::bytes<32>, std::shared_ptr<T>, dev::utils::h256_hash> items_;  // guarded by mutex_
};

}  // namespace dev::core
