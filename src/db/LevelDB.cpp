/*
 * Adapts LevelDB to DatabaseFace. Every call goes straight to the open leveldb::DB with the
 * options stored at construction, and every non-ok status passes through checkStatus, which maps
 * it to a DatabaseStatus and throws DatabaseError. Batches are LevelDBWriteBatch objects wrapping
 * a leveldb::WriteBatch; commit gets that wrapper back by dynamic_cast and hands its inner batch
 * to one Write call.
 */
#include "db/LevelDB.h"

#include <boost/throw_exception.hpp>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include "db/Exceptions.h"
#include "utils/utils.h"

namespace dev::db {

namespace {

// Records puts and deletes inside the leveldb::WriteBatch in call order, so for the same key the
// last one recorded wins when the batch is written; a Put followed by a Delete of one key leaves
// the key absent.
class LevelDBWriteBatch : public WriteBatchFace {
public:
    void insert(std::string key, std::string value) override { batch_.Put(key, value); }
    void kill(std::string key) override { batch_.Delete(key); }
    leveldb::WriteBatch& batch() { return batch_; }

private:
    leveldb::WriteBatch batch_;
};

// Tests the LevelDB status kinds one by one. Any kind not listed here maps to Unknown, for example
// an invalid-argument or not-supported status.
DatabaseStatus toDatabaseStatus(const leveldb::Status& status) {
    if (status.IsNotFound()) return DatabaseStatus::NotFound;
    if (status.IsCorruption()) return DatabaseStatus::Corruption;
    if (status.IsIOError()) return DatabaseStatus::IOError;
    return DatabaseStatus::Unknown;
}

}  // namespace

void checkStatus(const leveldb::Status& status, const boost::filesystem::path& dir) {
    if (status.ok()) return;
    DatabaseError e;
    e << tag_dbStatusCode(toDatabaseStatus(status)) << tag_dbStatusString(status.ToString());
    if (!dir.empty()) e << dev::core::tag_path(dir.string());
    BOOST_THROW_EXCEPTION(e);
}

leveldb::ReadOptions LevelDB::defaultReadOptions() {
    leveldb::ReadOptions options;
    options.verify_checksums = false;
    options.fill_cache = true;
    options.snapshot = nullptr;
    return options;
}

leveldb::WriteOptions LevelDB::defaultWriteOptions() {
    leveldb::WriteOptions options;
    options.sync = false;
    return options;
}

leveldb::Options LevelDB::defaultDBOptions() {
    leveldb::Options options;
    options.create_if_missing = true;
    options.max_open_files = 256;
    return options;
}

LevelDB::LevelDB(const boost::filesystem::path& dir, leveldb::ReadOptions readOptions,
                 leveldb::WriteOptions writeOptions, leveldb::Options dbOptions)
    : readOptions_(readOptions), writeOptions_(writeOptions) {
    // A directory that cannot be made shows up as LevelDB's own open error.
    dev::utils::makeDir(dir);
    // db_ takes whatever Open stored before the status is checked, so the member owns it even when
    // checkStatus throws out of the constructor and the members are destroyed.
    leveldb::DB* db = nullptr;
    leveldb::Status status = leveldb::DB::Open(dbOptions, dir.string(), &db);
    db_.reset(db);
    checkStatus(status, dir);
}

LevelDB::~LevelDB() = default;

std::string LevelDB::lookup(std::string key) const {
    std::string value;
    leveldb::Status status = db_->Get(readOptions_, key, &value);
    // NotFound is answered here because checkStatus would turn it into a DatabaseError; exists
    // does the same and answers false.
    if (status.IsNotFound()) return std::string();
    checkStatus(status);
    return value;
}

bool LevelDB::exists(std::string key) const {
    std::string value;
    leveldb::Status status = db_->Get(readOptions_, key, &value);
    if (status.IsNotFound()) return false;
    checkStatus(status);
    return true;
}

void LevelDB::insert(std::string key, std::string value) {
    checkStatus(db_->Put(writeOptions_, key, value));
}

void LevelDB::kill(std::string key) { checkStatus(db_->Delete(writeOptions_, key)); }

std::unique_ptr<WriteBatchFace> LevelDB::createWriteBatch() const {
    return std::make_unique<LevelDBWriteBatch>();
}

void LevelDB::commit(std::unique_ptr<WriteBatchFace> batch) {
    if (!batch)
        BOOST_THROW_EXCEPTION(DatabaseError() << dev::core::tag_comment("Cannot commit null batch"));
    // The cast rejects a batch made by another back end. In every case the batch is freed when the
    // parameter goes out of scope, at return or at a throw.
    auto* mine = dynamic_cast<LevelDBWriteBatch*>(batch.get());
    if (!mine)
        BOOST_THROW_EXCEPTION(DatabaseError()
                              << dev::core::tag_comment("Invalid batch type passed to LevelDB::commit"));
    checkStatus(db_->Write(writeOptions_, &mine->batch()));
}

void LevelDB::forEach(std::function<bool(std::string key, std::string value)> f) const {
    // The unique_ptr frees the iterator on every exit: a normal end, an early stop by f, or an
    // exception thrown from f or from checkStatus.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(readOptions_));
    if (!it) BOOST_THROW_EXCEPTION(DatabaseError() << dev::core::tag_comment("null iterator"));
    for (it->SeekToFirst(); it->Valid(); it->Next())
        if (!f(it->key().ToString(), it->value().ToString())) return;
    // The iterator also ends on a read error; a walk cut short that way must
    // not pass for a complete one.
    checkStatus(it->status());
}

}  // namespace dev::db
