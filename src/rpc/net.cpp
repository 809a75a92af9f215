/*
 * Answers net_listening, the only net method, with the TCP and UDP ports, and adds the HTTP
 * address and port only when HTTP RPC is enabled.
 */
#include "rpc/net.h"

namespace dev::rpc {

RpcResponse NetV1::call(const std::string& name, const Json::Value& params) {
    if (name == "listening") return listening(params);
    return RpcResponse(c_methodNotFound);
}

RpcResponse NetV1::listening(const Json::Value&) {
    auto node = lockClient();
    // A node core that is gone gives c_internalError.
    if (!node) return RpcResponse(c_internalError);
    Json::Value result(Json::objectValue);
    result["TCP"] = node->hostTcpPort();
    result["UDP"] = node->hostUdpPort();
    if (node->rpcHttpEnabled()) {
        result["HTTP Addr"] = node->rpcHttpAddr();
        result["HTTP Port"] = node->rpcHttpPort();
    }
    return RpcResponse(result);
}

}  // namespace dev::rpc
