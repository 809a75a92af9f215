// Message decoding of every kind from arbitrary bytes: no crash, no exception,
// and every decoded message encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Block.h"
#include "p2p/message.h"

using namespace dev::p2p;

namespace {

// Each message kind is built from the same bytes; decoding must leave its type inside the range of
// packet kinds, and serializing must give a non-null buffer with a non-negative length, or the
// fuzzer aborts.
template <typename M>
void decodeAndEncode(const unsigned char* data, int len) {
    M m(data, len);
    if (m.type < UnknownPacket || m.type > GetBlockPacket) std::abort();
    PacketBytes p = m.serialized();
    if (p.second < 0 || !p.first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every one of the fifteen message kinds below reads this same input, so one input exercises
    // all of their decoders and encoders in turn.
    const int len = static_cast<int>(size);
    decodeAndEncode<Message>(data, len);
    decodeAndEncode<TCPMessage>(data, len);
    decodeAndEncode<PingMsg>(data, len);
    decodeAndEncode<PongMsg>(data, len);
    decodeAndEncode<FindnodeMsg>(data, len);
    decodeAndEncode<NeighborsMsg>(data, len);
    decodeAndEncode<NewTransactionMsg>(data, len);
    decodeAndEncode<NewVoteMsg>(data, len);
    decodeAndEncode<NewBlockMsg>(data, len);
    decodeAndEncode<NewPunishMsg>(data, len);
    decodeAndEncode<RequestSyncMsg>(data, len);
    decodeAndEncode<ResponseSyncMsg>(data, len);
    decodeAndEncode<SyncBlockMsg>(data, len);
    decodeAndEncode<BlockInvMsg>(data, len);
    decodeAndEncode<GetBlockMsg>(data, len);
    return 0;
}
