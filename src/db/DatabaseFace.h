// DatabaseFace / WriteBatchFace: the key-value store behind the ledger.
//
// Keys and values are arbitrary byte strings held in std::string. The two back
// ends are LevelDB (persistent, db/LevelDB.h) and MemoryDB (a map that lives as
// long as the object, db/MemoryDB.h). Failures throw DatabaseError
// (db/Exceptions.h); an absent key is not a failure.
//
// Threading: every DatabaseFace operation may be called from any thread; each
// back end serialises what it must itself. A write batch is owned and filled by
// one thread and handed to the database by commit(), which takes it over.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dev::db {

// Writes collected for one atomic commit. Only the database that made a batch
// (createWriteBatch) accepts it.
class WriteBatchFace {
public:
    virtual ~WriteBatchFace() = default;

    virtual void insert(std::string key, std::string value) = 0;
    // What a pending kill does differs between back ends: see each back end.
    virtual void kill(std::string key) = 0;

protected:
    WriteBatchFace() = default;
};

class DatabaseFace {
public:
    virtual ~DatabaseFace() = default;

    // The value, or "" when the key is absent (an empty stored value also
    // reads as ""; use exists() to tell the two apart).
    virtual std::string lookup(std::string key) const = 0;
    virtual bool exists(std::string key) const = 0;
    // Creates or overwrites.
    virtual void insert(std::string key, std::string value) = 0;
    // Removes the key if present.
    virtual void kill(std::string key) = 0;

    // A new, empty batch of this back end, owned by the caller.
    virtual std::unique_ptr<WriteBatchFace> createWriteBatch() const = 0;
    // Applies the batch as one atomic write. Throws DatabaseError for a null
    // batch or one made by another back end.
    virtual void commit(std::unique_ptr<WriteBatchFace> batch) = 0;

    // Calls f(key, value) for each entry until f returns false. The order is
    // the back end's own. f must not call back into the same database.
    virtual void forEach(std::function<bool(std::string key, std::string value)> f) const = 0;

protected:
    DatabaseFace() = default;
};

}  // namespace dev::db
