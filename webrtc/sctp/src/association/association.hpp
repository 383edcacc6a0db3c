// The SCTP association: the handle that callers share.
#pragma once

#include <memory>

#include "sctp/src/association/association_internal.hpp"

namespace sctp {

class Association {
 public:
  // Creates the association as client: sends the INIT and waits for the handshake to end.
  static util::awaitable<Result<std::shared_ptr<Association>>> client(Config config);

  // Opens a stream of ours with the given default payload protocol identifier.
  Result<std::shared_ptr<Stream>> open_stream(uint16_t stream_identifier, PayloadProtocolIdentifier default_payload_type);
  // The next stream that the peer opened; none once the association is closed.
  util::awaitable<std::shared_ptr<Stream>> accept_stream();
  // Closes the connection and the association; both loops end.
  util::awaitable<Result<void>> close();

  AssociationState state() const { return internal_->get_state(); }
  uint32_t max_message_size() const { return internal_->shared->max_message_size; }
  size_t inflight_queue_length() const { return internal_->inflight_queue.len(); }
  size_t bytes_sent() const { return *bytes_sent_; }
  size_t bytes_received() const { return *bytes_received_; }
  const AssociationStats& stats() const { return internal_->stats; }
  // Why the association ended, when a failure ended it.
  std::optional<Error> close_error() const { return internal_->shared->close_error; }
  const std::string& name() const { return internal_->name; }
  // True once both loops have ended.
  bool loops_ended() const;

  // Internal state, for diagnostics and tests.
  AssociationInternal& internal() { return *internal_; }

  struct Tasks;

  ~Association();

 private:
  Association() = default;
  std::shared_ptr<AssociationInternal> internal_;
  std::shared_ptr<util::Conn> net_conn_;
  std::shared_ptr<size_t> bytes_sent_;
  std::shared_ptr<size_t> bytes_received_;
  std::shared_ptr<util::sync::Receiver<std::shared_ptr<Stream>>> accept_rx_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace sctp
