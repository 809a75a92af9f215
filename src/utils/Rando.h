// Rando: the process-wide random source (`rando`), an MT19937 engine seeded
// once from /dev/urandom. Not for key material (keys come from OpenSSL).
//
// Threading: every member may be called from any thread; one mutex guards the
// engine.
#pragma once

#include <mutex>
#include <random>
#include <string>

namespace dev::utils {

class Rando {
public:
    Rando();
    // Uniform in the closed range [low, high].
    unsigned long getRandomUlong(unsigned long low, unsigned long high);
    // 64 lower-case hex digits (256 random bits), no prefix.
    std::string generateRandom256BitHexString();

private:
    std::mutex mutex_;
    std::mt19937 engine_;  // guarded by mutex_
};

extern Rando rando;

}  // namespace dev::utils
