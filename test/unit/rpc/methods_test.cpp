// The qor_* and net_* methods, called through the real dispatch against a
// test node core whose ledger is a real one on a memory store, holding a
// small chain: genesis at height 1, and two competing blocks at height 3 /
// index 2, one of them carrying 26 transactions, 2 votes and 1 punishment.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Block.h"
#include "core/Punish.h"
#include "core/SyncStatus.h"
#include "core/Transaction.h"
#include "core/Vote.h"
#include "core/ledger.h"
#include "crypto/Key.h"
#include "db/DBFactory.h"
#include "rpc/api.h"
#include "rpc/qor.h"
#include "rpc/rpc_message.h"
#include "utils/flag.h"

namespace {

using namespace dev::rpc;
using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Punish;
using dev::core::Transaction;
using dev::core::Vote;
using dev::utils::bytes;

// A node core around a ledger on a memory store; the rest is plain settings.
class FakeNode : public ClientFace {
public:
    // Builds a memory-backed database factory, creates it, and hands it with the genesis block to
    // the ledger, which then owns it.
    FakeNode(dev::crypto::KeyFace* key_, const std::shared_ptr<Block>& genesis) : key(key_) {
        auto factory = std::make_unique<dev::db::DBFactory>(dev::db::DatabaseKind::MemoryDB,
                                                            dev::db::DatabasePaths("/unused", {}));
        factory->create();
        ledger = std::make_unique<dev::core::Ledger>(genesis, std::move(factory));
    }

    // Block lookups forward to the ledger. The remaining overrides return fixed settings or the
    // test-controlled fields below.
    uint64_t ledgerHeight() const override { return ledger->ledgerHeight(); }
    std::vector<std::shared_ptr<Block>> getBlock(uint64_t height) const override { return ledger->getBlock(height); }
    std::vector<std::shared_ptr<Block>> getBlockByIndex(uint64_t index) const override {
        return ledger->getBlockByIndex(index);
    }
    std::shared_ptr<Block> getBlock(const bytes<32>& hash) const override { return ledger->getBlock(hash); }
    uint32_t syncStatusWord() const override { return status; }
    dev::crypto::KeyFace* nodeKey() const override { return key; }
    // Keeps the transaction for inspection while intake is open. With intakeOpen false it refuses,
    // which qor_sendTransaction reports as -32603.
    bool submitTransaction(std::shared_ptr<Transaction> tx) override {
        if (!intakeOpen) return false;
        submitted.push_back(tx);
        return true;
    }
    uint16_t hostTcpPort() const override { return 30303; }
    uint16_t hostUdpPort() const override { return 30303; }
    bool rpcHttpEnabled() const override { return http; }
    std::string rpcHttpAddr() const override { return "127.0.0.1"; }
    uint16_t rpcHttpPort() const override { return 8545; }

