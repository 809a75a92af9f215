/*
 * Tests the database layer: the LevelDB and MemoryDB back ends through DatabaseFace, name lookup
 * and creation in DBFactory, and the directory layout of DatabasePaths. DatabaseTest is
 * parameterised over kBackends, so each TEST_P runs once per back end, and Backend records where
 * the two are expected to differ: whether a batch kill removes a stored key, the error text for
 * another back end's batch, and whether forEach walks in key order. Writes go either directly or
 * into a batch from createWriteBatch that lands only on commit. LevelDB-only tests cover reopening
 * and the IOError raised for a locked or uncreatable directory.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "db/DBFactory.h"
#include "db/Exceptions.h"
#include "db/LevelDB.h"
#include "db/MemoryDB.h"

namespace fs = boost::filesystem;
using namespace dev::db;

namespace {

// A fresh directory under the system temp dir, removed with the object.
struct TempDir {
    // The member initialiser runs before the constructor body, so the path is chosen before the
    // directory is created; remove_all deletes it with all contents.
    fs::path path = fs::temp_directory_path() / fs::unique_path("qm-db-%%%%-%%%%-%%%%");
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

const std::string* commentOf(const dev::core::Exception& e) {
    // Null when the exception carries no comment, which callers assert against before
    // dereferencing.
    return boost::get_error_info<dev::core::tag_comment>(e);
}

// What differs between the two back ends is written down per back end; every
// test below runs against both.
struct Backend {
    std::string name;
    std::function<std::unique_ptr<DatabaseFace>(const fs::path&)> open;
    // Does a batch kill delete a key that is already stored?
    bool batchKillDeletesStored;
    std::string foreignBatchComment;
    // Does forEach walk in ascending key order?
    bool ordered;
};

// Index 0 is leveldb and 1 memorydb; the foreign-batch test picks the other entry by index.
// MemoryDB ignores the directory, LevelDB opens dir/db.
const Backend kBackends[] = {
    {"leveldb", [](const fs::path& dir) { return std::make_unique<LevelDB>(dir / "db"); }, true,
     "Invalid batch type passed to LevelDB::commit", true},
    {"memorydb", [](const fs::path&) { return std::make_unique<MemoryDB>(); }, false,
     "Invalid batch type passed to MemoryDB::commit", false},
};

class DatabaseTest : public ::testing::TestWithParam<Backend> {
protected:
    TempDir dir;
    // dir is declared first, so its directory exists before open runs and, with reverse
    // destruction order, outlives the database.
    std::unique_ptr<DatabaseFace> db = GetParam().open(dir.path);
};

TEST_P(DatabaseTest, AbsentEmptyAndOverwrittenValues) {
    // An absent key and a stored empty value both look up as "", so only exists tells them apart.
    EXPECT_EQ(db->lookup("missing"), "");
    EXPECT_FALSE(db->exists("missing"));

    db->insert("empty", "");
    EXPECT_EQ(db->lookup("empty"), "");
    EXPECT_TRUE(db->exists("empty"));

    // Values are byte strings: embedded zero bytes survive.
    const std::string binary("a\0b", 3);
    db->insert("k", "first");
    db->insert("k", binary);
    EXPECT_EQ(db->lookup("k"), binary);

    // Killing a missing key is not an error.
    db->kill("k");
    db->kill("never-there");
    EXPECT_FALSE(db->exists("k"));
    EXPECT_TRUE(db->exists("empty"));
}

TEST_P(DatabaseTest, BatchIsAppliedWholeByCommit) {
    auto batch = db->createWriteBatch();
    batch->insert("a", "1");
    batch->insert("b", "2");
    batch->insert("a", "3");  // replaces the pending value
    // Batched writes are invisible until commit.
    EXPECT_FALSE(db->exists("a"));
    db->commit(std::move(batch));
    EXPECT_EQ(db->lookup("a"), "3");
    EXPECT_EQ(db->lookup("b"), "2");
}

TEST_P(DatabaseTest, BatchKill) {
    db->insert("stored", "x");
    auto batch = db->createWriteBatch();
    batch->insert("pending", "y");
    batch->kill("pending");  // cancels the insert on both back ends
    batch->kill("stored");
    db->commit(std::move(batch));
    EXPECT_FALSE(db->exists("pending"));
    // On LevelDB the stored key is gone; on MemoryDB it survives, as batchKillDeletesStored
    // records.
    EXPECT_EQ(db->exists("stored"), !GetParam().batchKillDeletesStored);
}

TEST_P(DatabaseTest, NullAndForeignBatchesAreRefused) {
    try {
        db->commit(nullptr);
        FAIL() << "null batch accepted";
    } catch (const DatabaseError& e) {
        ASSERT_NE(commentOf(e), nullptr);
        EXPECT_EQ(*commentOf(e), "Cannot commit null batch");
    }

    // A batch of the other back end, carrying a write that must not land.
    TempDir otherDir;
    // The batch comes from a database of the other back end, opened in its own directory.
    const Backend& other = GetParam().name == "leveldb" ? kBackends[1] : kBackends[0];
    auto otherDb = other.open(otherDir.path);
    auto foreign = otherDb->createWriteBatch();
    foreign->insert("k", "v");
    try {
        db->commit(std::move(foreign));
        FAIL() << "foreign batch accepted";
    } catch (const DatabaseError& e) {
        ASSERT_NE(commentOf(e), nullptr);
        EXPECT_EQ(*commentOf(e), GetParam().foreignBatchComment);
        // The comment must also appear in what(), so logs show it.
        EXPECT_NE(std::string(e.what()).find(GetParam().foreignBatchComment), std::string::npos);
    }
    // The refused commit wrote nothing.
    EXPECT_FALSE(db->exists("k"));
}

TEST_P(DatabaseTest, ForEachVisitsAllAndStopsOnFalse) {
    const std::map<std::string, std::string> content{{"a", "1"}, {"b", ""}, {"c", "3"}};
    // b holds an empty value, so forEach must report it rather than skip it.
    for (const auto& [k, v] : content) db->insert(k, v);

    std::map<std::string, std::string> seen;
    std::string order;
    db->forEach([&](std::string k, std::string v) {
        seen[k] = v;
        order += k;
        return true;
    });
    EXPECT_EQ(seen, content);
    if (GetParam().ordered) {
        EXPECT_EQ(order, "abc");
    }

    int calls = 0;
    // The callback returns true on the first call and false on the second, so forEach must stop
    // after exactly two calls.
    db->forEach([&](std::string, std::string) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, DatabaseTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

TEST(DatabaseKindTest, OnlyTheExactNamesAreAccepted) {
    EXPECT_EQ(DBFactory::getDatabaseKindByName("leveldb"), DatabaseKind::LevelDB);
    EXPECT_EQ(DBFactory::getDatabaseKindByName("memorydb"), DatabaseKind::MemoryDB);
    // Matching is exact and case-sensitive; each rejected name must appear in the error message.
    for (const std::string name : {"LevelDB", "MEMORYDB", "", "rocksdb", "leveldb "}) {
        try {
            DBFactory::getDatabaseKindByName(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const dev::core::InvalidDatabaseKind& e) {
            EXPECT_NE(std::string(e.what()).find("invalid database name supplied: " + name), std::string::npos)
                << e.what();
        }
    }
}

TEST(DatabasePathsTest, ChainDirectoryIsNamedAfterTheGenesisHash) {
    // The chain directory is the first 8 hex digits of the genesis hash, under the root, holding
    // blocks and extras.
    DatabasePaths paths("/data/root", dev::utils::bytes<32>("0a1b2c3d" + std::string(56, 'f')));
    EXPECT_EQ(paths.rootPath(), fs::path("/data/root"));
    EXPECT_EQ(paths.blocksPath(), fs::path("/data/root/0a1b2c3d/blocks"));
    EXPECT_EQ(paths.extrasPath(), fs::path("/data/root/0a1b2c3d/extras"));
}

TEST(DBFactoryTest, CreateOpensTwoSeparateDatabasesOfTheKind) {
    TempDir dir;
    DatabasePaths paths(dir.path / "root", dev::utils::bytes<32>("ab"));
    for (DatabaseKind kind : {DatabaseKind::MemoryDB, DatabaseKind::LevelDB}) {
        DBFactory factory(kind, paths);
        // Nothing is open before create.
        EXPECT_EQ(factory.blocksDB(), nullptr);
        factory.create();
        ASSERT_NE(factory.blocksDB(), nullptr);
        ASSERT_NE(factory.extrasDB(), nullptr);
        factory.blocksDB()->insert("k", "v");
        // The two databases are separate: a write to blocks is not seen in extras.
        EXPECT_FALSE(factory.extrasDB()->exists("k"));
    }
    // After the LevelDB pass both directories exist on disk.
    EXPECT_TRUE(fs::is_directory(paths.blocksPath()));
    EXPECT_TRUE(fs::is_directory(paths.extrasPath()));
}

TEST(DBFactoryTest, UnknownKindIsRefused) {
    DBFactory factory(static_cast<DatabaseKind>(1), DatabasePaths("/nonexistent", {}));
    // create must throw for this kind value and leave blocksDB null.
    EXPECT_THROW(factory.create(), dev::core::InvalidDatabaseKind);
    EXPECT_EQ(factory.blocksDB(), nullptr);
}

TEST(LevelDBTest, ContentSurvivesReopening) {
    TempDir dir;
    {
        LevelDB db(dir.path / "nested" / "db");  // parents are created
        db.insert("k", "v");
    }
    LevelDB db(dir.path / "nested" / "db");
    EXPECT_EQ(db.lookup("k"), "v");
}

void expectOpenFailsWithIOError(const fs::path& where) {
    try {
        LevelDB db(where);
        ADD_FAILURE() << "opened " << where;
    } catch (const DatabaseError& e) {
        // The error must carry the status code, the path as given, and the status text.
        auto code = boost::get_error_info<tag_dbStatusCode>(e);
        auto path = boost::get_error_info<dev::core::tag_path>(e);
        ASSERT_NE(code, nullptr) << e.what();
        EXPECT_EQ(*code, DatabaseStatus::IOError);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(*path, where.string());
        EXPECT_NE(boost::get_error_info<tag_dbStatusString>(e), nullptr);
    }
}

TEST(LevelDBTest, DirectoryHeldByAnotherProcessIsRefused) {
    TempDir dir;
    const fs::path where = dir.path / "db";
    // ready tells the parent the child holds the database; the child then blocks reading release
    // until the parent closes its write end, which gives end-of-file.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        char c = 0;
        {
            LevelDB db(where);
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1);  // until the parent closes its end
        }
        // _exit skips the test framework's exit handlers in the child; the database is already
        // closed by the end of the inner block.
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c;
    // Blocks until the child has opened the database, so the open below must meet the held
    // directory.
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    expectOpenFailsWithIOError(where);

    // Ending the child and waiting for it frees the directory before reopening.
    close(release[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    LevelDB reopened(where);  // free again once the holder has gone
}

TEST(LevelDBTest, DirectoryUnderAFileIsRefused) {
    TempDir dir;
    // A regular file in the path means the database directory cannot be created.
    std::ofstream(dir.path / "file") << "x";
    expectOpenFailsWithIOError(dir.path / "file" / "db");
}

}  // namespace
