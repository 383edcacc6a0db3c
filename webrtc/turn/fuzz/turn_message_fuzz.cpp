// Fuzz target: what a TURN server sends: ChannelData, or a STUN message whose TURN attributes
// are read.
#include "stun/src/stun.hpp"
#include "turn/src/proto/attributes.hpp"
#include "turn/src/proto/channel_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (turn::ChannelData::matches(in)) {
    (void)turn::ChannelData::decode(in);
    return 0;
  }
  stun::Message m;
  if (!m.decode_from(in)) return 0;
  (void)turn::Lifetime::get_from(m);
  (void)turn::Data::get_from(m);
  (void)turn::XorPeerAddress::get_from(m);
  (void)turn::XorRelayedAddress::get_from(m);
  (void)stun::ErrorCodeAttribute::get_from(m);
  return 0;
}
