// Node mode: builds the node core and runs it until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <glog/logging.h>

#include "core/client.h"
#include "core/genesis.h"
#include "crypto/Key.h"
#include "db/DBFactory.h"
#include "db/Exceptions.h"
#include "quillmere/main.h"
#include "utils/FileSystem.h"
#include "utils/flag.h"

namespace {

const char* const c_productName = "quillmere";

// Waits for SIGINT and SIGTERM on a thread of its own. The signals are
// blocked in every thread (the mask is set before any thread exists and
// inherited), so they are only ever taken here, never by a handler running on
// some arbitrary thread. The first asks the node to stop; a second one ends
// the process at once.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        thread_ = std::thread([this] { loop(); });
    }
    ~StopSignals() {
        done_.store(true);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

    // The node to stop; a stop asked for before it exists is passed on here.
    void attach(const std::shared_ptr<dev::core::Client>& client) {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = client;
        if (requested_) client->stop();
    }
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.reset();
    }
    bool requested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }

private:
    void loop() {
        const timespec step{0, 200 * 1000 * 1000};
        while (!done_.load()) {
            int sig = sigtimedwait(&set_, nullptr, &step);
            if (sig < 0) continue;  // timeout or EINTR
            std::lock_guard<std::mutex> lock(mutex_);
            if (requested_) {
                LOG(ERROR) << "Second stop signal (" << sig << "): exiting at once";
                std::_Exit(1);
            }
            requested_ = true;
            LOG(INFO) << "Stop signal (" << sig << ") received";
            if (auto client = client_.lock()) client->stop();
        }
    }

    sigset_t set_;
    sigset_t old_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    bool requested_ = false;                   // guarded by mutex_
    std::weak_ptr<dev::core::Client> client_;  // guarded by mutex_
    std::thread thread_;                       // owned; joined by the destructor
};

}  // namespace

int Run() {
    using dev::utils::c_exitOk;
    using dev::utils::c_exitStartupFailure;

    StopSignals signals;
    // The key object lives for the whole run; every component borrows it.
    std::unique_ptr<dev::crypto::KeyFace> key(dev::crypto::newKey());
    const auto dataDir = dev::core::getDataDir(c_productName);
    const auto keystoreDir = dev::core::getKeystoreDir(c_productName);
    const auto genesisPath = dataDir / "genesis.json";

    dev::core::Genesis::Meta meta;
    const std::string genesisError = dev::core::Genesis::read(genesisPath, &meta);
    // An unusable genesis file ends the process here (FATAL, exit status 1).
    if (!genesisError.empty()) LOG(FATAL) << genesisError;

    dev::db::DatabaseKind kind;
    try {
        kind = dev::db::DBFactory::getDatabaseKindByName(dev::utils::db);
    } catch (const dev::core::InvalidDatabaseKind& e) {
        const std::string* comment = boost::get_error_info<dev::core::tag_comment>(e);
        LOG(ERROR) << (comment ? *comment : "invalid database name supplied: " + dev::utils::db);
        return c_exitStartupFailure;
    }

    std::shared_ptr<dev::core::Client> client;
    {
        dev::core::Genesis genesis(std::move(meta), key.get());
        try {
            client = std::make_shared<dev::core::Client>(dev::utils::tcpPort, dev::utils::udpPort, dev::utils::http,
                                                         dev::utils::httpAddr, dev::utils::httpPort, key.get(),
                                                         keystoreDir, dataDir, genesis, kind,
                                                         dev::utils::blockTxLimit);
        } catch (const dev::core::StartupError& e) {
            if (!e.logged) LOG(ERROR) << e.what();
            return c_exitStartupFailure;
        } catch (const std::exception& e) {
            LOG(ERROR) << "Cannot start the node: " << e.what();
            return c_exitStartupFailure;
        }
    }

    signals.attach(client);
    bool ok = true;
    if (!signals.requested()) ok = client->start_network(true);
    signals.detach();
    client->shutdown();
    client.reset();
    return ok ? c_exitOk : c_exitStartupFailure;
}
