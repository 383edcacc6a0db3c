// Building the local answer: the media sections matched to the remote offer, written with our
// ICE credentials, DTLS setup role and fingerprints, codecs, RIDs and track identities, and
// our candidates in the first bundled section.
//
// The peer connection hands in plain snapshots of what these steps read (transceivers with
// their codecs and sender, the gathered candidates, the certificate's fingerprints, its
// settings) and stores back what they record (the SDP origin, the senders' initial track ids).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ice/src/candidate/candidate.hpp"
#include "sdp/src/description/session.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

// The value of the "setup" attribute.
enum class ConnectionRole : uint8_t { Unspecified = 0, Active = 1, Passive = 2, Actpass = 3, Holdconn = 4 };
// "active", "passive", "actpass", "holdconn", "Unspecified"
std::string_view to_string(ConnectionRole r);
// The DTLS role that goes with the setup role we write: active → Client, passive → Server.
DTLSRole dtls_role_for(ConnectionRole ours);

enum class RTCIceGatheringState : uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

struct LocalTrack {
  std::string id;
  std::string stream_id;
};

// What answer building reads of a transceiver and its sender.
struct TransceiverSnapshot {
  std::optional<std::string> mid;
  RTPCodecType kind = RTPCodecType::Unspecified;
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::Unspecified;
  std::vector<RTCRtpCodecParameters> codecs;
  // The media engine's header extensions for this kind and the transceiver's own direction.
  std::vector<RTCRtpHeaderExtensionParameters> header_extensions;
  uint32_t ssrc = 0;
  std::optional<LocalTrack> track;
  std::optional<std::string> initial_track_id;  // set by populate_sdp when it records one
  std::vector<std::string> stream_ids;
  bool negotiated = false;  // set by generate_matched_sdp
};

struct MediaSection {
  std::string id;
  std::vector<TransceiverSnapshot> transceivers;  // one for an RTP section, none for data
  bool is_data = false;
  std::vector<SimulcastRid> rids;
  std::optional<RTCRtpTransceiverDirection> offered_direction;
  // The offer's m= line, for a data section (its protocol is answered as offered) and for a
  // section this side does not use.
  sdp::MediaName offered = {};
  // A section this side does not use: answered rejected (port 0) with the offer's media,
  // protocol and formats, without attributes.
  bool unused = false;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct PopulateSdpParams {
  bool media_description_fingerprint = false;
  bool is_icelite = false;
  RTCIceGatheringState ice_gathering_state = RTCIceGatheringState::New;
  ConnectionRole connection_role = ConnectionRole::Active;
};

using LocalCandidates = std::span<const std::shared_ptr<ice::Candidate>>;

// The candidate's "candidate" value for component 1, from a private copy of the candidate.
ice::Result<std::string> local_candidate_line(const ice::Candidate& c);

// Appends each candidate once, for component 1, skipping lines already present; then
// "end-of-candidates" when gathering is complete. A candidate that cannot be written is logged
// and left out; when candidates were given and none could be written, the section fails with
// ErrICECandidatesConversionFailed.
Result<sdp::MediaDescription> add_candidates_to_media_descriptions(LocalCandidates candidates,
                                                                   sdp::MediaDescription media,
                                                                   RTCIceGatheringState state);

// The description with the candidates in its first bundled section that is not rejected, and
// written anew. A description whose text does not parse comes back unchanged.
Result<std::optional<RTCSessionDescription>> add_local_candidates_to_description(
    const std::optional<RTCSessionDescription>& desc, LocalCandidates candidates, RTCIceGatheringState state);

// Writes one "m=" section per media section into `d`. Records a sender's initial track id in
// its snapshot.
Result<sdp::SessionDescription> populate_sdp(sdp::SessionDescription d, std::span<const RTCDtlsFingerprint> fingerprints,
                                             LocalCandidates candidates, const IceCredentials& ice,
                                             std::span<MediaSection> media_sections, const PopulateSdpParams& params);

// The answer direction from what the offer proposed and what the transceiver wants.
RTCRtpTransceiverDirection answer_direction(std::optional<RTCRtpTransceiverDirection> offered,
                                            RTCRtpTransceiverDirection own);

// Our setup role: the offer decides ("active" → passive, "passive" → active); to "actpass" we
// answer with the configured role (Client → active, Server → passive), by default active, or
// passive toward an ICE-lite peer when we are not lite ourselves. Never actpass.
ConnectionRole answer_connection_role(DTLSRole answering_dtlsrole, const sdp::SessionDescription* remote,
                                      bool local_ice_lite);

// What the answer is built from.
struct AnswerInputs {
  RTCSessionDescription remote;  // the applied remote offer, parsed
  std::vector<TransceiverSnapshot> transceivers;
  IceCredentials ice;
  std::vector<std::shared_ptr<ice::Candidate>> candidates;
  RTCIceGatheringState gathering_state = RTCIceGatheringState::New;
  std::vector<RTCDtlsFingerprint> fingerprints;  // of the connection's first certificate
  DTLSRole answering_dtlsrole = DTLSRole::Unspecified;
  bool ice_lite = false;
  bool fingerprints_per_media = false;
};

// The SDP origin kept across the descriptions of one connection (version 0: none yet).
struct SdpOrigin {
  uint64_t session_id = 0;
  uint64_t session_version = 0;
};

// The matched media sections written with `role`. Transceivers matched to a section come out
// of `in.transceivers` marked negotiated, in section order, in `matched`.
Result<sdp::SessionDescription> generate_matched_sdp(AnswerInputs& in, ConnectionRole role,
                                                     std::vector<TransceiverSnapshot>* matched = nullptr);

// The answer: role chosen, sections matched and written, origin kept stable (a later answer
// carries the stored session id and the stored version plus one).
struct Answer {
  RTCSessionDescription description;
  ConnectionRole role = ConnectionRole::Active;
  std::vector<TransceiverSnapshot> matched;
};
Result<Answer> create_answer(AnswerInputs in, SdpOrigin& origin);

}  // namespace webrtc
