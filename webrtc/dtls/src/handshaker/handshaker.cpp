// The handshake state machine of RFC 6347 section 4.2.4 (PREPARING, SENDING, WAITING,
// FINISHED), driving the flights. Retransmission doubles its interval from the configured one
// up to 60 seconds; a flight left unanswered for a whole 60-second interval ends the handshake.
// After every wait, the timer's included, what has arrived is parsed before anything is resent.
#include "dtls/src/conn/conn_inner.hpp"

namespace dtls {

FlightContext ConnInner::flight_context() {
  std::weak_ptr<ConnInner> weak = weak_from_this();
  return FlightContext{state, cache, cfg, [weak]() -> awaitable<void> {
                         if (auto self = weak.lock()) (void)self->handle_queued_records();
                         co_return;
                       }};
}

bool ConnInner::cache_received(std::vector<uint8_t> message, uint16_t epoch, const HandshakeHeader& header) {
  if (handshake_completed || !flight) return false;
  // A message in an epoch the flights never read it in was not the peer's (a plaintext Finished).
  const bool is_finished = header.handshake_type == HandshakeType::Finished;
  if (epoch != static_cast<uint16_t>(cfg.initial_epoch + (is_finished ? 1 : 0))) return false;
  return cache.push_received(std::move(message), epoch, header.message_sequence, header.handshake_type, !is_client,
                             flight->awaited_messages());
}

namespace {

// Sends the alert a flight asked for; the sending error replaces the flight's error, and a
// sending error alone is dropped. Returns the error that ends the handshake, if any.
awaitable<std::optional<Error>> raise(ConnInner& c, FlightFailure f) {
  if (f.alert) {
    auto st = c.notify(f.alert->alert_level, f.alert->alert_description);
    if (!st && f.error) f.error = st.error();
  }
  co_return f.error;
}

}  // namespace

awaitable<Status> ConnInner::handshake(HandshakeState st) {
  util::Duration interval = cfg.retransmit_interval;
  util::Instant deadline{};
  while (true) {
    switch (st) {
      case HandshakeState::Finished:
        handshake_completed = true;
        state.handshake_completed = true;
        // Nothing held for a later message is needed any more (a stray or spoofed fragment).
        fragments.release();
        co_return Status{};

      case HandshakeState::Preparing: {
        flight_packets.clear();
        retransmit = flight->has_retransmit();
        interval = cfg.retransmit_interval;
        auto ctx = flight_context();
        auto gen = co_await flight->generate(ctx);
        if (!gen) {
          if (auto err = co_await raise(*this, std::move(gen.error()))) co_return fail(*err);
        } else {
          flight_packets = std::move(*gen);
        }
        uint16_t max_epoch = cfg.initial_epoch;
        for (auto& p : flight_packets) {
          auto& h = p.record.record_layer_header;
          h.epoch = static_cast<uint16_t>(h.epoch + cfg.initial_epoch);
          max_epoch = std::max(max_epoch, h.epoch);
          if (auto* hs = std::get_if<Handshake>(&p.record.content)) {
            hs->handshake_header.message_sequence = static_cast<uint16_t>(state.handshake_send_sequence++);
          }
        }
        if (max_epoch != cfg.initial_epoch) state.record->local_epoch = max_epoch;
        st = HandshakeState::Sending;
        break;
      }

      case HandshakeState::Sending: {
        if (!flight_packets.empty()) {
          auto w = send_packets(flight_packets);
          if (!w) co_return fail(w.error());
        }
        if (flight->is_last_send_flight()) {
          st = HandshakeState::Finished;
        } else {
          st = HandshakeState::Waiting;
          deadline = clock->now() + interval;
        }
        break;
      }

      case HandshakeState::Waiting: {
        if (reader_done.is_cancelled()) co_return fail(Error(Error::Kind::ErrAlertFatalOrClose));
        // What has arrived is read before the timer is acted on: a wake in the turn the deadline
        // passes is reported, and the expired deadline is then seen on the clock.
        auto timer = clock->sleep_until(deadline);
        const bool woken = co_await handshake_notify.notified_or(std::move(timer));
        if (reader_done.is_cancelled()) co_return fail(Error(Error::Kind::ErrAlertFatalOrClose));
        if (woken) {
          auto ctx = flight_context();
          auto next = co_await flight->parse(ctx);
          if (!next) {
            if (auto err = co_await raise(*this, std::move(next.error()))) co_return fail(*err);
          } else {
            if ((*next)->is_last_recv_flight() && (*next)->to_string() == flight->to_string()) {
              st = HandshakeState::Finished;
            } else {
              flight = std::move(*next);
              st = HandshakeState::Preparing;
            }
            break;
          }
          if (clock->now() < deadline) break;  // keep waiting on the same timer
        }
        // Timer expired: resend with a doubled interval, or give up after the longest one.
        if (interval >= kMaxRetransmitInterval) co_return fail(Error(Error::Kind::ErrDeadlineExceeded));
        interval = std::min(interval * 2, std::chrono::duration_cast<util::Duration>(kMaxRetransmitInterval));
        if (retransmit) {
          st = HandshakeState::Sending;
        } else {
          deadline = clock->now() + interval;
        }
        break;
      }

      default:
        co_return fail(Error(Error::Kind::ErrInvalidFsmTransition));
    }
  }
}

}  // namespace dtls
