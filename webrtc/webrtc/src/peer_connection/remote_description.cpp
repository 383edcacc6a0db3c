/*
 * Binds the media sections of an applied remote description to transceivers, and reads the remote
 * ICE credentials and candidates. match_remote_sections walks the sections in order. Each
 * transceiver it binds is taken out of the caller's snapshot by transceiver_by_mid or
 * claim_free_transceiver, so a transceiver is bound at most once per call and later sections see
 * only what is left. For an offer it can fall back to the caller's create callback; for an answer
 * it only records a new current direction. read_remote_ice_parameters prefers the transport
 * section's values and falls back to the session level.
 */
#include "webrtc/src/peer_connection/remote_description.hpp"

#include <algorithm>

#include "webrtc/src/peer_connection/sdp/sdp.hpp"

namespace webrtc {

namespace {

using Dir = RTCRtpTransceiverDirection;

// The element is copied out before erasing because the iterator is invalid afterwards. Removing it
// is what stops a later section from binding the same transceiver.
std::shared_ptr<RTCRtpTransceiver> take(TransceiverList& snapshot, TransceiverList::iterator it) {
  auto t = *it;
  snapshot.erase(it);
  return t;
}

// Turns the remote's view into this side's, since the remote sending means we receive. Sendrecv,
// inactive and any other value pass through unchanged.
Dir reverse(Dir d) {
  if (d == Dir::Sendonly) return Dir::Recvonly;
  if (d == Dir::Recvonly) return Dir::Sendonly;
  return d;
}

}  // namespace

std::shared_ptr<RTCRtpTransceiver> transceiver_by_mid(std::string_view mid, TransceiverList& snapshot) {
  auto it = std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& t) {
    auto m = t->mid();
    return m && *m == mid;
  });
  return it == snapshot.end() ? nullptr : take(snapshot, it);
}

// Only transceivers without a mid qualify, so one already bound to a section is never reused. Each
// preferred direction is tried in turn, so a remote sendrecv takes a free recvonly transceiver
// before a free sendrecv one, even when the sendrecv one comes earlier in the snapshot.
std::shared_ptr<RTCRtpTransceiver> claim_free_transceiver(RTPCodecType kind, Dir remote, TransceiverList& snapshot) {
  std::vector<Dir> preferred;
  switch (remote) {
    case Dir::Sendrecv: preferred = {Dir::Recvonly, Dir::Sendrecv}; break;
    case Dir::Sendonly: preferred = {Dir::Recvonly}; break;
    case Dir::Recvonly: preferred = {Dir::Sendonly, Dir::Sendrecv}; break;
    default: return nullptr;
  }
  for (auto want : preferred) {
    auto it = std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& t) {
      return !t->mid() && t->kind() == kind && t->direction() == want;
    });
    if (it != snapshot.end()) return take(snapshot, it);
  }
  return nullptr;
}

Result<void> match_remote_sections(const sdp::SessionDescription& remote, bool is_answer, TransceiverList& snapshot,
                                   const CreateTransceiver& create, DirectionChanges* changed) {
  for (const auto& m : remote.media_descriptions) {
    auto mid_attr = m.attribute("mid");
    // A section with no mid attribute, or with one that has no value, is skipped. Only a present
    // but empty value is an error, and that is checked before the application test, so it applies
    // to data sections too.
    if (!mid_attr || !*mid_attr) continue;
    if ((*mid_attr)->empty()) return fail(Error(ErrorKind::ErrPeerConnRemoteDescriptionWithoutMidValue));
    const std::string mid(**mid_attr);
    if (m.media_name.media == "application") continue;
    auto kind = codec_type_from_media(m.media_name.media);
    auto direction = offered_direction(remote, m);
    if (kind == RTPCodecType::Unspecified) continue;

    // An answer never claims or creates a transceiver, and a section whose mid matches none is
    // ignored. The answered direction is reversed, so an answered recvonly becomes this side's
    // sendonly.
    if (is_answer) {
      auto t = transceiver_by_mid(mid, snapshot);
      if (!t) continue;
      auto previous = t->exchange_current_direction(reverse(direction));
      if (changed) changed->emplace_back(t, previous);
      continue;
    }
    auto t = transceiver_by_mid(mid, snapshot);
    if (!t) t = claim_free_transceiver(kind, direction, snapshot);
    // A new transceiver is sendonly toward a remote recvonly and recvonly toward anything else.
    // The result of create is dereferenced on the next line.
    if (!t) t = create(kind, direction == Dir::Recvonly ? Dir::Sendonly : Dir::Recvonly);
    // A transceiver found by mid already has one. A failing assign_mid ends the call, and the
    // sections after it stay unprocessed.
    if (!t->mid()) FL_TRY(t->assign_mid(mid));
  }
  return {};
}

Result<RemoteIceParameters> read_remote_ice_parameters(const sdp::SessionDescription& d) {
  const auto sections = transport_sections(d);
  // The first attribute of a key counts; one without value counts as absent. The transport's
  // section (of a BUNDLE group, the tagged one: RFC 8843 7) has its own values, else the
  // session's (RFC 8839 5.4); another bundled section's are not the transport's and are not
  // compared.
  auto value = [](const std::vector<sdp::Attribute>& attrs, std::string_view key) -> std::optional<std::string> {
    for (const auto& a : attrs)
      if (a.key == key) return a.value;
    return std::nullopt;
  };
  // The front of the transport sections is the tagged one. With no sections, both values come from
  // the session level.
  const auto* tagged = sections.empty() ? nullptr : sections.front();
  auto ufrag = tagged ? value(tagged->attributes, "ice-ufrag") : std::nullopt;
  auto pwd = tagged ? value(tagged->attributes, "ice-pwd") : std::nullopt;
  if (!ufrag) ufrag = value(d.attributes, "ice-ufrag");
  if (!pwd) pwd = value(d.attributes, "ice-pwd");
  // When both values are missing, the missing ufrag is the error reported.
  if (!ufrag) return fail(Error(ErrorKind::ErrSessionDescriptionMissingIceUfrag));
  if (!pwd) return fail(Error(ErrorKind::ErrSessionDescriptionMissingIcePwd));
  // The candidates of that transport only: another section's belong to an ICE session of its own.
  sdp::SessionDescription transport;
  // Only the transport's sections are copied into an otherwise empty description, so
  // remote_candidates reads no other section's candidate lines.
  for (const auto* m : sections) transport.media_descriptions.push_back(*m);
  return RemoteIceParameters{std::move(*ufrag), std::move(*pwd), remote_candidates(transport)};
}

}  // namespace webrtc
