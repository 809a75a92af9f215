// QorV1: the qor_* JSON-RPC methods (version, sync state, transaction
// submission, block and item reads).
//
// Threading: called on the RPC server's worker thread only; see api.h.
#pragma once

#include <string>

#include <json/json.h>

#include "rpc/api.h"

namespace dev::rpc {

class QorV1 : public QorFace {
public:
    using QorFace::QorFace;

    RpcResponse call(const std::string& name, const Json::Value& params) override;
    RpcResponse version(const Json::Value& params) override;
    RpcResponse syncing(const Json::Value& params) override;
    RpcResponse sendTransaction(const Json::Value& params) override;
    RpcResponse getBlocksByHeight(const Json::Value& params) override;
    RpcResponse getBlocksByIndex(const Json::Value& params) override;
    RpcResponse getBlockByHash(const Json::Value& params) override;
    RpcResponse getBlockTransactionCountByHash(const Json::Value& params) override;
    RpcResponse getBlockVoteCountByHash(const Json::Value& params) override;
    RpcResponse getBlockPunishCountByHash(const Json::Value& params) override;
    RpcResponse getTransactionByBlockHashAndIndex(const Json::Value& params) override;
    RpcResponse getVoteByBlockHashAndIndex(const Json::Value& params) override;
    RpcResponse getPunishByBlockHashAndIndex(const Json::Value& params) override;
};

// The version text as a JSON object: each "name: value" line gives a member
// (name without trailing blanks, value without leading white space); lines
// without ":" or with nothing after it are skipped.
Json::Value versionToJson(const std::string& text);

}  // namespace dev::rpc
