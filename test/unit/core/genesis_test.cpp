// The genesis reader: decoding of every member, the genesis block and its
// hash, and the refusal of files that cannot run a network.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include "core/genesis.h"
#include "utils/utils.h"

using namespace dev::core;
using dev::crypto::KeyFace;
using dev::utils::bytes;
namespace fs = boost::filesystem;

namespace {

std::unique_ptr<KeyFace> freshKey() {
    std::unique_ptr<KeyFace> k(dev::crypto::newKey());
    EXPECT_TRUE(k->randomInit());
    return k;
}

// A vote entry as the vote generator prints it.
Json::Value voteEntry(const Vote& v) {
    Json::Value e(Json::objectValue);
    e["number"] = "0x" + v.getNumber();
    e["proof"] = "0x" + v.getProof();
    e["timestamp"] = dev::utils::uint64ToHex(v.getTimestamp(), true);
    e["hash"] = v.getHash().toString(true);
    e["signature"] = v.getSignature().toString(true);
    return e;
}

class GenesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        // boost::filesystem::unique_path replaces each '%' with a random hex digit, so concurrent
        // test runs each get their own directory.
        dir = fs::temp_directory_path() / fs::unique_path("genesis-test-%%%%-%%%%");
        fs::create_directories(dir);
        path = dir / "genesis.json";
        // Two signed votes are made, each under the member named by its voter's public key. The
        // keys stay in `keys` so later tests can build votes and genesis blocks with them.
        for (int i = 0; i < 2; ++i) {
            keys.push_back(freshKey());
            Vote v(keys.back().get());
            doc["allocVotes"][v.getPublicKey().toString(true)] = voteEntry(v);
        }
        doc["config"]["chainId"] = 7;
        doc["config"]["blockTime"] = 3;
        // 0x5F5E100 is 100000000, the value ReadsEveryMember expects for the timestamp.
        doc["timestamp"] = "0x5F5E100";
        doc["extraData"] = "0xABCD";
        // This is a short hex text, and it still has to fill a 32-byte hash once it is read.
        doc["parentHash"] = "0x01";
        // The boot nodes are added out of alphabetical order, so a reader that sorted them would
        // fail ReadsEveryMember.
        doc["bootNodes"].append("enode://b");
        doc["bootNodes"].append("enode://a");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes `d` styled into the fixture's file, then runs the real reader on it. An empty
    // returned string means the read succeeded, as mustRead relies on.
    std::string readDoc(const Json::Value& d, Genesis::Meta* meta) {
        Json::StyledWriter w;
        dev::utils::writeFile(path, w.write(d));
        return Genesis::read(path, meta);
    }
    // A failed read is recorded with EXPECT rather than ASSERT. The test then goes on with
    // whatever `meta` holds.
    Genesis::Meta mustRead(const Json::Value& d) {
        Genesis::Meta meta;
        std::string error = readDoc(d, &meta);
        EXPECT_EQ(error, "");
        return meta;
    }
    // Builds the genesis block from `d` with the fixture's own key and returns only its hash. The
    // hash tests compare this value across documents.
    bytes<32> genesisHash(const Json::Value& d) {
        return Genesis(mustRead(d), key.get()).toGenesisBlock()->getHash();
    }

    fs::path dir, path;
    // This key is set up at construction, before SetUp runs. It is not one of the voters' keys, so
    // any check made with it shows the result does not need the signer's key.
    std::unique_ptr<KeyFace> key = freshKey();
    std::vector<std::unique_ptr<KeyFace>> keys;
    Json::Value doc;
};

TEST_F(GenesisTest, ReadsEveryMember) {
    Genesis::Meta m = mustRead(doc);
    EXPECT_EQ(m.chainId, 7);
    EXPECT_EQ(m.blockTime, 3);
    EXPECT_EQ(m.timestamp, 100000000u);
    // The "0xABCD" in the document comes back lower-cased and without its prefix.
    EXPECT_EQ(m.extraData, "abcd");
    // "0x01" is right-aligned in the 32-byte hash, giving 63 zero digits and then '1' (64 hex
    // digits in all).
    EXPECT_EQ(m.parentHash, bytes<32>(std::string(63, '0') + "1"));
    // The expected list keeps the document's order (b before a), so boot nodes are not sorted on
    // read.
    EXPECT_EQ(m.bootNodes, (std::vector<std::string>{"enode://b", "enode://a"}));
    ASSERT_EQ(m.allocVotes.size(), 2u);
    // Votes pasted from the vote generator keep their seals.
    for (const auto& v : m.allocVotes) {
        // The check uses the fixture key, not the voter's key. Each vote carries its public key,
        // so any node can check it.
        EXPECT_TRUE(v->verifySeal(key.get()));
        EXPECT_EQ(v->getNumber().size(), 64u);
    }
}

