#include <iostream>
#include <memory>

#include <json/json.h>

#include "core/Vote.h"
#include "crypto/Key.h"
#include "p2p/node.h"
#include "quillmere/main.h"
#include "utils/FileSystem.h"
#include "utils/Rando.h"
#include "utils/utils.h"

// Prints one allocVotes entry of genesis.json (the node's public key mapped to
// a fresh signed vote) and the node's enode line. The enode always names the
// loopback address and the default ports: the operator replaces the address
// with the node's reachable one before publishing it as a boot node.
int GenVote() {
    using namespace dev;
    std::unique_ptr<crypto::KeyFace> key(crypto::newKey());
    crypto::Keystore keystore(key.get(), core::getKeystoreDir("quillmere"));
    if (!keystore.ok()) return 1;

    core::Vote vote(key.get(), utils::rando.generateRandom256BitHexString());

    Json::Value entry(Json::objectValue);
    entry["number"] = "0x" + vote.getNumber();
    entry["proof"] = "0x" + vote.getProof();
    entry["timestamp"] = utils::uint64ToHex(vote.getTimestamp(), true);
    entry["hash"] = vote.getHash().toString(true);
    entry["signature"] = vote.getSignature().toString(true);
    Json::Value root(Json::objectValue);
    root[vote.getPublicKey().toString(true)] = entry;

    Json::StyledWriter writer;
    std::cout << writer.write(root) << std::endl;

    auto nodeId = p2p::Node::calculateNodeID(key.get());
    std::cout << p2p::NodeInfo::calculateEnodeID(nodeId, p2p::c_localhostIp, p2p::c_defaultListenPort,
                                                 p2p::c_defaultListenPort)
              << std::endl;
    return 0;
}
