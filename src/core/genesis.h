// Genesis: reads and checks genesis.json once at start-up and builds the
// genesis block on request.
//
// genesis.json members: config.chainId and config.blockTime (integers),
// timestamp (hex seconds, "0x" optional, either case), extraData (hex text,
// stored without prefix in lower case), parentHash (hex, left-padded to 32
// bytes), allocVotes (object: public key -> vote object as printed by
// --genVote; members come in sorted name order), bootNodes (array of enode
// texts, may be absent).
//
// A file that cannot run a network is refused: missing or ill-typed
// timestamp, extraData, parentHash, config.chainId or config.blockTime; a
// blockTime of 0 or less; a missing or empty allocVotes; vote members that are
// not strings or a vote timestamp without a hex digit; bootNodes that is not
// an array of strings. Genesis::read reports that as an error text; the
// Genesis(path, key) constructor logs it at FATAL, which ends the process.
//
// Ownership and threading: used on the main thread during start-up only. The
// key is borrowed (used for hashing) and must outlive the object. The genesis
// block shares the allocVotes objects with meta.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/Block.h"
#include "core/Vote.h"
#include "crypto/Key.h"
#include "utils/bytes.h"

namespace dev::core {

class Genesis {
public:
    struct Meta {
        int32_t chainId = 0;
        int32_t blockTime = 0;  // seconds per slot
        uint64_t timestamp = 0;  // start of slot 1, seconds since the epoch
        std::string extraData;   // lower-case hex, no prefix
        bytes<32> parentHash;
        std::vector<std::shared_ptr<Vote>> allocVotes;  // sorted by member name
        std::vector<std::string> bootNodes;              // in file order
    };

    // Reads path; on any error logs the error text at FATAL (the process
    // ends): "Genesis file <quoted path> does not exist" for a missing,
    // unreadable or empty file, "parse genesis file failed!" for text that is
    // not JSON, otherwise a line naming the offending member and the file.
    Genesis(const boost::filesystem::path& path, KeyFace* key);
    // Settings built by other means (tests, tools).
    Genesis(Meta meta, KeyFace* key);

    // Reads and checks path into *out. Returns "" on success, otherwise the
    // error text (as logged by the constructor). Never throws.
    static std::string read(const boost::filesystem::path& path, Meta* out);
    // As read, from the file's text; path only names the file in messages.
    static std::string parse(const std::string& text, const boost::filesystem::path& path, Meta* out);

    // A new genesis block: height 1, index 1, zero proposer key and
    // signature, meta's timestamp, extraData and parentHash; its hash covers
    // the header and empty lists, and the alloc votes are attached afterwards
    // (so the hash does not depend on them).
    std::shared_ptr<Block> toGenesisBlock() const;

    Meta meta;

private:
    KeyFace* key;  // not owned
};

}  // namespace dev::core