TEST_F(GenesisTest, HexVariantsReadAlike) {
    struct Case {
        const char* member;
        std::string a, b;
    };
    // Each case pairs two spellings that must decode alike: with or without "0x"/"0X", upper or
    // lower case, and a full 64-digit parentHash against its shortest form.
    const std::vector<Case> cases = {
        {"timestamp", "0x5F5E100", "5f5e100"},
        {"timestamp", "0X0", ""},
        {"extraData", "0xABCD", "abcd"},
        {"parentHash", "0x0000000000000000000000000000000000000000000000000000000000000001", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + ": " + c.a + " vs " + c.b);
        // Both sides start from the same base document, so only the named member differs between
        // them.
        Json::Value da = doc, db = doc;
        da[c.member] = c.a;
        db[c.member] = c.b;
        Genesis::Meta ma = mustRead(da), mb = mustRead(db);
        // All three decoded members and the resulting genesis hash are compared, whichever member
        // the case changed.
        EXPECT_EQ(ma.timestamp, mb.timestamp);
        EXPECT_EQ(ma.extraData, mb.extraData);
        EXPECT_EQ(ma.parentHash, mb.parentHash);
        EXPECT_EQ(genesisHash(da), genesisHash(db));
    }
}

TEST_F(GenesisTest, AllocVotesComeSortedByMemberNameWithTheNameAsKey) {
    Json::Value d = doc;
    d["allocVotes"] = Json::Value(Json::objectValue);
    std::vector<std::string> names;
    // The three names differ only in their first character. The 'A' name is written with an
    // upper-case "0X" prefix, to test how names sort and how they are normalized.
    for (char first : {'f', '0', 'A'}) {
        Vote v(keys[0].get());
        // 1 + 127 = 128 hex digits, the length of the 64-byte public keys used as member names.
        std::string name = std::string(1, first) + std::string(127, '1');
        names.push_back(name);
        // Every entry holds the same vote made by keys[0]. The checks below expect three different
        // keys, so the reader takes each vote's public key from its member name.
        d["allocVotes"][first == 'A' ? "0X" + name : name] = voteEntry(v);
    }
    Genesis::Meta m = mustRead(d);
    ASSERT_EQ(m.allocVotes.size(), 3u);
    // Names sort as written ("01..." < "0XA1..." < "f1..."); keys are the
    // names without prefix, lower-cased.
    EXPECT_EQ(m.allocVotes[0]->getPublicKey().toString(false), "0" + std::string(127, '1'));
    EXPECT_EQ(m.allocVotes[1]->getPublicKey().toString(false), "a" + std::string(127, '1'));
    EXPECT_EQ(m.allocVotes[2]->getPublicKey().toString(false), "f" + std::string(127, '1'));
}

TEST_F(GenesisTest, GenesisBlockShape) {
    Genesis g(mustRead(doc), key.get());
    auto b = g.toGenesisBlock();
    // Genesis is built at height 1 with index 1, not 0.
    EXPECT_EQ(b->getHeight(), 1u);
    EXPECT_EQ(b->getIndex(), 1u);
    // The proposer key and the signature are left zero. No node seals the genesis block, which
    // lets every node rebuild it alike.
    EXPECT_TRUE(b->getProposerPubKey().isZero());
    EXPECT_TRUE(b->getSignature().isZero());
    EXPECT_EQ(b->getTimestamp(), 100000000u);
    EXPECT_EQ(b->getHeader()->getExtraData(), "abcd");
    EXPECT_EQ(b->getParentHash(), g.meta.parentHash);
    EXPECT_TRUE(b->getTransactions().empty());
    EXPECT_TRUE(b->getPunishes().empty());
    ASSERT_EQ(b->getVotes().size(), 2u);
    EXPECT_EQ(b->getVotes()[0], g.meta.allocVotes[0]);  // shared, not copied

    // The hash covers the header and empty lists only.
    Block bare(*b->getHeader());
    // The stored hash equals that of a block holding only the header. The next check shows that
    // hashing the full block, with its two votes, gives something else.
    EXPECT_EQ(b->getHash(), bare.calculateHash(key.get()));
    EXPECT_NE(b->getHash(), b->calculateHash(key.get()));
    // Each call builds a fresh block with the same hash.
    auto again = g.toGenesisBlock();
    // The two results are separate objects, yet the genesis hash stays the same.
    EXPECT_NE(again, b);
    EXPECT_EQ(again->getHash(), b->getHash());
}

