/*
 * Turns HTTP bodies into RpcRequest values and RpcResponse values into compact JSON text, and
 * defines the five fixed errors. Parsing never throws: an unreadable body or JSON of the wrong
 * shape yields a request whose jsonrpc holds the error code and whose method holds the message.
 * The server checks usable() and can answer with that error. A response serializes to either its
 * error or its result, never both.
 */
#include "rpc/rpc_message.h"

#include <cstring>
#include <exception>
#include <memory>

namespace dev::rpc {

const RpcResponseError c_parseError{"-32700", "Parse error"};
const RpcResponseError c_invalidRequest{"-32600", "Invalid request"};
const RpcResponseError c_methodNotFound{"-32601", "Method not found"};
const RpcResponseError c_invalidParams{"-32602", "Invalid params"};
const RpcResponseError c_internalError{"-32603", "Internal error"};

Json::Value RpcResponseError::toJson() const {
    Json::Value v(Json::objectValue);
    v["code"] = code;
    v["message"] = message;
    return v;
}

RpcRequest::RpcRequest(const char* body) {
    // A null body is parsed as empty text, which fails and yields the parse error.
    if (body == nullptr) body = "";
    parse(body, body + std::strlen(body));
}

RpcRequest::RpcRequest(const char* body, size_t len) {
    if (body == nullptr) {
        body = "";
        len = 0;
    }
    parse(body, body + len);
}

// Takes an explicit end pointer, so NUL bytes inside the body do not cut it short.
void RpcRequest::parse(const char* begin, const char* end) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    bool ok = false;
    try {
        ok = reader->parse(begin, end, &root, nullptr);
    } catch (const std::exception&) {
        // The reader throws instead of failing on nesting deeper than its
        // stack limit; that is still just a body we cannot parse.
        ok = false;
    }
    // Error codes start with "-", so usable() is false for this request.
    if (!ok) {
        jsonrpc = c_parseError.code;
        method = c_parseError.message;
        params = Json::Value();
        id = 0;
        return;
    }
    // Only objects have members to look at (member access on an array or a
    // scalar would throw).
    const Json::Value& r = root;
    // All four members must be present with these types; params may be any JSON value, null
    // included. For example, an id of "7" (a string) fails the check.
    if (r.isObject() && r["jsonrpc"].isString() && r["method"].isString() && r.isMember("params") &&
        r["id"].isInt()) {
        jsonrpc = r["jsonrpc"].asString();
        method = r["method"].asString();
        params = r["params"];
        id = r["id"].asInt();
        return;
    }
    jsonrpc = c_invalidRequest.code;
    method = c_invalidRequest.message;
    params = Json::Value();
    // Keeps an integer id when there is one, so the error reply can still be matched to its
    // request.
    id = (r.isObject() && r["id"].isInt()) ? r["id"].asInt() : 0;
}

RpcResponse::RpcResponse(Json::Value result_) : result(std::move(result_)) {}

RpcResponse::RpcResponse(RpcResponseError error_) : error(std::move(error_)) {}

Json::Value RpcResponse::toJson() const {
    Json::Value v(Json::objectValue);
    v["jsonrpc"] = jsonrpc;
    v["id"] = id;
    // An error wins over any result; a null result is still written when no error is set.
    if (error.isSet())
        v["error"] = error.toJson();
    else
        v["result"] = result;
    return v;
}

std::string compactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string RpcResponse::toJsonString() const { return compactJson(toJson()) + "\n"; }

}  // namespace dev::rpc