    // Tests flip status, http and intakeOpen to drive the methods' branches, and read submitted
    // after qor_sendTransaction.
    dev::crypto::KeyFace* key;
    std::unique_ptr<dev::core::Ledger> ledger;
    uint32_t status = dev::core::Synced;
    bool http = true;
    bool intakeOpen = true;
    std::vector<std::shared_ptr<Transaction>> submitted;
};

// Builds expected values with the same request parser real calls use. The text becomes the params
// member, so it must be valid JSON.
Json::Value parse(const std::string& text) {
    RpcRequest r(("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":1,\"params\":" + text + "}").c_str());
    EXPECT_TRUE(r.usable()) << text;
    return r.params;
}

class RpcMethodsTest : public ::testing::Test {
protected:
    // The ledger ends up with genesis at height 1 and index 1, nothing at height 2, and two blocks
    // at height 3 and index 2 on the same parent. Their timestamps, 1010 and 1011, are their only
    // difference, so their hashes differ and both are stored.
    void SetUp() override {
        key.reset(dev::crypto::newKey());
        ASSERT_TRUE(key->randomInit());
        Blockheader gh(1, 1, bytes<64>());
        gh.setTimestamp(1000);
        genesis = std::make_shared<Block>(gh);
        genesis->seal(key.get());

        Blockheader h(3, 2, key->getPublicKey());
        h.setTimestamp(1010);
        h.setParentHash(genesis->getHash());
        full = std::make_shared<Block>(h);
        std::vector<std::shared_ptr<Transaction>> txs;
        // Each transaction carries its own number as data, so the 26 sealed transactions are
        // distinct.
        for (int i = 0; i < 26; ++i) {
            auto tx = std::make_shared<Transaction>();
            tx->setData(bytes<64>(std::to_string(i)));
            tx->seal(key.get());
            txs.push_back(tx);
        }
        full->setTransactions(txs);
        full->setVotes({std::make_shared<Vote>(key.get()), std::make_shared<Vote>(key.get())});
        auto punish = std::make_shared<Punish>(bytes<32>("aa"), bytes<64>("bb"), bytes<32>("cc"), bytes<64>("dd"));
        // setHeight returns the punishment itself, which allows the chained setter.
        punish->setHeight(2).setSuspectPublicKey(key->getPublicKey());
        punish->seal(key.get());
        full->setPunishes({punish});
        // Sealed only after transactions, votes and punishments are attached.
        full->seal(key.get());

        Blockheader h2(3, 2, key->getPublicKey());
        h2.setTimestamp(1011);
        h2.setParentHash(genesis->getHash());
        rival = std::make_shared<Block>(h2);
        rival->seal(key.get());

        node = std::make_shared<FakeNode>(key.get(), genesis);
        // full is stored before rival, which fixes the order the "competing blocks in storage
        // order" case expects.
        ASSERT_TRUE(node->ledger->storageNewBlock(full));
        ASSERT_TRUE(node->ledger->storageNewBlock(rival));
        // The api receives the node core as a shared pointer. NodeCoreGoneIsAnInternalError
        // expects every core-backed method to fail once the test's own reference is dropped.
        api = RpcApi::create(node, V1);
    }

    // Every call uses id 1. params is spliced in as raw JSON text, so a case can pass arrays,
    // objects, null or a bare value.
    RpcResponse call(const std::string& method, const std::string& params) {
        RpcRequest req(("{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"id\":1,\"params\":" + params + "}").c_str());
        EXPECT_TRUE(req.usable()) << params;
        return api->handleCall(req);
    }

    // Expected result for block lookups: an array of block JSON in the order given.
    static Json::Value list(std::initializer_list<std::shared_ptr<Block>> blocks) {
        Json::Value v(Json::arrayValue);
        for (const auto& b : blocks) v.append(b->toJson());
        return v;
    }

