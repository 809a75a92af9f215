/*
 * Defines the shared `rando` instance and its draws. The constructor seeds one MT19937 engine once
 * from the system random device. Each draw builds its distribution outside the lock and holds the
 * mutex only while pulling values from the engine.
 */
#include "utils/Rando.h"

#include "utils/utils.h"

namespace dev::utils {

Rando rando;

Rando::Rando() {
    std::random_device device("/dev/urandom");
    engine_.seed(static_cast<std::mt19937::result_type>(device()));
}

unsigned long Rando::getRandomUlong(unsigned long low, unsigned long high) {
    std::uniform_int_distribution<unsigned long> dist(low, high);
    std::lock_guard<std::mutex> lock(mutex_);
    return dist(engine_);
}

std::string Rando::generateRandom256BitHexString() {
    std::uniform_int_distribution<unsigned> dist(0, 15);
    std::string out(64, '0');
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : out) c = toHexDigit(dist(engine_));
    return out;
}

}  // namespace dev::utils