TEST_F(GenesisTest, HashDependsOnHeaderMembersButNotOnVotes) {
    const bytes<32> base = genesisHash(doc);
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> change;
        bool changesHash;
    };
    // Votes, boot nodes and the block time must leave the hash unchanged. Timestamp, extraData and
    // parentHash are header members, so changing them must change it.
    const std::vector<Case> cases = {
        {"vote number", [](Json::Value& d) { d["allocVotes"][d["allocVotes"].getMemberNames()[0]]["number"] = "0x1"; },
         false},
        {"vote removed", [](Json::Value& d) { d["allocVotes"].removeMember(d["allocVotes"].getMemberNames()[0]); },
         false},
        {"boot nodes", [](Json::Value& d) { d.removeMember("bootNodes"); }, false},
        {"block time", [](Json::Value& d) { d["config"]["blockTime"] = 10; }, false},
        {"timestamp", [](Json::Value& d) { d["timestamp"] = "0x5f5e101"; }, true},
        {"extraData", [](Json::Value& d) { d["extraData"] = "abce"; }, true},
        {"parentHash", [](Json::Value& d) { d["parentHash"] = "0x02"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value d = doc;
        c.change(d);
        EXPECT_EQ(genesisHash(d) != base, c.changesHash);
    }
    // The same document read with another node's key must give the same hash, so the hashing key
    // does not affect the result.
    auto otherKeyHash = Genesis(mustRead(doc), keys[0].get()).toGenesisBlock()->getHash();
    EXPECT_EQ(otherKeyHash, base);  // every node computes the same hash
}

TEST_F(GenesisTest, MissingOrEmptyBootNodesGiveAnEmptyList) {
    Json::Value d = doc;
    // An explicit empty array and a missing member must both give an empty list.
    d["bootNodes"] = Json::Value(Json::arrayValue);
    EXPECT_TRUE(mustRead(d).bootNodes.empty());
    d.removeMember("bootNodes");
    EXPECT_TRUE(mustRead(d).bootNodes.empty());
}

TEST_F(GenesisTest, UnusableFilesAreRefusedWithTheMemberAndFileNamed) {
    // Every error message below must name the file in the quoted form made by quotedPath, as well
    // as the member.
    const std::string quoted = dev::utils::quotedPath(path);
    // jsoncpp returns member names sorted, so this is the vote whose name sorts first.
    auto firstVote = [](Json::Value& d) -> Json::Value& { return d["allocVotes"][d["allocVotes"].getMemberNames()[0]]; };
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> spoil;
        std::string member;  // expected in the message
    };
    // Each case spoils one member of a valid document. The third field is the text the error must
    // contain, usually the member's quoted dotted path.
    const std::vector<Case> cases = {
        {"root is an array", [](Json::Value& d) { d = Json::Value(Json::arrayValue); }, "object"},
        {"no config", [](Json::Value& d) { d.removeMember("config"); }, "\"config\""},
        {"no chainId", [](Json::Value& d) { d["config"].removeMember("chainId"); }, "\"config.chainId\""},
        {"chainId as text", [](Json::Value& d) { d["config"]["chainId"] = "7"; }, "\"config.chainId\""},
        {"chainId beyond 32 bits", [](Json::Value& d) { d["config"]["chainId"] = Json::Int64(1) << 40; },
         "\"config.chainId\""},
        {"no blockTime", [](Json::Value& d) { d["config"].removeMember("blockTime"); }, "\"config.blockTime\""},
        {"blockTime fractional", [](Json::Value& d) { d["config"]["blockTime"] = 1.5; }, "\"config.blockTime\""},
        {"blockTime 0", [](Json::Value& d) { d["config"]["blockTime"] = 0; }, "\"config.blockTime\""},
        {"blockTime negative", [](Json::Value& d) { d["config"]["blockTime"] = -3; }, "\"config.blockTime\""},
        {"no timestamp", [](Json::Value& d) { d.removeMember("timestamp"); }, "\"timestamp\""},
        {"timestamp number", [](Json::Value& d) { d["timestamp"] = 100; }, "\"timestamp\""},
        {"timestamp without hex digit", [](Json::Value& d) { d["timestamp"] = "0xzz"; }, "\"timestamp\""},
        {"timestamp beyond 64 bits", [](Json::Value& d) { d["timestamp"] = "10000000000000000"; }, "\"timestamp\""},
        {"no extraData", [](Json::Value& d) { d.removeMember("extraData"); }, "\"extraData\""},
        {"extraData null", [](Json::Value& d) { d["extraData"] = Json::Value(); }, "\"extraData\""},
        {"parentHash array", [](Json::Value& d) { d["parentHash"] = Json::Value(Json::arrayValue); },
         "\"parentHash\""},
        {"no allocVotes", [](Json::Value& d) { d.removeMember("allocVotes"); }, "\"allocVotes\""},
        {"empty allocVotes", [](Json::Value& d) { d["allocVotes"] = Json::Value(Json::objectValue); },
         "\"allocVotes\""},
        {"allocVotes array", [](Json::Value& d) { d["allocVotes"] = Json::Value(Json::arrayValue); },
         "\"allocVotes\""},
        {"vote not an object", [&](Json::Value& d) { firstVote(d) = "vote"; }, "allocVotes member"},
        {"vote number not a string", [&](Json::Value& d) { firstVote(d)["number"] = 5; }, "\"number\""},
        {"vote hash not a string", [&](Json::Value& d) { firstVote(d)["hash"] = true; }, "\"hash\""},
        {"vote timestamp without hex digit", [&](Json::Value& d) { firstVote(d)["timestamp"] = "0xg1"; },
         "\"timestamp\""},
        {"bootNodes object", [](Json::Value& d) { d["bootNodes"] = Json::Value(Json::objectValue); },
         "\"bootNodes\""},
        {"bootNodes element number", [](Json::Value& d) { d["bootNodes"].append(1); }, "\"bootNodes\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value d = doc;
        c.spoil(d);
        Genesis::Meta meta;
        std::string error = readDoc(d, &meta);
        EXPECT_NE(error.find(c.member), std::string::npos) << error;
        EXPECT_NE(error.find(quoted), std::string::npos) << error;
        // A refused file must not leave decoded votes in `meta`, even when the failure comes after
        // allocVotes was read.
        EXPECT_TRUE(meta.allocVotes.empty());
    }
}

TEST_F(GenesisTest, MissingEmptyAndNonJsonFiles) {
    Genesis::Meta meta;
    // A missing file and an empty file give the same message, with the path included.
    const std::string missing = "Genesis file " + dev::utils::quotedPath(path) + " does not exist";
    EXPECT_EQ(Genesis::read(path, &meta), missing);
    dev::utils::writeFile(path, "");
    EXPECT_EQ(Genesis::read(path, &meta), missing);
    // Broken JSON gets one generic message that does not name the file.
    for (const char* text : {"{", "{\"config\": }", "not json"}) {
        SCOPED_TRACE(text);
        dev::utils::writeFile(path, text);
        EXPECT_EQ(Genesis::read(path, &meta), "parse genesis file failed!");
    }
}

TEST_F(GenesisTest, ConstructorStopsTheProcessOnAnUnusableFile) {
    // With the "threadsafe" style, gtest re-runs the test binary for each death test. This avoids
    // forking a process that may be running other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Json::Value d = doc;
    d["config"]["blockTime"] = 0;
    Json::StyledWriter w;
    dev::utils::writeFile(path, w.write(d));
    // The constructor reads the file itself, and on failure it ends the process with a message
    // naming the bad member. blockTime 0 is one of the refused values.
    EXPECT_DEATH(Genesis(path, key.get()), "config.blockTime");
    EXPECT_DEATH(Genesis(dir / "absent.json", key.get()), "does not exist");
}

}  // namespace