    std::unique_ptr<dev::crypto::KeyFace> key;
    std::shared_ptr<FakeNode> node;
    std::shared_ptr<Block> genesis, full, rival;
    std::unique_ptr<RpcApi> api;
};

// One table row. error holds the JSON-RPC code as text, such as "-32602", compared with the
// response's code string.
struct Case {
    std::string what;
    std::string method;
    std::string params;
    std::string error;    // expected error code, or "" for a result
    Json::Value result;   // expected result when error is ""
};

TEST_F(RpcMethodsTest, ReadMethods) {
    // g is the genesis hash without the 0x prefix and f is the full block's hash with it, so both
    // forms are exercised. unknown is 64 'e' digits and matches no stored block.
    const std::string g = genesis->getHash().toString(false);
    const std::string f = full->getHash().toString(true);
    const std::string unknown = "\"0x" + std::string(64, 'e') + "\"";
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    auto upper = g;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    const Json::Value null;

    // A height or index must be a non-negative integral number in the first array element, and
    // extra elements are ignored. An empty height or index gives a null result, not an error.
    // Counts come back as 0x-prefixed hex, so 26 transactions give "0x1a". Positions past the last
    // item give null, while a missing, extra, negative or swapped argument gives -32602.
    const std::vector<Case> cases = {
        {"height 1 holds genesis", "qor_getBlocksByHeight", "[1]", "", list({genesis})},
        {"competing blocks in storage order", "qor_getBlocksByHeight", "[3, \"ignored\"]", "", list({full, rival})},
        {"integral float height", "qor_getBlocksByHeight", "[1.0]", "", list({genesis})},
        {"empty height", "qor_getBlocksByHeight", "[2]", "", null},
        {"height: empty array", "qor_getBlocksByHeight", "[]", "-32602", null},
        {"height: text", "qor_getBlocksByHeight", "[\"1\"]", "-32602", null},
        {"height: negative", "qor_getBlocksByHeight", "[-1]", "-32602", null},
        {"height: fraction", "qor_getBlocksByHeight", "[1.5]", "-32602", null},
        {"height: object", "qor_getBlocksByHeight", "{\"0\":1}", "-32602", null},
        {"height: bare number", "qor_getBlocksByHeight", "1", "-32602", null},
        {"by index", "qor_getBlocksByIndex", "[2]", "", list({full, rival})},
        {"index 0 is empty", "qor_getBlocksByIndex", "[0]", "", null},
        {"index: null params", "qor_getBlocksByIndex", "null", "-32602", null},

        {"hash without 0x", "qor_getBlockByHash", "[" + q(g) + "]", "", genesis->toJson()},
        {"hash with 0x", "qor_getBlockByHash", "[" + q("0x" + g) + "]", "", genesis->toJson()},
        {"hash in upper case", "qor_getBlockByHash", "[" + q(upper) + "]", "", genesis->toJson()},
        {"unknown hash", "qor_getBlockByHash", "[" + unknown + "]", "", null},
        {"hash: number", "qor_getBlockByHash", "[1]", "-32602", null},
        {"hash: empty array", "qor_getBlockByHash", "[]", "-32602", null},
        {"hash: text not in array", "qor_getBlockByHash", q(g), "-32602", null},

        {"no transactions", "qor_getBlockTransactionCountByHash", "[" + q(g) + "]", "", "0x0"},
        {"26 transactions", "qor_getBlockTransactionCountByHash", "[" + q(f) + "]", "", "0x1a"},
        {"votes", "qor_getBlockVoteCountByHash", "[" + q(f) + "]", "", "0x2"},
        {"punishments", "qor_getBlockPunishCountByHash", "[" + q(f) + "]", "", "0x1"},
        {"count of unknown block", "qor_getBlockVoteCountByHash", "[" + unknown + "]", "", null},
        {"count: bad params", "qor_getBlockPunishCountByHash", "{}", "-32602", null},

        {"first transaction", "qor_getTransactionByBlockHashAndIndex", "[" + q(f) + ", 0]", "",
         full->getTransactions()[0]->toJson()},
        {"last transaction", "qor_getTransactionByBlockHashAndIndex", "[" + q(f) + ", 25]", "",
         full->getTransactions()[25]->toJson()},
        {"past the last transaction", "qor_getTransactionByBlockHashAndIndex", "[" + q(f) + ", 26]", "", null},
        {"block without transactions", "qor_getTransactionByBlockHashAndIndex", "[" + q(g) + ", 0]", "", null},
        {"item of unknown block", "qor_getTransactionByBlockHashAndIndex", "[" + unknown + ", 0]", "", null},
        {"item: hash only", "qor_getTransactionByBlockHashAndIndex", "[" + q(g) + "]", "-32602", null},
        {"item: three elements", "qor_getTransactionByBlockHashAndIndex", "[" + q(g) + ", 0, 1]", "-32602", null},
        {"item: negative position", "qor_getTransactionByBlockHashAndIndex", "[" + q(g) + ", -1]", "-32602", null},
        {"item: swapped", "qor_getTransactionByBlockHashAndIndex", "[0, " + q(g) + "]", "-32602", null},
        {"second vote", "qor_getVoteByBlockHashAndIndex", "[" + q(f) + ", 1]", "", full->getVotes()[1]->toJson()},
        {"past the last vote", "qor_getVoteByBlockHashAndIndex", "[" + q(f) + ", 2]", "", null},
        {"punishment", "qor_getPunishByBlockHashAndIndex", "[" + q(f) + ", 0]", "", full->getPunishes()[0]->toJson()},
        {"past the last punishment", "qor_getPunishByBlockHashAndIndex", "[" + q(f) + ", 1]", "", null},

        {"listening", "net_listening", "[]", "",
         parse(R"({"TCP":30303,"UDP":30303,"HTTP Addr":"127.0.0.1","HTTP Port":8545})")},
        {"unknown qor method", "qor_listening", "[]", "-32601", null},
        {"unknown net method", "net_version", "[]", "-32601", null},
        {"method names are case-sensitive", "qor_GetBlockByHash", "[" + q(g) + "]", "-32601", null},
        {"empty method name", "qor_", "[]", "-32601", null},
    };
    // SCOPED_TRACE names the failing row. A success must carry no error and the exact result; an
    // error must come with a null result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RpcResponse r = call(c.method, c.params);
        if (c.error.empty()) {
            EXPECT_FALSE(r.error.isSet()) << r.error.code;
            EXPECT_EQ(r.result, c.result) << r.result.toStyledString();
        } else {
            EXPECT_EQ(r.error.code, c.error);
            EXPECT_TRUE(r.result.isNull());
        }
    }
}

