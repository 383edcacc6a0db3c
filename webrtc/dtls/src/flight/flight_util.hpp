// Helpers shared by the flights; internal to the layer.
#pragma once

#include <openssl/crypto.h>

#include "dtls/src/flight/flight.hpp"

namespace dtls {

// A flight's fixed facts: its number, whether it is the last one sent or received, whether the
// state machine resends it on its timer, and how many of the peer's messages its parse reads.
template <int N, bool LastSend, bool LastRecv, bool Retransmit, uint16_t Awaited>
class FlightBase : public Flight {
 public:
  uint16_t awaited_count() const override { return Awaited; }
  std::string to_string() const override { return "Flight " + std::to_string(N); }
  std::string debug() const override { return "Flight" + std::to_string(N); }
  bool is_last_send_flight() const override { return LastSend; }
  bool is_last_recv_flight() const override { return LastRecv; }
  bool has_retransmit() const override { return Retransmit; }
};

inline Packet change_cipher_spec_packet() { return Packet{RecordLayer(0, ChangeCipherSpec{}), false, false}; }

// Constant-time equality of two byte strings of possibly different lengths.
inline bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

template <class T>
const T* message_of(const std::map<HandshakeType, HandshakeMessage>& m, HandshakeType t) {
  auto it = m.find(t);
  return it == m.end() ? nullptr : it->second.get<T>();
}

// The rules of the transcripts over ClientHello .. CertificateVerify, at `epoch`.
std::vector<HandshakeCacheRule> transcript_rules(uint16_t epoch, bool with_certificate_verify,
                                                 bool with_client_finished);

// Sets the pre-master secret from a ServerKeyExchange (client role).
awaitable<FlightResult<bool>> apply_server_key_exchange(FlightContext& ctx, const HandshakeMessageServerKeyExchange& m);

// The body of the client's ServerHello-flight parse, shared by flights 1 and 3.
awaitable<FlightResult<FlightPtr>> parse_server_hello_flight(FlightContext& ctx);

// The first ClientHello's parse, shared by server flights 0 and 2.
awaitable<FlightResult<FlightPtr>> parse_first_client_hello(FlightContext& ctx);

}  // namespace dtls
