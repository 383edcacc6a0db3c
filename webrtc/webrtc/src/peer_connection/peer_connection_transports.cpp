// The peer connection's transports: built at construction with the handlers through which
// they report back (ICE and DTLS state, gathering, accepted data channels), closed with it.
#include "util/src/log.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"

namespace webrtc {

using util::awaitable;
using detail::PeerConnectionInternal;

// Builds the gatherer, ICE transport, DTLS transport and SCTP transport in that order, each one
// built on the previous one. Every handler holds the connection weakly, so the transports do not
// keep it alive.
awaitable<Result<void>> PeerConnectionInternal::build_transports(std::vector<ice::Url> urls,
                                                                 RTCIceTransportPolicy policy) {
  std::weak_ptr<PeerConnectionInternal> weak = weak_from_this();
  ice_gatherer = std::make_shared<RTCIceGatherer>(std::move(urls), policy, setting_engine);
  // Gathering has ended: every waiter's signal ends (its sender goes).
  ice_gatherer->on_gathering_complete([weak]() -> awaitable<void> {
    // Once gathering is complete, each waiter is released by clearing the list, whose elements
    // hold the senders.
    if (auto p = weak.lock()) p->gathering_waiters.clear();
    co_return;
  });
  ice_transport = std::make_shared<RTCIceTransport>(ice_gatherer);
  // ICE transport states first update the ICE connection state and its handler, then the overall
  // state.
  ice_transport->on_connection_state_change([weak](RTCIceTransportState s) -> awaitable<void> {
    if (auto p = weak.lock()) co_await p->on_ice_transport_state(s);
  });
  dtls_transport = std::make_shared<RTCDtlsTransport>(ice_transport, certificates, setting_engine);
  dtls_transport->on_state_change([weak](RTCDtlsTransportState) -> awaitable<void> {
    // Every DTLS change recomputes the overall state from fresh values.
    if (auto p = weak.lock()) co_await p->update_connection_state();
  });
  sctp_transport = std::make_shared<RTCSctpTransport>(dtls_transport, setting_engine);
  // Channels the peer opens go to the application's handler, one at a time, in order.
  sctp_transport->on_data_channel([weak](std::shared_ptr<RTCDataChannel> dc) -> awaitable<void> {
    auto p = weak.lock();
    if (!p) co_return;
    // The handler is read before taking the lock, and a channel that arrives while no handler is
    // set is dropped.
    auto h = p->on_data_channel.slot.get();
    if (!h) co_return;
    auto mutex = p->on_data_channel.mutex;
    auto guard = co_await mutex->lock();
    co_await (*h)(std::move(dc));
  });
  co_return Result<void>{};
}

// Stops SCTP, DTLS, ICE and the gatherer in that order. Every step runs even after a failure, and
// only the first error is returned.
awaitable<Result<void>> PeerConnectionInternal::close_transports() {
  Result<void> first;
  auto keep = [&](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  keep(co_await sctp_transport->stop());
  keep(co_await dtls_transport->stop());
  keep(co_await ice_transport->stop());
  keep(co_await ice_gatherer->close());
  gathering_waiters.clear();
  co_return first;
}

}  // namespace webrtc

namespace webrtc {

// Makes sure the ICE transport has created an agent, then returns the gatherer's agent, failing if
// there still is none.
awaitable<Result<std::shared_ptr<ice::Agent>>> PeerConnectionInternal::ice_agent() {
  if (auto r = co_await ice_transport->ensure_agent(); !r) co_return fail(std::move(r).error());
  auto agent = ice_gatherer->agent();
  if (!agent) co_return fail(Error(ErrorKind::ErrICEAgentNotExist));
  co_return agent;
}

awaitable<Result<void>> PeerConnectionInternal::restart_ice_agent() {
  auto agent = ice_gatherer->agent();
  if (!agent) co_return fail(Error(ErrorKind::ErrICEAgentNotExist));
  // The restart uses the local credentials set on the setting engine, and gathering runs again
  // only after the agent accepts them.
  std::string ufrag = setting_engine->local_ufrag, pwd = setting_engine->local_pwd;
  if (auto r = co_await agent->restart(std::move(ufrag), std::move(pwd)); !r)
    co_return fail(Error::ice(std::move(r).error()));
  co_return co_await ice_gatherer->gather();
}

awaitable<Result<void>> PeerConnectionInternal::apply_remote_ice_credentials(std::string ufrag, std::string pwd) {
  auto agent = ice_gatherer->agent();
  if (!agent) co_return fail(Error(ErrorKind::ErrICEAgentNotExist));
  if (auto r = agent->set_remote_credentials(ufrag, pwd); !r) co_return fail(Error::ice(std::move(r).error()));
  // The credentials are stored only after the agent accepts them.
  remote_ice_credentials = std::make_pair(std::move(ufrag), std::move(pwd));
  co_return Result<void>{};
}

awaitable<Result<void>> PeerConnectionInternal::add_remote_ice_candidate(std::shared_ptr<ice::Candidate> c) {
  auto agent = co_await ice_agent();
  if (!agent) co_return fail(std::move(agent).error());
  if (auto r = co_await (*agent)->add_remote_candidate(std::move(c)); !r) co_return fail(Error::ice(std::move(r).error()));
  co_return Result<void>{};
}

}  // namespace webrtc
