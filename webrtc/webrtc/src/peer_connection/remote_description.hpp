// Reading an applied remote description for the peer connection: binding its media sections
// to transceivers, and its ICE credentials and candidates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ice/src/candidate/candidate.hpp"
#include "sdp/src/description/session.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {

using TransceiverList = std::vector<std::shared_ptr<RTCRtpTransceiver>>;

// The first transceiver of the snapshot with this mid, taken out of the snapshot.
std::shared_ptr<RTCRtpTransceiver> transceiver_by_mid(std::string_view mid, TransceiverList& snapshot);
// A transceiver without mid of the kind whose direction can answer `remote`, taken out of the
// snapshot: sendrecv → recvonly then sendrecv; sendonly → recvonly; recvonly → sendonly then
// sendrecv; otherwise none.
std::shared_ptr<RTCRtpTransceiver> claim_free_transceiver(RTPCodecType kind, RTCRtpTransceiverDirection remote,
                                                          TransceiverList& snapshot);

// Builds a receive-side transceiver for a section no transceiver takes and adds it to the peer
// connection.
using CreateTransceiver =
    std::function<std::shared_ptr<RTCRtpTransceiver>(RTPCodecType kind, RTCRtpTransceiverDirection local)>;

// Every audio and video section with a mid gets its transceiver. An offer: found by mid, else
// a free one claimed, else a new one (sendonly toward recvonly, recvonly otherwise); each gets
// the section's mid. An answer: the transceiver with the section's mid takes the answered
// direction (seen from this side) as its current direction. A section without a direction
// attribute has the session's, else sendrecv. "application" sections, sections without mid or
// kind are skipped; an empty mid value is refused. Each transceiver
// whose current direction an answer set is listed in `changed` with its previous direction, for
// the caller to process (pausing or resuming its receiver and sender).
using DirectionChanges = std::vector<std::pair<std::shared_ptr<RTCRtpTransceiver>, RTCRtpTransceiverDirection>>;
Result<void> match_remote_sections(const sdp::SessionDescription& remote, bool is_answer, TransceiverList& snapshot,
                                   const CreateTransceiver& create, DirectionChanges* changed = nullptr);

struct RemoteIceParameters {
  std::string ufrag;
  std::string pwd;
  std::vector<std::shared_ptr<ice::Candidate>> candidates;
};

// The ICE credentials and candidates of the transport this side uses: that of the data section
// (else the first section), or of the first section of its BUNDLE group when it is in one. A
// section's own credentials override the session's; the sections of that transport must agree,
// other sections are not looked at. Candidates come from those sections, in order (a line that
// does not parse is logged and skipped).
Result<RemoteIceParameters> read_remote_ice_parameters(const sdp::SessionDescription& d);

}  // namespace webrtc
