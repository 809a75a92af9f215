// Parses arbitrary bytes as a JSON-RPC request body and writes the answer
// the server would give without a node core behind it. Nothing may crash or
// leak, and every answer is one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/api.h"
#include "rpc/rpc_message.h"

using namespace dev::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<RpcApi> api = RpcApi::create(std::weak_ptr<ClientFace>(), V1);

    const std::string out = api->handleBody(reinterpret_cast<const char*>(data), size);
    if (out.empty() || out.find('\n') != out.size() - 1) std::abort();
    // ... and it is JSON that the same parser reads back as a usable shape.
    Json::Value back;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(out.data(), out.data() + out.size(), &back, nullptr) || !back.isObject() ||
        back["jsonrpc"] != "2.0" || !back["id"].isInt())
        std::abort();

    // The NUL-terminated constructor reads the same bytes up to the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    RpcRequest again(text.c_str());
    (void)again;
    return 0;
}
