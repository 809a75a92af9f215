/*
 * Implements the qor_* methods over the node core. Each handler checks its parameters before it
 * locks the node core. So malformed parameters get c_invalidParams even when the core is gone, and
 * a gone core gets c_internalError. Block lookups go through the ClientFace getters, and
 * blockList, countOf and itemAt turn the results into JSON, giving null JSON where nothing
 * matches.
 */
#include "rpc/qor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/Block.h"
#include "core/SyncStatus.h"
#include "core/Transaction.h"
#include "crypto/Key.h"
#include "utils/bytes.h"
#include "utils/flag.h"
#include "utils/utils.h"

namespace dev::rpc {

using dev::core::Block;
using dev::utils::bytes;

namespace {

// A JSON number that is integral and fits unsigned 64 bits.
bool isNonNegativeInteger(const Json::Value& v) { return v.isUInt64(); }

// [n, ...]: the first element of a non-empty array, when it is a
// non-negative integer.
std::optional<uint64_t> numberListParam(const Json::Value& params) {
    // Extra elements are ignored: [5, "x"] gives 5, while [-1], [1.5], ["5"] and [] give nothing,
    // which callers answer with c_invalidParams.
    if (!params.isArray() || params.empty() || !isNonNegativeInteger(params[0u])) return std::nullopt;
    return params[0u].asUInt64();
}

// ["hash", ...]: the first element of a non-empty array, when it is a text.
std::optional<bytes<32>> hashListParam(const Json::Value& params) {
    if (!params.isArray() || params.empty() || !params[0u].isString()) return std::nullopt;
    // No length or format check is made here; the text is taken as bytes<32> reads it.
    return bytes<32>(params[0u].asString());
}

// ["hash", n]: exactly these two.
bool hashAndIndexParam(const Json::Value& params, bytes<32>& hash, uint64_t& index) {
    // ["h", 2] passes; ["h", 2, 3] and ["h", -1] fail.
    if (!params.isArray() || params.size() != 2 || !params[0u].isString() || !isNonNegativeInteger(params[1u]))
        return false;
    hash = bytes<32>(params[0u].asString());
    index = params[1u].asUInt64();
    return true;
}

Json::Value blockList(const std::vector<std::shared_ptr<Block>>& blocks) {
    // No blocks gives null JSON rather than []; null pointers are skipped, so a vector holding
    // only nulls gives [].
    if (blocks.empty()) return Json::Value();
    Json::Value out(Json::arrayValue);
    for (const auto& b : blocks)
        if (b) out.append(b->toJson());
    return out;
}

// The getter comes in as a pointer to member, so one template serves transactions, votes and
// punishes. The count leaves as hex text from uint64ToHex with its flag set, and a missing block
// gives null JSON, not a zero count.
template <typename List>
Json::Value countOf(const std::shared_ptr<Block>& block, const List& (Block::*list)() const) {
    if (!block) return Json::Value();
    return dev::utils::uint64ToHex(((*block).*list)().size(), true);
}

template <typename List>
Json::Value itemAt(const std::shared_ptr<Block>& block, const List& (Block::*list)() const, uint64_t index) {
    if (!block) return Json::Value();
    const List& items = ((*block).*list)();
    // An index at or past the end, or an empty slot, gives null JSON: for a block with 2 votes,
    // index 2 is null.
    if (index >= items.size() || !items[index]) return Json::Value();
    return items[index]->toJson();
}

const char* syncStatusText(uint32_t status) {
    switch (status) {
        case dev::core::Synced:
            return "synced";
        case dev::core::Unsynced:
            return "unsynced";
        case dev::core::Syncing:
            return "syncing";
        // ClientFace allows any word, so values not listed read "unknown" instead of failing.
        default:
            return "unknown";
    }
}

// Names are trimmed of spaces and tabs only; values are trimmed of all six whitespace characters.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Splits the text on '\n', and each line with a colon yields one member. The name is the text
// before the first colon with trailing blanks cut, and the value is the rest with leading
// whitespace cut: "Version : 1.2\nCommit:abc" gives {"Version":"1.2","Commit":"abc"}. A line with
// no colon or an empty value is skipped, a later line with the same name replaces the earlier one,
// and an empty text gives {}.
Json::Value versionToJson(const std::string& text) {
    Json::Value out(Json::objectValue);
    size_t start = 0;
    // The <= lets a last line without a newline be read; start then passes the size and the loop
    // ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t nameEnd = colon;
        while (nameEnd > 0 && isBlank(line[nameEnd - 1])) --nameEnd;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && isWhiteSpace(line[valueStart])) ++valueStart;
        if (valueStart >= line.size()) continue;
        // Leading spaces of the name are kept, and so are trailing characters of the value, such
        // as a '\r'.
        out[line.substr(0, nameEnd)] = line.substr(valueStart);
    }
    return out;
}

