/*
 * Maps command-line kind names to database kinds, lays out each chain's directories under a root,
 * and opens both databases for a DBFactory. create picks the in-memory or LevelDB back end from
 * the stored kind, and the destructor closes both in a fixed order.
 */
#include "db/DBFactory.h"

#include <glog/logging.h>
#include <boost/throw_exception.hpp>

#include "db/Exceptions.h"
#include "db/LevelDB.h"
#include "db/MemoryDB.h"
#include "utils/utils.h"

namespace dev::db {

// The chain directory takes the first 8 hex digits of the genesis hash, so a hash beginning with
// "ab12cd34" gives root/ab12cd34/blocks and root/ab12cd34/extras.
DatabasePaths::DatabasePaths(const boost::filesystem::path& root, const dev::utils::bytes<32>& genesisHash)
    : rootPath_(root),
      chainPath_(root / genesisHash.toString(false).substr(0, 8)),
      blocksPath_(chainPath_ / "blocks"),
      extrasPath_(chainPath_ / "extras") {}

DatabaseKind DBFactory::getDatabaseKindByName(const std::string& name) {
    // Returns the first entry whose name matches exactly. Falling out of the loop means no name
    // matched.
    for (const auto& entry : dbKindsTable)
        if (name == entry.name) return entry.kind;
    BOOST_THROW_EXCEPTION(dev::core::InvalidDatabaseKind()
                          << dev::core::tag_comment("invalid database name supplied: " + name));
}

DBFactory::DBFactory(DatabaseKind kind, DatabasePaths paths) : kind_(kind), paths_(std::move(paths)) {}

DBFactory::DBFactory(DatabaseKind kind, DatabasePaths paths, std::unique_ptr<DatabaseFace> blocks,
                     std::unique_ptr<DatabaseFace> extras)
    : kind_(kind), paths_(std::move(paths)), blocksDB_(std::move(blocks)), extrasDB_(std::move(extras)) {}

DBFactory::~DBFactory() {
    LOG(INFO) << "Closing blockchain DB";
    // Members are destroyed in reverse declaration order, which would close extras first. The
    // explicit resets close the blocks database first.
    blocksDB_.reset();
    extrasDB_.reset();
}

void DBFactory::create() {
    switch (kind_) {
    case DatabaseKind::MemoryDB:
        LOG(INFO) << "Open database, type: MemoryDB";
        // Memory databases start empty on every run, so the ledger seeds the genesis block again
        // each time.
        blocksDB_ = std::make_unique<MemoryDB>();
        extrasDB_ = std::make_unique<MemoryDB>();
        return;
    case DatabaseKind::LevelDB:
        LOG(INFO) << "Open database, type: LevelDB, path: " << dev::utils::quotedPath(paths_.rootPath());
        blocksDB_ = std::make_unique<LevelDB>(paths_.blocksPath());
        extrasDB_ = std::make_unique<LevelDB>(paths_.extrasPath());
        return;
    }
    // A value outside the enumeration can only come from a cast; opening
    // nothing would leave the ledger without a store, so refuse it here.
    BOOST_THROW_EXCEPTION(dev::core::InvalidDatabaseKind()
                          << dev::core::tag_comment("invalid database kind supplied: " +
                                                    std::to_string(static_cast<int>(kind_))));
}

}  // namespace dev::db