TEST_F(RpcMethodsTest, SyncingReportsStatusAndHeight) {
    // 7 matches none of the named status words and must be reported as "unknown".
    const std::vector<std::pair<uint32_t, const char*>> cases = {
        {dev::core::Synced, "synced"}, {dev::core::Unsynced, "unsynced"}, {dev::core::Syncing, "syncing"}, {7, "unknown"}};
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(text);
        node->status = status;
        // null params are accepted. currentBlockHeight is 3, the height of the stored chain,
        // returned as an unsigned number rather than a hex string.
        RpcResponse r = call("qor_syncing", "null");
        EXPECT_EQ(r.result["status"].asString(), text);
        EXPECT_TRUE(r.result["currentBlockHeight"].isUInt64());
        EXPECT_EQ(r.result["currentBlockHeight"].asUInt64(), 3u);
    }
}

TEST_F(RpcMethodsTest, ListeningWithoutHttpHasOnlyThePorts) {
    // With HTTP off, the reply holds only the two ports. params "{}" is accepted here.
    node->http = false;
    EXPECT_EQ(call("net_listening", "{}").result, parse(R"({"TCP":30303,"UDP":30303})"));
}

TEST_F(RpcMethodsTest, SendTransactionSealsAndSubmits) {
    struct TxCase {
        std::string what;
        std::string params;
        std::string data;  // expected payload (hex), "" when refused
        std::string error;
    };
    // Data is 64 bytes, shown as 128 hex digits, and shorter payloads get leading zeros. So
    // "0x01", "01" and the number 1 (read as the text "1") all give 126 zeros then "01".
    const std::string one = std::string(126, '0') + "01";
    const std::vector<TxCase> cases = {
        {"short hex is right-aligned", R"({"data":"0x01"})", one, ""},
        {"a number is taken as its text", R"({"data":1})", one, ""},
        {"other members are ignored", R"({"data":"01","more":true})", one, ""},
        {"params as array", R"(["0x01"])", "", "-32602"},
        {"no data member", R"({"date":"0x01"})", "", "-32602"},
        {"data as object", R"({"data":{"x":1}})", "", "-32602"},
        {"data as array", R"({"data":[1]})", "", "-32602"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // submitted is cleared for each row, so a refused call can be shown to submit nothing.
        node->submitted.clear();
        RpcResponse r = call("qor_sendTransaction", c.params);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error.code, c.error);
            EXPECT_TRUE(node->submitted.empty());
            continue;
        }
        ASSERT_FALSE(r.error.isSet()) << r.error.code;
        ASSERT_EQ(node->submitted.size(), 1u);
        const auto& tx = node->submitted[0];
        // The method fills in the node's public key, a nonzero timestamp and the seal. The result
        // is the transaction hash as 0x plus 64 lowercase hex digits.
        EXPECT_EQ(tx->getData().toString(false), c.data);
        EXPECT_EQ(tx->getPublicKey(), key->getPublicKey());
        EXPECT_TRUE(tx->verifySeal(key.get()));
        EXPECT_NE(tx->getTimestamp(), 0u);
        ASSERT_TRUE(r.result.isString());
        EXPECT_EQ(r.result.asString(), tx->getHash().toString(true));
        EXPECT_THAT(r.result.asString(), ::testing::MatchesRegex("0x[0-9a-f]{64}"));
    }
}

