// Fuzz target: an offer as the tool receives it: the session description's JSON read directly
// (and, once read, written and read again), and the same bytes through the base64 decoding of
// the console and signalling paths.
#include <string_view>

#include "bin/ferrylink/console.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = webrtc::RTCSessionDescription::from_json(text)) {
    const std::string again = d->to_json();
    (void)webrtc::RTCSessionDescription::from_json(again);
  }
  (void)ferrylink::decode_offer(text);
  return 0;
}
