// JSON-RPC 2.0 messages: the request parsed from an HTTP body, the response
// written back, the error object and the five fixed errors.
//
// Plain value types; each object belongs to the thread that made it. The five
// constant errors are immutable and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

namespace dev::rpc {

// An error object. Codes are JSON strings on the wire ("-32600"), not numbers.
struct RpcResponseError {
    std::string code;
    std::string message;

    // True for a real error; an empty code means "no error".
    bool isSet() const { return !code.empty(); }
    // {"code": code, "message": message}
    Json::Value toJson() const;
};

extern const RpcResponseError c_parseError;      // "-32700" body is not JSON
extern const RpcResponseError c_invalidRequest;  // "-32600" JSON of the wrong shape
extern const RpcResponseError c_methodNotFound;  // "-32601" unknown namespace or method
extern const RpcResponseError c_invalidParams;   // "-32602" params of the wrong shape
extern const RpcResponseError c_internalError;   // "-32603" node core gone

// A parsed request. An unusable body does not throw: it yields a request whose
// `jsonrpc` holds the error code (always starting with "-") and whose `method`
// holds the error message, so the server can answer with that error.
struct RpcRequest {
    std::string jsonrpc;
    std::string method;
    Json::Value params;  // null unless the request is usable
    int32_t id = 0;      // the request's integer id; 0 when absent or not an int32

    // Parses a NUL-terminated body.
    explicit RpcRequest(const char* body);
    // Parses exactly `len` bytes (a body may hold NUL bytes).
    RpcRequest(const char* body, size_t len);

    // True when parsing found a usable request.
    bool usable() const { return jsonrpc.empty() || jsonrpc[0] != '-'; }

private:
    void parse(const char* begin, const char* end);
};

// A response: either a result (possibly null) or an error.
struct RpcResponse {
    std::string jsonrpc = "2.0";
    Json::Value result;
    RpcResponseError error;
    int32_t id = 0;  // set by the server from the request

    explicit RpcResponse(Json::Value result);
    explicit RpcResponse(RpcResponseError error);

    // {"jsonrpc":"2.0","id":id} plus "error" when the error is set, else
    // "result" (also when it is null).
    Json::Value toJson() const;
    // The compact one-line form of toJson() (members in key order) followed by
    // one line feed.
    std::string toJsonString() const;
};

// The compact one-line text of a JSON value, without a line end.
std::string compactJson(const Json::Value& value);

}  // namespace dev::rpc
