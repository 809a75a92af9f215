// MemoryDB: a DatabaseFace on an unordered map, for tests and throw-away nodes.
// Its content starts empty and is lost with the object.
//
// Threading: every operation takes the database's mutex for its whole map
// access; forEach holds it for the whole walk, so its callback must not call
// back into the same database (that would deadlock).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "db/DatabaseFace.h"

namespace dev::db {

// Pending writes of a MemoryDB. Unlike a LevelDB batch, kill() only drops a
// pending insert of the key: a key that is already in the database stays there
// after commit.
//
// Threading: owned by one thread until it is committed.
class MemoryDBWriteBatch : public WriteBatchFace {
public:
    // A later insert of the same key replaces the pending value.
    void insert(std::string key, std::string value) override;
    void kill(std::string key) override;

    const std::unordered_map<std::string, std::string>& pending() const { return pending_; }

private:
    std::unordered_map<std::string, std::string> pending_;
};

class MemoryDB : public DatabaseFace {
public:
    MemoryDB() = default;

    std::string lookup(std::string key) const override;
    bool exists(std::string key) const override;
    void insert(std::string key, std::string value) override;
    void kill(std::string key) override;
    std::unique_ptr<WriteBatchFace> createWriteBatch() const override;
    // Inserts (overwriting) every pending pair under one hold of the mutex.
    // Throws DatabaseError "Cannot commit null batch" or "Invalid batch type
    // passed to MemoryDB::commit".
    void commit(std::unique_ptr<WriteBatchFace> batch) override;
    // Walks in the map's own (unspecified) order.
    void forEach(std::function<bool(std::string key, std::string value)> f) const override;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> db_;  // guarded by mutex_
};

}  // namespace dev::db
