/*
 * Builds the API set for a version and routes one JSON-RPC body through it. handleBody parses the
 * body, and handleCall splits the method name and calls the qor or net set. Every answer leaves
 * carrying the request's id.
 */
#include "rpc/api.h"

#include <exception>

#include <glog/logging.h>

#include "rpc/net.h"
#include "rpc/qor.h"

namespace dev::rpc {

std::unique_ptr<RpcApi> RpcApi::create(const std::weak_ptr<ClientFace>& client, ApiVersion version) {
    // Only V1 is handled; any other version value gives null.
    switch (version) {
        case V1:
            return std::make_unique<RpcApi>(std::make_unique<QorV1>(client), std::make_unique<NetV1>(client));
    }
    return nullptr;
}

RpcResponse RpcApi::handleCall(const RpcRequest& request) {
    const std::string& method = request.method;
    const size_t sep = method.find('_');
    if (sep == std::string::npos) return RpcResponse(c_methodNotFound);
    const std::string ns = method.substr(0, sep);
    // "qor_getBlockByHash" gives ns "qor" and name "getBlockByHash"; "net_" leaves an empty name,
    // which the set answers with c_methodNotFound.
    const std::string name = method.substr(sep + 1);
    if (ns == "qor" && qor) return qor->call(name, request.params);
    if (ns == "net" && net) return net->call(name, request.params);
    return RpcResponse(c_methodNotFound);
}

std::string RpcApi::handleBody(const char* body, size_t len) {
    RpcRequest request(body, len);
    RpcResponse response(c_internalError);
    if (!request.usable()) {
        response = RpcResponse(RpcResponseError{request.jsonrpc, request.method});
    } else {
        try {
            response = handleCall(request);
        } catch (const std::exception& e) {
            LOG(ERROR) << "RPC method " << request.method << " failed: " << e.what();
            response = RpcResponse(c_internalError);
        }
    }
    response.id = request.id;
    return response.toJsonString();
}

}  // namespace dev::rpc
