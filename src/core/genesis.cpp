/*
 * Turns genesis.json text into a checked Meta and builds the genesis block from it. read loads the
 * file and hands its text to parse, which checks the members in turn and returns the first error
 * text. parse writes *out only when every check passes. The path constructor logs any error at
 * FATAL. toGenesisBlock then builds a fresh header from meta and hashes it with the borrowed key.
 */
#include "core/genesis.h"

#include <sstream>
#include <stdexcept>

#include <glog/logging.h>
#include <json/json.h>

#include "utils/utils.h"

namespace dev::core {

using dev::utils::quotedPath;
using dev::utils::removeHexPrefix;

Genesis::Genesis(const boost::filesystem::path& path, KeyFace* key) : key(key) {
    std::string error = read(path, &meta);
    // An empty error text means success; any other text ends the process here.
    if (!error.empty()) LOG(FATAL) << error;
}

Genesis::Genesis(Meta m, KeyFace* key) : meta(std::move(m)), key(key) {}

std::string Genesis::read(const boost::filesystem::path& path, Meta* out) {
    return parse(dev::utils::readFile(path), path, out);
}

std::string Genesis::parse(const std::string& text, const boost::filesystem::path& path, Meta* out) {
    // Any empty text is reported as a missing file, whatever made it empty.
    if (text.empty()) return "Genesis file " + quotedPath(path) + " does not exist";

    Json::Value root;
    {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text);
        bool ok = Json::parseFromStream(builder, in, &root, &errors);
        // Error text from the reader counts as failure even if parseFromStream returned true.
        if (!ok || !errors.empty()) return "parse genesis file failed!";
    }

    const std::string where = "Invalid genesis file " + quotedPath(path) + ": ";
    if (!root.isObject()) return where + "the document is not a JSON object";

    // Members are gathered in a local Meta, so every early return leaves *out untouched.
    Meta m;
    const Json::Value& config = root["config"];
    if (!config.isObject()) return where + "member \"config\" is missing or not an object";
    if (!config["chainId"].isInt()) return where + "member \"config.chainId\" is missing or not a 32-bit integer";
    if (!config["blockTime"].isInt())
        return where + "member \"config.blockTime\" is missing or not a 32-bit integer";
    m.chainId = config["chainId"].asInt();
    m.blockTime = config["blockTime"].asInt();
    // The isInt checks above already confine chainId and blockTime to 32 bits; this check adds
    // that a slot must last at least one second.
    if (m.blockTime <= 0) return where + "member \"config.blockTime\" must be a positive number of seconds";

    for (const char* name : {"timestamp", "extraData", "parentHash"}) {
        if (!root[name].isString()) return where + "member \"" + name + "\" is missing or not a string";
    }
    try {
        m.timestamp = dev::utils::secondTimestampHexStrToUint64(root["timestamp"].asString());
    } catch (const std::exception&) {
        return where + "member \"timestamp\" is not a hex number of at most 64 bits";
    }
    m.extraData = removeHexPrefix(root["extraData"].asString());
    m.parentHash = bytes<32>(root["parentHash"].asString());

    const Json::Value& votes = root["allocVotes"];
    if (!votes.isObject() || votes.empty())
        return where + "member \"allocVotes\" is missing, not an object or empty";
    for (const std::string& name : votes.getMemberNames()) {
        const std::string member = "allocVotes member \"" + name + "\"";
        Json::Value v = votes[name];
        if (!v.isObject()) return where + member + " is not an object";
        // v is a copy, so root is unchanged; the member name supplies the public key that
        // Vote::fromJson reads.
        v["publicKey"] = removeHexPrefix(name);
        std::string error;
        auto vote = Vote::fromJson(v, &error);
        if (!vote) return where + member + ": " + error;
        m.allocVotes.push_back(vote);
    }

    // bootNodes may be absent, which leaves the list empty; when present, it must be an array of
    // strings.
    if (root.isMember("bootNodes")) {
        const Json::Value& nodes = root["bootNodes"];
        if (!nodes.isArray()) return where + "member \"bootNodes\" is not an array";
        for (const auto& n : nodes) {
            if (!n.isString()) return where + "member \"bootNodes\" holds an element that is not a string";
            m.bootNodes.push_back(n.asString());
        }
    }

    *out = std::move(m);
    return "";
}

std::shared_ptr<Block> Genesis::toGenesisBlock() const {
    Blockheader header(1, 1, bytes<64>());
    header.setSignature(bytes<64>());
    header.setTimestamp(meta.timestamp);
    header.setParentHash(meta.parentHash);
    header.setExtraData(meta.extraData);
    auto block = std::make_shared<Block>(header);
    // The hash is taken before setVotes, so the alloc votes never change the genesis hash.
    block->getHeader()->setHash(block->calculateHash(key));
    block->setVotes(meta.allocVotes);
    return block;
}

}  // namespace dev::core
