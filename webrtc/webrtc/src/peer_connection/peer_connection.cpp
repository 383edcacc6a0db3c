/*
 * Implements description handling, answer creation, data channel creation, handler setting and the
 * negotiation-needed check on top of PeerConnectionInternal. set_remote_description validates the
 * whole description first, then calls set_description to move the signaling state and store the
 * descriptions. It then matches transceivers, applies ICE credentials and candidates, and queues
 * transport or RTP start on the serial operation queue. create_answer records its text as the last
 * answer, which set_local_description then requires or fills in. do_negotiation_needed and
 * negotiation_needed_op share a three-valued state so that at most one check is queued, and the
 * handler is called only when is_negotiation_needed rises from false to true.
 */
#include "webrtc/src/peer_connection/peer_connection.hpp"

#include <fmt/format.h>

#include "sdp/src/util/text.hpp"
#include "util/src/log.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"

namespace webrtc {

using util::awaitable;
using detail::PeerConnectionInternal;

namespace {

constexpr auto& pc_log = detail::pc_logger;

// The state a description of this type moves to from `current` on this side.
RTCSignalingState proposed_next(StateChangeOp op, RTCSdpType type) {
  using S = RTCSignalingState;
  // Answer and rollback both lead to Stable; only offer and pranswer depend on which side applies
  // them. For example, SetRemote with Offer gives HaveRemoteOffer.
  switch (type) {
    case RTCSdpType::Offer: return op == StateChangeOp::SetLocal ? S::HaveLocalOffer : S::HaveRemoteOffer;
    case RTCSdpType::Pranswer: return op == StateChangeOp::SetLocal ? S::HaveLocalPranswer : S::HaveRemotePranswer;
    default: return S::Stable;
  }
}

// An empty "mid" value anywhere refuses the description before it is applied, and so does a
// data section without mid: the answer could not name the section it answers.
Result<void> check_mids(const sdp::SessionDescription& d) {
  // Fails only when a mid attribute is present with an empty value; a mid attribute that has no
  // value at all passes this loop.
  for (const auto& m : d.media_descriptions)
    if (auto mid = m.attribute("mid"); mid && *mid && (*mid)->empty())
      return fail(Error(ErrorKind::ErrPeerConnRemoteDescriptionWithoutMidValue));
  // A missing mid is checked only on the transport section, and only when that section is an
  // application section; a missing attribute and an attribute without a value both fail.
  if (const auto* data = transport_section(d); data && data->media_name.media == "application") {
    if (auto mid = data->attribute("mid"); !mid || !*mid)
      return fail(Error(ErrorKind::ErrPeerConnRemoteDataSectionWithoutMid));
  }
  return {};
}

}  // namespace

RTCPeerConnection::~RTCPeerConnection() {
  // Closing ends the loop and drops queued operations unrun. The internal state itself can outlive
  // this object through the shared_ptr copies that queued lambdas capture.
  if (internal_ && internal_->ops) internal_->ops->close();
}

// ------------------------------------------------------------------ descriptions

awaitable<Result<void>> PeerConnectionInternal::set_description(const RTCSessionDescription& desc, StateChangeOp op) {
  if (is_closed) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  if (desc.sdp_type == RTCSdpType::Unspecified) co_return fail(Error(ErrorKind::ErrPeerConnSDPTypeInvalidValue));
  // The state is read once, and every branch checks the transition from it before storing
  // anything, so a refused transition leaves all descriptions untouched.
  const auto current = signaling_state;
  const bool local = op == StateChangeOp::SetLocal;
  RTCSignalingState next = current;
  switch (desc.sdp_type) {
    case RTCSdpType::Offer:
      // A local offer must equal last_offer exactly.
      if (local && desc.sdp != last_offer) co_return fail(Error(ErrorKind::ErrSDPDoesNotMatchOffer));
      next = FL_CO_TRY(check_next_signaling_state(current, proposed_next(op, desc.sdp_type), op, desc.sdp_type));
      (local ? pending_local_description : pending_remote_description) = desc;
      break;
    case RTCSdpType::Pranswer:
      if (local && desc.sdp != last_answer) co_return fail(Error(ErrorKind::ErrSDPDoesNotMatchAnswer));
      next = FL_CO_TRY(check_next_signaling_state(current, proposed_next(op, desc.sdp_type), op, desc.sdp_type));
      (local ? pending_local_description : pending_remote_description) = desc;
      break;
    case RTCSdpType::Answer:
      if (local && desc.sdp != last_answer) co_return fail(Error(ErrorKind::ErrSDPDoesNotMatchAnswer));
      next = FL_CO_TRY(check_next_signaling_state(current, RTCSignalingState::Stable, op, desc.sdp_type));
      // An answer moves both sides to current and clears both pending slots. For example, after a
      // remote offer and then a local answer, pending_remote becomes current_remote and desc
      // becomes current_local.
      if (local) {
        auto remote = std::exchange(pending_remote_description, std::nullopt);
        pending_local_description.reset();
        current_local_description = desc;
        current_remote_description = std::move(remote);
      } else {
        auto mine = std::exchange(pending_local_description, std::nullopt);
        pending_remote_description.reset();
        current_remote_description = desc;
        current_local_description = std::move(mine);
      }
      break;
    default:  // rollback: refused in every state
      next = FL_CO_TRY(check_next_signaling_state(current, RTCSignalingState::Stable, op, desc.sdp_type));
      break;
  }
  signaling_state = next;
  // Reaching Stable clears the flag so that the next rise can be reported, then asks for a fresh
  // check.
  if (next == RTCSignalingState::Stable) {
    is_negotiation_needed = false;
    do_negotiation_needed();
  }
  pc_log()->info("signaling state changed to {}", to_string(next));
  // The handler runs under its mutex, so calls for successive state changes do not overlap.
  if (auto h = on_signaling_state_change.slot.get()) {
    auto guard = co_await on_signaling_state_change.mutex->lock();
    co_await (*h)(next);
  }
  co_return Result<void>{};
}

awaitable<Result<void>> RTCPeerConnection::set_remote_description(RTCSessionDescription desc) {
  auto pc = internal_;
  if (pc->is_closed) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  // Whether a remote description was already current decides renegotiation below: ICE restart
  // detection, and queuing only an RTP restart instead of transport start.
  const bool renegotiating = pc->current_remote_description.has_value();

  // Everything that can refuse the description is checked before any of it is applied.
  auto parsed_value = FL_CO_TRY(desc.unmarshal());
  auto parsed = std::make_shared<const sdp::SessionDescription>(std::move(parsed_value));
  desc.parsed = parsed;
  // The transition is checked here against the current state so that a wrong type fails before
  // anything else is examined; set_description checks it again when it applies the description.
  if (auto t = check_next_signaling_state(pc->signaling_state, proposed_next(StateChangeOp::SetRemote, desc.sdp_type),
                                          StateChangeOp::SetRemote, desc.sdp_type);
      !t)
    co_return fail(t.error());
  auto fingerprints = FL_CO_TRY(extract_fingerprints(*parsed));
  // Once fingerprints are recorded, every later description must carry the same set.
  if (pc->remote_fingerprints && *pc->remote_fingerprints != fingerprints)
    co_return fail(Error(ErrorKind::ErrSessionDescriptionConflictingFingerprints));
  auto ice = FL_CO_TRY(read_remote_ice_parameters(*parsed));
  FL_CO_TRY(check_mids(*parsed));
  // The media engine learns on a copy, which is stored back only after set_description succeeds,
  // so a refused description leaves the codecs unchanged.
  auto learnt = *pc->media_engine;
  FL_CO_TRY(learnt.learn_remote_description(*parsed));

  // Applying.
  if (auto r1_ = co_await pc->set_description(desc, StateChangeOp::SetRemote); !r1_) co_return fail(std::move(r1_).error());
  *pc->media_engine = std::move(learnt);
  pc->remote_fingerprints = fingerprints;
  const bool is_answer = desc.sdp_type == RTCSdpType::Answer;

  // match_remote_sections works on a copy of the list. Transceivers it creates through the
  // callback are pushed onto the live list by add_receive_transceiver.
  auto snapshot = pc->rtp_transceivers;
  if (auto remote = pc->remote_description(); remote && remote->parsed) {
    // The callback holds only a weak pointer, so it never keeps the connection alive.
    std::weak_ptr<PeerConnectionInternal> weak = pc;
    DirectionChanges changed;
    FL_CO_TRY(match_remote_sections(
        *remote->parsed, is_answer, snapshot,
        [weak](RTPCodecType kind, RTCRtpTransceiverDirection local) {
          auto p = weak.lock();
          return p ? p->add_receive_transceiver(kind, local) : nullptr;
        },
        &changed));
    // Changed transceivers are processed in order; the first failure ends the call and leaves the
    // rest unprocessed.
    for (auto& change : changed) {
      auto processed = co_await change.first->process_new_current_direction(change.second);
      FL_CO_TRY(std::move(processed));
    }
  }
  // Every transceiver without a sender gets one here, including those just created for remote
  // sections.
  for (const auto& t : pc->rtp_transceivers) {
    if (t->sender()) continue;
    auto sender = co_await RTCRtpSender::create(pc->setting_engine->receive_mtu(), pc->dtls_transport, pc->media_engine,
                                                pc->interceptor);
    t->set_sender(std::move(sender));
  }

  // A renegotiation with new credentials: the peer restarted ICE (an offer restarts ours).
  if (renegotiating && pc->remote_ice_credentials &&
      *pc->remote_ice_credentials != std::make_pair(ice.ufrag, ice.pwd)) {
    // Only a remote offer with new credentials restarts the local agent; for an answer, only the
    // new credentials are applied.
    if (!is_answer) {
      auto restarted = co_await pc->restart_ice_agent();
      if (!restarted) co_return fail(std::move(restarted).error());
    }
    std::string ufrag = ice.ufrag, pwd = ice.pwd;
    auto applied = co_await pc->apply_remote_ice_credentials(std::move(ufrag), std::move(pwd));
    if (!applied) co_return fail(std::move(applied).error());
  }
  if (!renegotiating) pc->remote_ice_credentials = std::make_pair(ice.ufrag, ice.pwd);
  // Candidates written in the description go to ICE one by one; the first failure stops the rest.
  for (auto& c : ice.candidates) {
    auto added = co_await pc->add_remote_ice_candidate(c);
    if (!added) co_return fail(std::move(added).error());
  }

  auto shared_desc = std::make_shared<const RTCSessionDescription>(std::move(desc));
  // On renegotiation, only an answer queues work, an RTP restart with the flag true, because the
  // transports are already started. An offer queues nothing here.
  if (renegotiating) {
    if (is_answer) {
      Operation op{[pc, shared_desc]() -> awaitable<bool> {
                     auto r = co_await pc->start_rtp(true, shared_desc);
                     if (!r) pc_log()->warn("start_rtp failed: {}", r.error().message());
                     co_return false;
                   },
                   "set_remote_description renegotiation"};
      FL_CO_TRY(pc->ops->enqueue(std::move(op)));
    }
    co_return Result<void>{};
  }

  const bool remote_lite = has_ice_lite_attribute(parsed->attributes);
  const bool local_lite = pc->setting_engine->ice_lite;
  // Controlling when we received the answer and both sides have the same lite mode, or when only
  // the peer is lite; otherwise controlled. For example, a remote answer between two full agents
  // gives controlling, a remote offer between them gives controlled, and an offer from a lite peer
  // to a full agent gives controlling.
  const auto ice_role = (is_answer && remote_lite == local_lite) || (remote_lite && !local_lite)
                            ? RTCIceRole::Controlling
                            : RTCIceRole::Controlled;
  // The DTLS role the peer takes: for an answer what its setup says; for an offer the
  // counterpart of the setup role our answer writes.
  DTLSRole remote_dtls_role;
  if (is_answer) {
    remote_dtls_role = dtls_role_from_setup_attribute(parsed->attributes, parsed->media_descriptions);
  } else {
    auto ours = answer_connection_role(pc->setting_engine->answering_dtlsrole, parsed.get(), local_lite);
    // If our answer writes passive, the peer is the DTLS client; any other role our answer writes
    // makes the peer the server.
    remote_dtls_role = ours == ConnectionRole::Passive ? DTLSRole::Client : DTLSRole::Server;
  }
  // Everything the body needs is captured by value, so it runs later on the queue without the
  // description. The body copies the credentials and fingerprints before moving them, because a
  // non-mutable lambda's captures cannot be moved from and the body may be called again.
  Operation op{[pc, shared_desc, ice, fingerprints, is_answer, ice_role, remote_dtls_role]() -> awaitable<bool> {
                 std::string ufrag = ice.ufrag, pwd = ice.pwd;
                 std::vector<RTCDtlsFingerprint> fps = fingerprints;
                 co_await pc->start_transports(ice_role, remote_dtls_role, std::move(ufrag), std::move(pwd),
                                               std::move(fps));
                 // RTP starts after the transports only when the peer sent the answer; for a
                 // remote offer, set_local_description queues it.
                 if (is_answer) {
                   auto r = co_await pc->start_rtp(false, shared_desc);
                   if (!r) pc_log()->warn("start_rtp failed: {}", r.error().message());
                 }
                 co_return false;
               },
               "set_remote_description"};
  FL_CO_TRY(pc->ops->enqueue(std::move(op)));
  co_return Result<void>{};
}

std::optional<RTCSessionDescription> RTCPeerConnection::remote_description() const {
  return internal_->remote_description();
}

// The trigger holds a weak pointer, so a transceiver that fires it after the connection is gone
// does nothing.
RTCRtpTransceiver::Trigger PeerConnectionInternal::negotiation_trigger() {
  std::weak_ptr<PeerConnectionInternal> weak = weak_from_this();
  return [weak]() -> awaitable<void> {
    if (auto p = weak.lock()) p->do_negotiation_needed();
    co_return;
  };
}

std::shared_ptr<RTCRtpTransceiver> PeerConnectionInternal::add_receive_transceiver(RTPCodecType kind,
                                                                                   RTCRtpTransceiverDirection local) {
  // The sender joins once the description is matched (making one is asynchronous).
  auto receiver = std::make_shared<RTCRtpReceiver>(setting_engine->receive_mtu(), kind, dtls_transport, media_engine,
                                                   interceptor);
  auto t = RTCRtpTransceiver::create(std::move(receiver), nullptr, local, kind, {}, media_engine, negotiation_trigger());
  rtp_transceivers.push_back(t);
  // A new transceiver can change what the descriptions should contain, so a check is queued.
  do_negotiation_needed();
  return t;
}

std::vector<std::shared_ptr<RTCRtpTransceiver>> RTCPeerConnection::get_transceivers() const {
  return internal_->rtp_transceivers;
}

awaitable<Result<RTCSessionDescription>> RTCPeerConnection::create_answer() {
  auto pc = internal_;
  if (pc->is_closed) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  auto remote = pc->remote_description();
  if (!remote || !remote->parsed) co_return fail(Error(ErrorKind::ErrNoRemoteDescription));
  // An answer can be created only while a remote offer is pending, or to follow our own pranswer.
  if (pc->signaling_state != RTCSignalingState::HaveRemoteOffer &&
      pc->signaling_state != RTCSignalingState::HaveLocalPranswer)
    co_return fail(Error(ErrorKind::ErrIncorrectSignalingState));

  AnswerInputs in;
  in.remote = *remote;
  for (const auto& t : pc->rtp_transceivers) {
    TransceiverSnapshot s;
    s.mid = t->mid();
    s.kind = t->kind();
    s.direction = t->direction();
    // The transceiver's codecs: its preferences as the engine knows them, else the engine's
    // codecs of the kind (after the offer, the ones both sides have). None refuses the section.
    auto preferences = t->codec_preferences();
    s.codecs = filter_codecs_by_media_engine(preferences, *pc->media_engine, t->kind());
    if (!s.codecs.empty())
      s.header_extensions = pc->media_engine->rtp_parameters_by_kind(t->kind(), t->direction()).header_extensions;
    in.transceivers.push_back(std::move(s));
  }
  auto agent = co_await pc->ice_agent();
  if (!agent) co_return fail(std::move(agent).error());
  // Credentials and candidates are taken from the agent as they are now; the local-description
  // getters add candidates gathered later.
  auto [ufrag, pwd] = (*agent)->local_credentials();
  in.ice = {ufrag, pwd};
  in.candidates = (*agent)->local_candidates();
  in.gathering_state = pc->ice_gatherer->state();
  // Only the first certificate's fingerprints go into the answer; with no certificate, the
  // fingerprints field is left as AnswerInputs sets it.
  if (!pc->certificates.empty()) in.fingerprints = pc->certificates.front().get_fingerprints();
  in.answering_dtlsrole = pc->setting_engine->answering_dtlsrole;
  in.ice_lite = pc->setting_engine->ice_lite;
  in.fingerprints_per_media = pc->setting_engine->fingerprints_per_media;
  auto answer = FL_CO_TRY(webrtc::create_answer(std::move(in), pc->sdp_origin));
  // The senders of the transceivers the answer writes sections for may start once it applies.
  auto matched = pc->rtp_transceivers;
  // Matched sections without a mid, and mids that name no transceiver with a sender, are skipped.
  for (const auto& m : answer.matched) {
    if (!m.mid) continue;
    auto t = transceiver_by_mid(*m.mid, matched);
    if (t && t->sender()) t->sender()->set_negotiated();
  }
  // Kept so that set_local_description can fill in an empty text and reject a different one.
  pc->last_answer = answer.description.sdp;
  co_return std::move(answer.description);
}

awaitable<Result<void>> RTCPeerConnection::set_local_description(RTCSessionDescription desc) {
  auto pc = internal_;
  if (pc->is_closed) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  // Read before the description is applied: whether a local description was already current
  // becomes the flag passed to start_rtp.
  const bool have_local_description = pc->current_local_description.has_value();
  if (desc.sdp.empty()) {
    switch (desc.sdp_type) {
      case RTCSdpType::Answer:
      case RTCSdpType::Pranswer: desc.sdp = pc->last_answer; break;
      case RTCSdpType::Offer: desc.sdp = pc->last_offer; break;
      default: co_return fail(Error(ErrorKind::ErrPeerConnSDPTypeInvalidValueSetLocalDescription));
    }
  }
  auto parsed = FL_CO_TRY(desc.unmarshal());
  desc.parsed = std::make_shared<const sdp::SessionDescription>(std::move(parsed));
  if (auto r3_ = co_await pc->set_description(desc, StateChangeOp::SetLocal); !r3_) co_return fail(std::move(r3_).error());

  // For a local answer, each section's direction becomes its transceiver's current direction.
  // Application sections, unknown kinds, sections without a direction or mid, and mids with no
  // transceiver are skipped.
  if (desc.sdp_type == RTCSdpType::Answer) {
    auto remote = pc->remote_description();
    auto snapshot = pc->rtp_transceivers;
    for (const auto& m : desc.parsed->media_descriptions) {
      if (m.media_name.media == "application") continue;
      auto kind = codec_type_from_media(m.media_name.media);
      if (kind == RTPCodecType::Unspecified) continue;
      auto direction = direction_from_attributes(m.attributes);
      if (direction == RTCRtpTransceiverDirection::Unspecified) continue;
      auto mid = m.attribute("mid");
      if (!mid || !*mid || (*mid)->empty()) continue;
      auto t = transceiver_by_mid(**mid, snapshot);
      if (!t) continue;
      // The previous current direction is handed to process_new_current_direction; the first
      // failure ends the call.
      auto previous = t->exchange_current_direction(direction);
      auto processed = co_await t->process_new_current_direction(previous);
      FL_CO_TRY(std::move(processed));
    }
    // Senders start at once. RTP start is queued behind any transport start that
    // set_remote_description queued, so on the serial queue it runs after the transports.
    if (remote) {
      auto senders = co_await pc->start_rtp_senders();
      if (!senders) co_return fail(std::move(senders).error());
      auto shared_remote = std::make_shared<const RTCSessionDescription>(std::move(*remote));
      Operation op{[pc, shared_remote, have_local_description]() -> awaitable<bool> {
                     auto r = co_await pc->start_rtp(have_local_description, shared_remote);
                     if (!r) pc_log()->warn("start_rtp failed: {}", r.error().message());
                     co_return false;
                   },
                   "set_local_description"};
      FL_CO_TRY(pc->ops->enqueue(std::move(op)));
    }
  }
  // Gathering starts only from New; a call made while gathering is under way or complete leaves it
  // as it is.
  if (pc->ice_gatherer->state() == RTCIceGatheringState::New) {
    if (auto r6_ = co_await pc->ice_gatherer->gather(); !r6_) co_return fail(std::move(r6_).error());
  }
  co_return Result<void>{};
}

util::sync::Receiver<bool> RTCPeerConnection::gathering_complete_promise() {
  auto [tx, rx] = util::sync::channel<bool>(1);
  // In any other state no waiter is recorded, and tx is destroyed when the function returns.
  auto st = internal_->ice_gatherer->state();
  // Every waiter ends when gathering completes; a later call does not end an earlier one.
  if (st == RTCIceGatheringState::New || st == RTCIceGatheringState::Gathering)
    internal_->gathering_waiters.push_back(std::move(tx));
  return std::move(rx);
}

awaitable<std::optional<RTCSessionDescription>> RTCPeerConnection::pending_local_description() {
  co_return co_await internal_->with_local_candidates(internal_->pending_local_description);
}
awaitable<std::optional<RTCSessionDescription>> RTCPeerConnection::current_local_description() {
  co_return co_await internal_->with_local_candidates(internal_->current_local_description);
}
Result<std::optional<RTCSessionDescription>> RTCPeerConnection::local_description_with_candidates() const {
  // A pending description takes precedence over the current one, as in local_description.
  if (internal_->pending_local_description)
    return internal_->with_local_candidates_checked(internal_->pending_local_description);
  return internal_->with_local_candidates_checked(internal_->current_local_description);
}

awaitable<std::optional<RTCSessionDescription>> RTCPeerConnection::local_description() {
  if (internal_->pending_local_description) co_return co_await pending_local_description();
  co_return co_await current_local_description();
}

// ------------------------------------------------------------------ data channels

awaitable<Result<std::shared_ptr<RTCDataChannel>>> RTCPeerConnection::create_data_channel(
    std::string label, std::optional<RTCDataChannelInit> options) {
  auto pc = internal_;
  if (pc->is_closed) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  RTCDataChannelParameters params;
  params.label = std::move(label);
  if (options) {
    if (options->ordered) params.ordered = *options->ordered;
    if (options->max_packet_life_time) params.max_packet_life_time = *options->max_packet_life_time;
    if (options->max_retransmits) params.max_retransmits = *options->max_retransmits;
    if (options->negotiated) params.negotiated = *options->negotiated;
    if (options->protocol) {
      // The protocol may be at most 65535 bytes; size() counts bytes, not characters.
      if (options->protocol->size() > 65535) co_return fail(Error(ErrorKind::ErrProtocolTooLarge));
      params.protocol = *options->protocol;
    }
  }
  // A packet lifetime and a retransmit count cannot both be set. A zero counts as unset, so 0
  // together with the other value passes.
  if (params.max_packet_life_time != 0 && params.max_retransmits != 0)
    co_return fail(Error(ErrorKind::ErrRetransmitsOrPacketLifeTime));
  auto dc = std::make_shared<RTCDataChannel>(std::move(params), pc->setting_engine);
  // The channel is registered before any open, so that SCTP start can open it if SCTP is not yet
  // connected.
  pc->sctp_transport->add_data_channel(dc);
  // Once SCTP is up a new channel opens at once; before, the SCTP start opens it.
  if (pc->sctp_transport->state() == RTCSctpTransportState::Connected) {
    auto opened = co_await dc->open(pc->sctp_transport);
    if (!opened) co_return fail(std::move(opened).error());
  }
  // Every new channel queues a check; check_negotiation_needed asks for a data section when the
  // local description has none.
  pc->do_negotiation_needed();
  co_return dc;
}

// ------------------------------------------------------------------ handlers and states

void RTCPeerConnection::on_peer_connection_state_change(Handler<RTCPeerConnectionState> h) {
  internal_->on_peer_connection_state_change.slot.set(std::move(h));
}
void RTCPeerConnection::on_ice_connection_state_change(Handler<RTCIceConnectionState> h) {
  internal_->on_ice_connection_state_change.slot.set(std::move(h));
}
void RTCPeerConnection::on_signaling_state_change(Handler<RTCSignalingState> h) {
  internal_->on_signaling_state_change.slot.set(std::move(h));
}
void RTCPeerConnection::on_track(
    Handler<std::shared_ptr<TrackRemote>, std::shared_ptr<RTCRtpReceiver>, std::shared_ptr<RTCRtpTransceiver>> h) {
  internal_->on_track->slot.set(std::move(h));
}

void RTCPeerConnection::on_data_channel(Handler<std::shared_ptr<RTCDataChannel>> h) {
  internal_->on_data_channel.slot.set(std::move(h));
}
void RTCPeerConnection::on_negotiation_needed(Handler<> h) {
  internal_->on_negotiation_needed.slot.set(std::move(h));
}

RTCSignalingState RTCPeerConnection::signaling_state() const { return internal_->signaling_state; }
RTCPeerConnectionState RTCPeerConnection::connection_state() const { return internal_->peer_connection_state; }
RTCIceConnectionState RTCPeerConnection::ice_connection_state() const { return internal_->ice_connection_state; }

// ------------------------------------------------------------------ negotiation needed

void PeerConnectionInternal::do_negotiation_needed() {
  // One runtime thread: reading and writing the state byte here is one step (nothing can come
  // in between), which is what a compare-exchange gives.
  switch (negotiation_needed_state) {
    // While a check runs, a further request only marks a rerun, which the running operation
    // carries out itself when it finishes.
    case NegotiationNeededState::Queued: return;
    case NegotiationNeededState::Running: negotiation_needed_state = NegotiationNeededState::Queued; return;
    case NegotiationNeededState::Empty: break;
  }
  // The state is set before enqueuing, so any request made while the operation waits in the queue
  // merges into it.
  negotiation_needed_state = NegotiationNeededState::Running;
  std::weak_ptr<PeerConnectionInternal> weak = weak_from_this();
  Operation op{[weak]() -> awaitable<bool> {
                 auto p = weak.lock();
                 if (!p) co_return false;
                 co_return co_await p->negotiation_needed_op();
               },
               "do_negotiation_needed"};
  // If queueing fails because the loop has ended, the state returns to Empty so that a later call
  // can try again.
  if (!ops->enqueue(std::move(op))) negotiation_needed_state = NegotiationNeededState::Empty;
}

awaitable<bool> PeerConnectionInternal::negotiation_needed_op() {
  auto handler = on_negotiation_needed.slot.get();
  if (handler && !is_closed) {
    // Operations still waiting may change descriptions or transceivers, so returning true requeues
    // this check behind them. The running check is not counted, since the count dropped when the
    // loop took it.
    if (!ops->is_empty()) co_return true;  // after the other operations
    // Nothing is reported outside Stable; reaching Stable asks for a new check through
    // set_description.
    if (signaling_state == RTCSignalingState::Stable) {
      if (!check_negotiation_needed()) {
        is_negotiation_needed = false;
      } else if (!is_negotiation_needed) {
        is_negotiation_needed = true;
        auto guard = co_await on_negotiation_needed.mutex->lock();
        co_await (*handler)();
      }
    }
  }
  // Every run finishes here, so a handler set later is still called.
  const auto was = std::exchange(negotiation_needed_state, NegotiationNeededState::Empty);
  if (was == NegotiationNeededState::Queued) {
    negotiation_needed_state = NegotiationNeededState::Running;
    co_return true;
  }
  co_return false;
}

bool PeerConnectionInternal::check_negotiation_needed() const {
  using Dir = RTCRtpTransceiverDirection;
  const auto& local = current_local_description;
  const auto& remote = current_remote_description;
  // Without a current local description, negotiation is always needed.
  if (!local) return true;
  // A channel once created asks for a data section, even when it was closed before the check ran.
  if (sctp_transport->created_data_channel() && !application_media_description(*local)) return true;
  auto sends = [](Dir d) { return d == Dir::Sendrecv || d == Dir::Sendonly; };
  auto receives = [](Dir d) { return d == Dir::Sendrecv || d == Dir::Recvonly; };
  // Turns the peer's direction into ours: a remote sendonly means we receive (recvonly); sendrecv
  // and inactive stay the same.
  auto reverse = [](Dir d) { return d == Dir::Sendonly ? Dir::Recvonly : d == Dir::Recvonly ? Dir::Sendonly : d; };
  auto made_of = [](bool send, bool recv) {
    return send && recv ? Dir::Sendrecv : send ? Dir::Sendonly : recv ? Dir::Recvonly : Dir::Inactive;
  };
  for (const auto& t : rtp_transceivers) {
    auto mid = t->mid();
    if (t->stopped()) {
      if (!mid || !remote) continue;  // nothing to compare a stopped transceiver without mid with
      // A stopped transceiver whose mid still appears in either description needs negotiation to
      // remove it.
      if (media_description_by_mid(*mid, *local) || media_description_by_mid(*mid, *remote)) return true;
      continue;
    }
    const auto* m = mid ? media_description_by_mid(*mid, *local) : nullptr;
    if (!m) return true;
    // A sending transceiver needs an msid whose first field equals its first stream id. For
    // example, msid "a b" passes with stream ids {a} and fails with {c} or with no ids.
    if (sends(t->direction())) {
      auto msid = m->attribute("msid");
      if (!msid || !*msid) return true;
      auto ids = t->stream_ids();
      if (ids.empty()) return true;
      auto words = sdp::text::fields(**msid);
      if (words.empty() || words[0] != ids[0]) return true;
    }
    // For our offer, negotiation is needed only when our section's direction differs from the
    // transceiver's and the remote section's direction also differs from its reverse.
    if (local->sdp_type == RTCSdpType::Offer && remote) {
      const auto* rm = media_description_by_mid(*mid, *remote);
      if (!rm) return true;
      if (direction_from_attributes(m->attributes) != t->direction() &&
          direction_from_attributes(rm->attributes) != reverse(t->direction()))
        return true;
    } else if (local->sdp_type == RTCSdpType::Answer) {
      if (!remote) return true;
      const auto* rm = media_description_by_mid(*mid, *remote);
      // For example, a sendrecv transceiver answering a sendonly offer: the reverse is recvonly,
      // so it may receive but not send, and recvonly is expected. With no remote section, or no
      // direction in it, inactive is expected.
      Dir expected = Dir::Inactive;
      if (rm) {
        auto offered = direction_from_attributes(rm->attributes);
        if (offered != Dir::Unspecified)
          expected = made_of(sends(t->direction()) && sends(reverse(offered)),
                             receives(t->direction()) && receives(reverse(offered)));
      }
      if (direction_from_attributes(m->attributes) != expected) return true;
    }
  }
  return false;
}

}  // namespace webrtc
