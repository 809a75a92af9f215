// The intake rules of the node core, the punishment builder and the unsynced
// watch: the parts of the node core that need no Host, kept apart so they can
// be exercised on their own.
#include <glog/logging.h>

#include "core/client.h"
#include "utils/utils.h"

namespace dev::core {

std::shared_ptr<Punish> makePunish(const std::vector<std::shared_ptr<Block>>& blocksAtHeight,
                                   crypto::KeyFace* key) {
    if (blocksAtHeight.size() < 2 || !blocksAtHeight[0] || !blocksAtHeight[1]) return nullptr;
    const auto& a = blocksAtHeight[0];
    const auto& b = blocksAtHeight[1];
    auto punish = std::make_shared<Punish>(a->getHash(), a->getSignature(), b->getHash(), b->getSignature());
    punish->setHeight(a->getHeight()).setSuspectPublicKey(a->getProposerPubKey());
    punish->seal(key);
    return punish;
}

PackageIntake::PackageIntake(Deps deps) : d_(std::move(deps)) {}

uint64_t PackageIntake::nowSeconds() const {
    return d_.nowSeconds ? d_.nowSeconds() : utils::nowSecondTimestamp();
}

std::chrono::steady_clock::time_point PackageIntake::steadyNow() const {
    return d_.steadyNow ? d_.steadyNow() : std::chrono::steady_clock::now();
}

void PackageIntake::onNewBlock(const SessionRef&, const std::shared_ptr<Block>& block) {
    if (!block) return;
    if (d_.storeBlock(block)) {
        if (d_.syncStatus->load() != Synced) return;
        // Unsigned on purpose: a timestamp in the future wraps to a huge age.
        const uint64_t age = nowSeconds() - block->getTimestamp();
        if (age <= c_announceAge) d_.net->announceBlock(block->getHeader());
        return;
    }
    if (!d_.findBlock(block->getHash())) refused_.fetch_add(1);
    d_.punishCheck(block->getHeight());
}

void PackageIntake::onBlockInv(const SessionRef& session, const std::shared_ptr<Blockheader>& header) {
    if (!header || d_.findBlock(header->getHash())) return;
    const std::string key = header->getHash().toString(false);
    const auto now = steadyNow();
    auto it = requested_.find(key);
    if (it != requested_.end() && now - it->second <= c_requestInterval) return;
    d_.net->requestBlock(session, header);
    requested_[key] = now;
    if (requested_.size() > c_requestMemoryLimit) requested_.clear();
}

void PackageIntake::onGetBlock(const SessionRef& session, const std::shared_ptr<Blockheader>& header) {
    if (!header) return;
    if (auto block = d_.findBlock(header->getHash())) d_.net->sendBlock(session, block);
}

void PackageIntake::onTransaction(const SessionRef& session, const std::shared_ptr<Transaction>& tx) {
    if (!d_.transactions->addItem(tx)) return;
    // A transaction submitted here is passed on whatever its age: the client
    // was told it was accepted, and a node that is not a proposer would
    // otherwise keep it to itself for ever. Peers' transactions are not
    // passed on; every node hears them from the submitting node.
    if (isLocal(session) && !d_.net->broadcastTransaction(tx))
        LOG(ERROR) << "Transaction " << tx->getHash().toString(true)
                   << " could not be broadcast; it stays in this node's pool";
}

void PackageIntake::onVote(const SessionRef&, const std::shared_ptr<Vote>& vote) { d_.votes->addItem(vote); }

void PackageIntake::onPunish(const SessionRef&, const std::shared_ptr<Punish>& punish) {
    d_.punishes->addItem(punish);
}

bool UnsyncedWatch::observe(uint32_t status, uint64_t evidence, uint64_t slot, uint64_t minSlots,
                            std::chrono::steady_clock::time_point now) {
    if (status != Unsynced) {
        watching_ = false;
        return false;
    }
    if (!watching_ || evidence != evidence_) {
        watching_ = true;
        since_ = now;
        sinceSlot_ = slot;
        evidence_ = evidence;
        return false;
    }
    if (now - since_ < minWait_ || slot < sinceSlot_ + minSlots) return false;
    watching_ = false;
    return true;
}

}  // namespace dev::core
