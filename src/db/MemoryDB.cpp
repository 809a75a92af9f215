/*
 * Keeps every entry in one unordered_map guarded by one mutex, and each operation locks it for its
 * whole body. A batch collects pairs in its own map without locking; commit copies them into the
 * database under the mutex, so lookup and exists see either none of a batch or all of it.
 */
#include "db/MemoryDB.h"

#include <boost/throw_exception.hpp>

#include "db/Exceptions.h"

namespace dev::db {

void MemoryDBWriteBatch::insert(std::string key, std::string value) {
    pending_[std::move(key)] = std::move(value);
}

void MemoryDBWriteBatch::kill(std::string key) { pending_.erase(key); }

std::string MemoryDB::lookup(std::string key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = db_.find(key);
    return it == db_.end() ? std::string() : it->second;
}

bool MemoryDB::exists(std::string key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_.count(key) != 0;
}

void MemoryDB::insert(std::string key, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_[std::move(key)] = std::move(value);
}

void MemoryDB::kill(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_.erase(key);
}

std::unique_ptr<WriteBatchFace> MemoryDB::createWriteBatch() const {
    return std::make_unique<MemoryDBWriteBatch>();
}

void MemoryDB::commit(std::unique_ptr<WriteBatchFace> batch) {
    if (!batch)
        BOOST_THROW_EXCEPTION(DatabaseError() << dev::core::tag_comment("Cannot commit null batch"));
    // Both checks run before the mutex is taken, so a rejected batch leaves the database
    // untouched.
    auto* mine = dynamic_cast<MemoryDBWriteBatch*>(batch.get());
    if (!mine)
        BOOST_THROW_EXCEPTION(DatabaseError()
                              << dev::core::tag_comment("Invalid batch type passed to MemoryDB::commit"));
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, value] : mine->pending()) db_[key] = value;
}

void MemoryDB::forEach(std::function<bool(std::string key, std::string value)> f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback runs with the mutex held, and returning false stops the walk at once.
    for (const auto& [key, value] : db_)
        if (!f(key, value)) break;
}

}  // namespace dev::db
