// The API objects behind the JSON-RPC server: BaseApi (the weak link to the
// node core), the method sets QorFace and NetFace, and RpcApi, which routes a
// request to one of them by the namespace part of its method name.
//
// Threading: all calls run on the server's single HTTP worker thread, one
// request at a time; the objects keep no mutable state of their own. Each
// call locks the weak pointer for its duration, so the node core may go away
// between calls (its methods then answer c_internalError) but never during one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <json/json.h>

#include "rpc/ClientFace.h"
#include "rpc/rpc_message.h"

namespace dev::rpc {

enum ApiVersion : int {
    V1 = 0,
};

class BaseApi {
public:
    explicit BaseApi(std::weak_ptr<ClientFace> client_) : client(std::move(client_)) {}
    virtual ~BaseApi() = default;

protected:
    // A strong reference for the duration of one call; null once the node
    // core is gone.
    std::shared_ptr<ClientFace> lockClient() const { return client.lock(); }

    std::weak_ptr<ClientFace> client;
};

// The qor_* methods. `call` maps a method name (without "qor_") to one of the
// operations and answers c_methodNotFound for any other name.
class QorFace : public BaseApi {
public:
    using BaseApi::BaseApi;

    virtual RpcResponse call(const std::string& name, const Json::Value& params) = 0;
    virtual RpcResponse version(const Json::Value& params) = 0;
    virtual RpcResponse syncing(const Json::Value& params) = 0;
    virtual RpcResponse sendTransaction(const Json::Value& params) = 0;
    virtual RpcResponse getBlocksByHeight(const Json::Value& params) = 0;
    virtual RpcResponse getBlocksByIndex(const Json::Value& params) = 0;
    virtual RpcResponse getBlockByHash(const Json::Value& params) = 0;
    virtual RpcResponse getBlockTransactionCountByHash(const Json::Value& params) = 0;
    virtual RpcResponse getBlockVoteCountByHash(const Json::Value& params) = 0;
    virtual RpcResponse getBlockPunishCountByHash(const Json::Value& params) = 0;
    virtual RpcResponse getTransactionByBlockHashAndIndex(const Json::Value& params) = 0;
    virtual RpcResponse getVoteByBlockHashAndIndex(const Json::Value& params) = 0;
    virtual RpcResponse getPunishByBlockHashAndIndex(const Json::Value& params) = 0;
};

// The net_* methods.
class NetFace : public BaseApi {
public:
    using BaseApi::BaseApi;

    virtual RpcResponse call(const std::string& name, const Json::Value& params) = 0;
    virtual RpcResponse listening(const Json::Value& params) = 0;
};

// Owns one QorFace and one NetFace and dispatches requests to them.
class RpcApi {
public:
    RpcApi(std::unique_ptr<QorFace> qor_, std::unique_ptr<NetFace> net_)
        : qor(std::move(qor_)), net(std::move(net_)) {}

    // The API set of `version` over the given node core (QorV1 and NetV1 for
    // version 1).
    static std::unique_ptr<RpcApi> create(const std::weak_ptr<ClientFace>& client, ApiVersion version);

    // Splits the method at its first "_": "qor" goes to qor->call, "net" to
    // net->call (compared exactly); no "_" or another namespace gives
    // c_methodNotFound. The response id is left for the caller to set.
    RpcResponse handleCall(const RpcRequest& request);

    // The whole handling of one HTTP body: parse it, answer an unusable
    // request with its stored error or dispatch it with handleCall, set the
    // answer's id from the request and return toJsonString(). A method that
    // throws (a failing database read) is answered c_internalError.
    std::string handleBody(const char* body, size_t len);

private:
    std::unique_ptr<QorFace> qor;
    std::unique_ptr<NetFace> net;
};

}  // namespace dev::rpc
