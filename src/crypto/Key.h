// KeyFace / GKey: the node's SM2 key pair and its SM3 hash function; newKey();
// Keystore, which loads the key from or creates it in the keystore directory.
//
// Signatures are r||s (32 bytes each, big-endian, zero-padded), made with the
// distinguishing ID "1234567812345678" over the 32-byte digest taken as the
// message, so SM3(Z || digest) is what is signed.
//
// Threading: a key is set up once on the main thread during start-up and only
// read afterwards; sign, verify, verifyExternal and hash keep their working
// state in local contexts, so one key object is shared by all threads without
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "utils/bytes.h"

// OpenSSL's key record; only Key.cpp sees inside it.
struct evp_pkey_st;

namespace dev::crypto {

using dev::utils::bytes;

class KeyFace {
public:
    virtual ~KeyFace() = default;

    // A fresh random key pair; true on success.
    virtual bool randomInit() = 0;
    // 1 when k is a valid private key (non-zero, below the curve order) and
    // was taken (the public key is derived); -1 when rejected (key unchanged).
    virtual int setPrivateKey(const bytes<32>& k) = 0;
    // Stores the point; 1 when it lies on the curve, otherwise -1.
    virtual int setPublicKey(const bytes<64>& p) = 0;

    const bytes<32>& getPrivateKey() const { return privateKey; }
    const bytes<64>& getPublicKey() const { return publicKey; }

    // Key files: lower-case hex without prefix or line end. Written through a
    // temporary file and a rename, so a crash never leaves a truncated file;
    // the private key file is readable by its owner only (0600).
    bool privateKeyToFile(const boost::filesystem::path& path) const;
    bool publicKeyToFile(const boost::filesystem::path& path) const;
    // private_key.pem then (only if that worked) public_key.pem in dir.
    bool saveToFile(const boost::filesystem::path& dir) const;

    // r||s, or 64 zero bytes when signing fails.
    virtual bytes<64> sign(const bytes<32>& digest) const = 0;
    virtual bool verify(const bytes<64>& signature, const bytes<32>& digest) const = 0;
    virtual bool verifyExternal(const bytes<64>& signature, const bytes<32>& digest,
                                const bytes<64>& publicKey) const = 0;

    // SM3.
    bytes<32> hash(const std::string& data) const {
        return hash(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    virtual bytes<32> hash(const uint8_t* data, size_t len) const = 0;

    // Reads the file leniently (0x, upper case, trailing line end) and sets
    // the private key from it. False when the file is empty or unreadable or
    // does not hold a valid private key (the key is then left unchanged).
    virtual bool fileToPrivateKey(const boost::filesystem::path& path) = 0;

    // True once a valid private key is loaded or generated.
    bool hasKey() const { return !privateKey.isZero(); }

protected:
    bytes<32> privateKey;
    bytes<64> publicKey;
};

// The SM2/SM3 key on OpenSSL. sm2Key is the working copy of the private key
// that signing uses; privateKey/publicKey mirror it after every change.
// Not copyable (it owns the OpenSSL key).
class GKey : public KeyFace {
public:
    GKey() = default;
    ~GKey() override;
    GKey(const GKey&) = delete;
    GKey& operator=(const GKey&) = delete;

    bool randomInit() override;
    int setPrivateKey(const bytes<32>& k) override;
    // Only the public member changes; signing still uses the private key.
    int setPublicKey(const bytes<64>& p) override;
    bytes<64> sign(const bytes<32>& digest) const override;
    bool verify(const bytes<64>& signature, const bytes<32>& digest) const override;
    bool verifyExternal(const bytes<64>& signature, const bytes<32>& digest,
                        const bytes<64>& publicKey) const override;
    using KeyFace::hash;
    bytes<32> hash(const uint8_t* data, size_t len) const override;
    // Accepts 64 hex digits, with an optional 0x, either case and trailing
    // white space; anything else (including a shorter text) is refused.
    bool fileToPrivateKey(const boost::filesystem::path& path) override;

private:
    ::evp_pkey_st* sm2Key = nullptr;  // owned; null until a key is set
};

// A new, all-zero key object; the caller owns it.
KeyFace* newKey();

// Loads the key from keystoreDir/private_key.pem, or creates a new pair and
// writes both key files when there is none (creating the directory, owner
// only, if needed). A file that exists but holds no valid key is refused,
// never replaced. Used once at start-up on the main thread.
class Keystore {
public:
    // Calls loadKey() at once when dir is not empty.
    Keystore(KeyFace* key, boost::filesystem::path dir);
    // True when the key is usable: loaded from a valid file, or generated and
    // saved. On failure an ERROR line naming the file has been logged.
    bool loadKey() const;
    bool ok() const { return ok_; }

private:
    boost::filesystem::path keystoreDir;
    KeyFace* key;  // not owned
    bool ok_ = true;
};

}  // namespace dev::crypto
