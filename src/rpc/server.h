// RpcServer: the JSON-RPC 2.0 server over HTTP/1.1.
//
// Listens on addr:port and serves POST "/" with JSON bodies. Every reply
// carries "Content-Type: application/json"; a method other than POST gets 405
// and a request Content-Type other than exactly "application/json" gets 415
// (both with a plain-text body), any other path 404, and every JSON-RPC
// outcome, error answers included, status 200. Connections are kept alive
// when the client asks for it.
//
// Protection of the single worker: a request must arrive whole (header and
// body) within `readTimeout` of its first byte, a kept-alive connection that
// sends nothing for `idleTimeout` is closed, a body larger than `bodyLimit` is
// answered 413 as soon as that is known (it is never buffered whole) and the
// connection closed, and at most `maxConnections` connections are served at
// once (further ones are closed on accept).
//
// Threading: start_hv() opens the listening socket on the caller's thread and
// then starts one worker thread that runs all socket I/O and every request
// handler, one request at a time in arrival order; the API objects are only
// used on that thread. stop() (also run by the destructor) ends the worker
// and joins it. It waits for a request that is being handled, so the node core
// must make ClientFace::submitTransaction return (close its intake channel)
// before or while it stops the server. Should the server be destroyed on its
// own worker thread (the last reference to the node core dropped inside a
// call), the worker is told to stop and left to finish that request on its
// own; its state is shared with it and freed when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/ClientFace.h"
#include "rpc/api.h"

namespace dev::rpc {

struct RpcServerOptions {
    std::chrono::milliseconds readTimeout{5000};  // header + body of one request
    std::chrono::milliseconds idleTimeout{60000};  // between requests on one connection
    uint64_t bodyLimit = 1024 * 1024;              // larger bodies get 413
    size_t maxConnections = 1024;
};

class RpcServer {
public:
    // The node core's server: the API set of `version` over `client`.
    RpcServer(const std::weak_ptr<ClientFace>& client, std::string addr, uint16_t port, ApiVersion version);
    // A server over any API set (tests use fakes and short timeouts).
    RpcServer(std::unique_ptr<RpcApi> api, std::string addr, uint16_t port, RpcServerOptions options = {});
    ~RpcServer();

    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Binds and listens on addr:port, starts the worker and logs
    // "RPC server listening on http://addr:port". When the address cannot be
    // used (unknown, not local, port in use) it logs an ERROR with the reason,
    // starts nothing and returns false. Call once.
    bool start_hv();

    // Closes the listener and every connection and joins the worker.
    // Idempotent; safe to call when start_hv() was never called or failed.
    void stop();

    // The port actually listened on (differs from `port` only when that is 0);
    // 0 while not listening.
    uint16_t boundPort() const;

    // The state shared with the worker thread; defined in server.cpp.
    struct Impl;

private:

    const std::string addr;
    const uint16_t port;

    mutable std::mutex mutex_;
    std::shared_ptr<Impl> impl_;  // guarded by mutex_; shared with the worker thread
    std::thread worker_;          // guarded by mutex_
    bool started_ = false;        // guarded by mutex_
    uint16_t boundPort_ = 0;      // guarded by mutex_
};

}  // namespace dev::rpc
