// LevelDB: the persistent DatabaseFace, one LevelDB database in one directory.
//
// Every read uses the read options and every write the write options given at
// construction; the node uses the three default sets below for both of its
// databases. A failed LevelDB call throws DatabaseError carrying the mapped
// status (tag_dbStatusCode), LevelDB's status text (tag_dbStatusString) and,
// when opening, the directory (tag_path). A not-found result of lookup and
// exists is not a failure.
//
// Ownership: owns the open leveldb::DB, closed by the destructor.
// Threading: relies on LevelDB's own thread safety; single reads, writes and
// batch commits may come from any thread, no lock of its own.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/status.h>

#include "db/DatabaseFace.h"

namespace dev::db {

class LevelDB : public DatabaseFace {
public:
    // verify_checksums false, fill_cache true, no snapshot.
    static leveldb::ReadOptions defaultReadOptions();
    // sync false: a write returns before it reaches the disk.
    static leveldb::WriteOptions defaultWriteOptions();
    // LevelDB's defaults but create_if_missing = true and max_open_files = 256.
    static leveldb::Options defaultDBOptions();

    // Creates dir (with its parents) and opens the database there. Throws
    // DatabaseError with the status and the directory when it cannot be
    // opened, e.g. with IOError when another process holds it open.
    explicit LevelDB(const boost::filesystem::path& dir,
                     leveldb::ReadOptions readOptions = defaultReadOptions(),
                     leveldb::WriteOptions writeOptions = defaultWriteOptions(),
                     leveldb::Options dbOptions = defaultDBOptions());
    ~LevelDB() override;
    LevelDB(const LevelDB&) = delete;
    LevelDB& operator=(const LevelDB&) = delete;

    std::string lookup(std::string key) const override;
    bool exists(std::string key) const override;
    void insert(std::string key, std::string value) override;
    void kill(std::string key) override;
    std::unique_ptr<WriteBatchFace> createWriteBatch() const override;
    // One atomic Write: the whole batch or nothing. A pending kill deletes the
    // key from the database. Throws "Cannot commit null batch" or "Invalid
    // batch type passed to LevelDB::commit".
    void commit(std::unique_ptr<WriteBatchFace> batch) override;
    // Ascending byte order of the keys. Throws "null iterator" when no iterator
    // can be made, and the mapped status when the walk breaks off on an error.
    void forEach(std::function<bool(std::string key, std::string value)> f) const override;

private:
    std::unique_ptr<leveldb::DB> db_;
    leveldb::ReadOptions readOptions_;
    leveldb::WriteOptions writeOptions_;
};

// Passes a successful status; otherwise throws DatabaseError with the mapped
// code, LevelDB's text and, when not empty, the directory.
void checkStatus(const leveldb::Status& status, const boost::filesystem::path& dir = {});

}  // namespace dev::db
