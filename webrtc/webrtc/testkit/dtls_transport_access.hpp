// For tests and benchmarks of the media path: gives a DTLS transport SRTP sessions keyed
// directly, as a finished handshake would.
#pragma once

#include <memory>
#include <utility>

#include "srtp/src/session/session.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"

namespace webrtc::detail {

struct DtlsTransportTestAccess {
  static void install(RTCDtlsTransport& t, std::shared_ptr<srtp::Session> srtp, std::shared_ptr<srtp::Session> srtcp) {
    t.srtp_session_ = std::move(srtp);
    t.srtcp_session_ = std::move(srtcp);
    t.srtp_ready_ = true;
    t.srtp_ready_waiters_.wake_all();
  }
};

}  // namespace webrtc::detail
