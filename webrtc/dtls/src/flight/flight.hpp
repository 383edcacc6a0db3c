// A flight of the DTLS handshake (RFC 6347 section 4.2.4): the records one side sends in one
// go, and the reading of the peer's answering flight out of the handshake cache.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dtls/src/alert/alert.hpp"
#include "dtls/src/config/config.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/handshake_cache/handshake_cache.hpp"
#include "dtls/src/record_layer/record_layer.hpp"
#include "dtls/src/state/state.hpp"
#include "util/src/runtime.hpp"

namespace dtls {

using util::awaitable;
namespace asio = boost::asio;

// One outgoing record. The send path gives it its sequence number.
struct Packet {
  RecordLayer record;
  bool should_encrypt = false;
  bool reset_local_sequence_number = false;
};

// Why a flight could not go on: an alert alone is sent and the handshake goes on; an error
// ends the handshake after the alert, if any, has been sent; neither means that the peer's
// flight is not complete yet.
struct FlightFailure {
  std::optional<Alert> alert;
  std::optional<Error> error;
};
inline std::unexpected<FlightFailure> flight_wait() { return std::unexpected(FlightFailure{}); }
inline std::unexpected<FlightFailure> flight_fail(AlertDescription d, std::optional<Error> e = std::nullopt) {
  return std::unexpected(FlightFailure{Alert{AlertLevel::Fatal, d}, std::move(e)});
}

// What a flight works on: the connection's session state, its cache and settings, and the
// hand-over to the receive path of records that were held until the keys of the next epoch
// existed.
struct FlightContext {
  State& state;
  HandshakeCache& cache;
  HandshakeConfig& cfg;
  std::function<awaitable<void>()> handle_queued_records;
};

class Flight;
using FlightPtr = std::unique_ptr<Flight>;
template <class T>
using FlightResult = std::expected<T, FlightFailure>;

class Flight {
 public:
  virtual ~Flight() = default;
  // "Flight 0" .. "Flight 6"; flights compare by this text.
  virtual std::string to_string() const = 0;
  virtual std::string debug() const = 0;
  virtual bool is_last_send_flight() const { return false; }
  virtual bool is_last_recv_flight() const { return false; }
  virtual bool has_retransmit() const { return true; }
  // The types of the peer's handshake messages this flight's parse reads; the read path caches
  // no others while this flight is current.
  virtual std::span<const HandshakeType> awaited_messages() const = 0;
  // How many of the peer's messages this flight's parse reads at most, numbered from the State's
  // handshake_recv_sequence on: nothing numbered past them belongs to this flight.
  virtual uint16_t awaited_count() const { return static_cast<uint16_t>(awaited_messages().size()); }
  virtual awaitable<FlightResult<FlightPtr>> parse(FlightContext& ctx) = 0;
  virtual awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext& ctx) = 0;
};

// Whether `flight`, the one the handshake waits on, reads now a message of the peer's numbered
// `message_sequence`, of type `type`, that came in records of `epoch`: one of the types it
// awaits, in the epoch that type comes in (the Finished protected, the others in the clear),
// numbered among the messages it reads. The receive path delivers no other: a message numbered
// past the flight waits for the flight that reads it, and one that no flight reads never takes
// the place of the peer's message of its sequence.
bool reads_message(const Flight& flight, const State& state, uint16_t initial_epoch, uint16_t message_sequence,
                   uint16_t epoch, HandshakeType type);

FlightPtr make_flight0();
FlightPtr make_flight1();
FlightPtr make_flight2();
FlightPtr make_flight3();
FlightPtr make_flight4();
FlightPtr make_flight5();
FlightPtr make_flight6();

// Wraps a handshake message into an epoch-0 (or `epoch`) handshake packet.
Packet handshake_packet(HandshakeMessage m, uint16_t epoch = 0, bool should_encrypt = false,
                        bool reset_local_sequence_number = false);

}  // namespace dtls