TEST_F(RpcMethodsTest, SendTransactionWhenIntakeIsClosed) {
    node->intakeOpen = false;
    // A refused submission is reported as an internal error, not as invalid params.
    EXPECT_EQ(call("qor_sendTransaction", R"({"data":"01"})").error.code, "-32603");
}

TEST_F(RpcMethodsTest, NodeCoreGoneIsAnInternalError) {
    // Drops the test's node core. The hashes and positions are otherwise valid, so each failure
    // comes from the missing core, not from the params.
    node.reset();
    const std::string h = "[\"" + genesis->getHash().toString(true) + "\"]";
    const std::string hi = "[\"" + genesis->getHash().toString(true) + "\", 0]";
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"qor_syncing", "[]"},
        {"qor_sendTransaction", R"({"data":"01"})"},
        {"qor_getBlocksByHeight", "[1]"},
        {"qor_getBlocksByIndex", "[1]"},
        {"qor_getBlockByHash", h},
        {"qor_getBlockTransactionCountByHash", h},
        {"qor_getBlockVoteCountByHash", h},
        {"qor_getBlockPunishCountByHash", h},
        {"qor_getTransactionByBlockHashAndIndex", hi},
        {"qor_getVoteByBlockHashAndIndex", hi},
        {"qor_getPunishByBlockHashAndIndex", hi},
        {"net_listening", "[]"},
    };
    for (const auto& [method, params] : calls) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, params).error.code, "-32603");
    }
    // The version text needs no node core.
    EXPECT_FALSE(call("qor_version", "[]").error.isSet());
}

TEST(RpcVersion, ReportsTheVersionTextAsMembers) {
    // Fills the version text that qor_version reports, which the member checks below read.
    dev::utils::setVersion();
    // An empty weak pointer shows that version needs no node core.
    QorV1 qor{std::weak_ptr<ClientFace>()};
    Json::Value v = qor.version(Json::Value()).result;
    for (const char* name : {"Quillmere Version", "Build Time", "Build Type", "Git Branch", "Git Commit Hash", "RPC",
                             "Crypto Library", "TESTS", "TOOL"})
        EXPECT_TRUE(v.isMember(name)) << name;
    EXPECT_EQ(v.size(), 9u);
    EXPECT_EQ(v["RPC"], "Supported");
    EXPECT_EQ(v["Quillmere Version"], "0.0.1");
}

TEST(RpcVersion, SplitsLinesAtTheFirstColon) {
    // Each line splits at its first colon, and whitespace is trimmed on both sides. "Build Time"
    // keeps its later colons in the value, and "Name \t:\t value" gives "Name":"value". A line
    // without a colon and the lines with empty values are dropped, while ":anon" yields an empty
    // name.
    const Json::Value v = versionToJson("Build Time: 20260101 10:20:30 UTC\nName \t:\t value\nno colon\nEmpty:\nBlank:  \n:anon");
    EXPECT_EQ(v, parse(R"({"Build Time":"20260101 10:20:30 UTC","Name":"value","":"anon"})"));
}

}  // namespace
