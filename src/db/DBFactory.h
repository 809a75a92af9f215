// DatabaseKind, the kind names accepted on the command line, the on-disk
// directory layout (DatabasePaths) and DBFactory, which opens and owns the
// node's two databases.
//
// Layout: <root>/<first 8 hex digits of the genesis hash>/blocks and .../extras,
// so nodes of different chains can share one root. Only the blocks database
// holds anything; the extras database is opened and closed alongside it.
//
// Ownership: a DBFactory owns both databases from create() until it is
// destroyed; the ledger takes the factory over and owns it until shutdown.
// Threading: built and opened on one thread; afterwards the databases are used
// from any thread (see DatabaseFace) while the factory itself is not changed.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "db/DatabaseFace.h"
#include "utils/bytes.h"

namespace dev::db {

enum class DatabaseKind : int {
    LevelDB = 0,
    MemoryDB = 2,
};

struct DatabaseKindName {
    DatabaseKind kind;
    const char* name;
};

// The accepted kind names, matched in this order.
inline constexpr std::array<DatabaseKindName, 2> dbKindsTable{{
    {DatabaseKind::LevelDB, "leveldb"},
    {DatabaseKind::MemoryDB, "memorydb"},
}};

class DatabasePaths {
public:
    DatabasePaths(const boost::filesystem::path& root, const dev::utils::bytes<32>& genesisHash);

    const boost::filesystem::path& rootPath() const { return rootPath_; }
    const boost::filesystem::path& chainPath() const { return chainPath_; }
    const boost::filesystem::path& blocksPath() const { return blocksPath_; }
    const boost::filesystem::path& extrasPath() const { return extrasPath_; }

private:
    boost::filesystem::path rootPath_;
    boost::filesystem::path chainPath_;
    boost::filesystem::path blocksPath_;
    boost::filesystem::path extrasPath_;
};

class DBFactory {
public:
    // Exact, case-sensitive match against dbKindsTable; otherwise throws
    // InvalidDatabaseKind "invalid database name supplied: <name>".
    static DatabaseKind getDatabaseKindByName(const std::string& name);

    // Stores kind and paths; opens nothing.
    DBFactory(DatabaseKind kind, DatabasePaths paths);
    // Adopts databases that are already open (tests inject failing stores this
    // way); create() must not be called then.
    DBFactory(DatabaseKind kind, DatabasePaths paths, std::unique_ptr<DatabaseFace> blocks,
              std::unique_ptr<DatabaseFace> extras);
    // Logs "Closing blockchain DB", then closes the blocks database, then the
    // extras database.
    ~DBFactory();
    DBFactory(const DBFactory&) = delete;
    DBFactory& operator=(const DBFactory&) = delete;

    // Opens both databases; call once, before handing the factory on. Throws
    // DatabaseError when a LevelDB cannot be opened (status and directory
    // attached) and InvalidDatabaseKind for a kind other than the two known.
    void create();

    DatabaseKind kind() const { return kind_; }
    const DatabasePaths& paths() const { return paths_; }
    // Null until create().
    DatabaseFace* blocksDB() const { return blocksDB_.get(); }
    DatabaseFace* extrasDB() const { return extrasDB_.get(); }

private:
    DatabaseKind kind_;
    DatabasePaths paths_;
    std::unique_ptr<DatabaseFace> blocksDB_;
    std::unique_ptr<DatabaseFace> extrasDB_;
};

}  // namespace dev::db