RpcResponse QorV1::call(const std::string& name, const Json::Value& params) {
    using Method = RpcResponse (QorV1::*)(const Json::Value&);
    // The table is built once. A name must match an entry exactly, case included, and the first
    // match is called on this object.
    static const std::pair<const char*, Method> methods[] = {
        {"version", &QorV1::version},
        {"syncing", &QorV1::syncing},
        {"sendTransaction", &QorV1::sendTransaction},
        {"getBlocksByHeight", &QorV1::getBlocksByHeight},
        {"getBlocksByIndex", &QorV1::getBlocksByIndex},
        {"getBlockByHash", &QorV1::getBlockByHash},
        {"getBlockTransactionCountByHash", &QorV1::getBlockTransactionCountByHash},
        {"getBlockVoteCountByHash", &QorV1::getBlockVoteCountByHash},
        {"getBlockPunishCountByHash", &QorV1::getBlockPunishCountByHash},
        {"getTransactionByBlockHashAndIndex", &QorV1::getTransactionByBlockHashAndIndex},
        {"getVoteByBlockHashAndIndex", &QorV1::getVoteByBlockHashAndIndex},
        {"getPunishByBlockHashAndIndex", &QorV1::getPunishByBlockHashAndIndex},
    };
    for (const auto& [methodName, method] : methods)
        if (name == methodName) return (this->*method)(params);
    return RpcResponse(c_methodNotFound);
}

// Needs no node core, so it still answers after the core is gone.
RpcResponse QorV1::version(const Json::Value&) { return RpcResponse(versionToJson(dev::utils::version)); }

RpcResponse QorV1::syncing(const Json::Value&) {
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    Json::Value result(Json::objectValue);
    result["status"] = syncStatusText(node->syncStatusWord());
    // The height leaves as a JSON number, not hex text.
    result["currentBlockHeight"] = Json::UInt64(node->ledgerHeight());
    return RpcResponse(result);
}

RpcResponse QorV1::sendTransaction(const Json::Value& params) {
    // Unlike the other methods, the parameters here are an object: {"data": ...}.
    if (!params.isObject() || !params.isMember("data")) return RpcResponse(c_invalidParams);
    const Json::Value& data = params["data"];
    // Any scalar passes and is read with asString, so {"data": 5} gives the text "5", which
    // becomes the payload.
    if (data.isObject() || data.isArray()) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    auto key = node->nodeKey();
    if (!key) return RpcResponse(c_internalError);

    auto tx = std::make_shared<dev::core::Transaction>();
    tx->setData(bytes<64>(data.asString()));
    // The transaction is sealed with the node key before it is submitted, and the answer is its
    // hash as text.
    tx->seal(key);
    // The intake refuses only while the node shuts down.
    if (!node->submitTransaction(tx)) return RpcResponse(c_internalError);
    return RpcResponse(Json::Value(tx->getHash().toString(true)));
}

RpcResponse QorV1::getBlocksByHeight(const Json::Value& params) {
    auto height = numberListParam(params);
    if (!height) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(blockList(node->getBlock(*height)));
}

RpcResponse QorV1::getBlocksByIndex(const Json::Value& params) {
    auto index = numberListParam(params);
    if (!index) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(blockList(node->getBlockByIndex(*index)));
}

RpcResponse QorV1::getBlockByHash(const Json::Value& params) {
    auto hash = hashListParam(params);
    if (!hash) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    auto block = node->getBlock(*hash);
    // A hash that matches no block gives null JSON.
    return RpcResponse(block ? block->toJson() : Json::Value());
}

RpcResponse QorV1::getBlockTransactionCountByHash(const Json::Value& params) {
    auto hash = hashListParam(params);
    if (!hash) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(countOf(node->getBlock(*hash), &Block::getTransactions));
}

RpcResponse QorV1::getBlockVoteCountByHash(const Json::Value& params) {
    auto hash = hashListParam(params);
    if (!hash) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(countOf(node->getBlock(*hash), &Block::getVotes));
}

RpcResponse QorV1::getBlockPunishCountByHash(const Json::Value& params) {
    auto hash = hashListParam(params);
    if (!hash) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(countOf(node->getBlock(*hash), &Block::getPunishes));
}

RpcResponse QorV1::getTransactionByBlockHashAndIndex(const Json::Value& params) {
    bytes<32> hash;
    uint64_t index = 0;
    if (!hashAndIndexParam(params, hash, index)) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    // The three by-index methods share the same parameter checks; only the getter handed to itemAt
    // differs.
    return RpcResponse(itemAt(node->getBlock(hash), &Block::getTransactions, index));
}

RpcResponse QorV1::getVoteByBlockHashAndIndex(const Json::Value& params) {
    bytes<32> hash;
    uint64_t index = 0;
    if (!hashAndIndexParam(params, hash, index)) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(itemAt(node->getBlock(hash), &Block::getVotes, index));
}

RpcResponse QorV1::getPunishByBlockHashAndIndex(const Json::Value& params) {
    bytes<32> hash;
    uint64_t index = 0;
    if (!hashAndIndexParam(params, hash, index)) return RpcResponse(c_invalidParams);
    auto node = lockClient();
    if (!node) return RpcResponse(c_internalError);
    return RpcResponse(itemAt(node->getBlock(hash), &Block::getPunishes, index));
}

}  // namespace dev::rpc
