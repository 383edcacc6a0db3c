// The SCTP association: the handle that callers share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sctp/src/error.hpp"
#include "sctp/src/stream/stream.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"

namespace sctp {

namespace detail {
class AssociationInternal;
struct TestAccess;
}  // namespace detail

struct Config {
  std::shared_ptr<util::Conn> net_conn;
  uint32_t max_receive_buffer_size = 0;  // 0: 2,097,152
  uint32_t max_message_size = 0;         // 0: 65,536
  std::string name;
  std::shared_ptr<util::Clock> clock;  // none: the system clock
};

struct AssociationStats {
  uint64_t n_datas = 0;
  uint64_t n_dup_datas = 0;      // DATA whose TSN had been received before
  uint64_t n_refused_datas = 0;  // DATA dropped for want of receive window
  uint64_t n_sacks = 0;
  uint64_t n_sacks_out = 0;
  uint64_t n_t3_timeouts = 0;
  uint64_t n_ack_timeouts = 0;
  uint64_t n_fast_retrans = 0;
  // Our packets larger than the MTU (a reply as large as the peer's packet) that the connection
  // below refused: dropped, as a path that cannot carry them drops them.
  uint64_t n_refused_over_mtu = 0;
};


class Association {
 public:
  // Creates the association as client: sends the INIT and waits for the handshake to end.
  static util::awaitable<Result<std::shared_ptr<Association>>> client(Config config);

  // Opens a stream of ours with the given default payload protocol identifier. Refused while the
  // identifier is in use (ErrStreamAlreadyExist), and while its last use is not yet reset in both
  // directions, or for good when the peer refused to reset our direction of it (Other, saying so).
  Result<std::shared_ptr<Stream>> open_stream(uint16_t stream_identifier, PayloadProtocolIdentifier default_payload_type);
  // Whether stream `stream_identifier` is in use: opened and not yet reset in both directions.
  bool has_stream(uint16_t stream_identifier) const;
  // The next stream that the peer opened; none once the association is closed.
  util::awaitable<std::shared_ptr<Stream>> accept_stream();
  // Closes the connection and the association, which unbinds from it.
  util::awaitable<Result<void>> close();

  AssociationState state() const;
  uint32_t max_message_size() const;
  size_t inflight_queue_length() const;
  size_t bytes_sent() const { return *bytes_sent_; }
  size_t bytes_received() const { return *bytes_received_; }
  const AssociationStats& stats() const;
  // Why the association ended, when a failure ended it.
  std::optional<Error> close_error() const;
  const std::string& name() const;
  // True once the association no longer takes packets from the connection below.
  bool unbound() const;

  struct Tasks;

  ~Association();

 private:
  friend struct detail::TestAccess;
  Association() = default;
  std::shared_ptr<detail::AssociationInternal> internal_;
  std::shared_ptr<util::Conn> net_conn_;
  std::shared_ptr<size_t> bytes_sent_;
  std::shared_ptr<size_t> bytes_received_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace sctp
