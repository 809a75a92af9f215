// NetV1: the net_* JSON-RPC methods (the node's listening ports).
//
// Threading: called on the RPC server's worker thread only; see api.h.
#pragma once

#include <string>

#include <json/json.h>

#include "rpc/api.h"

namespace dev::rpc {

class NetV1 : public NetFace {
public:
    using NetFace::NetFace;

    RpcResponse call(const std::string& name, const Json::Value& params) override;
    RpcResponse listening(const Json::Value& params) override;
};

}  // namespace dev::rpc
