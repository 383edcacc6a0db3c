/*
 * Builds, encodes and decodes the handshake random, which is a time in whole seconds followed by
 * random bytes. `generate` takes the time from the caller and fills the bytes from
 * `util::random_bytes`. `marshal_fixed` packs the seconds as a big-endian 32-bit count ahead of
 * the bytes, `marshal` appends that array, and `unmarshal` reverses the layout.
 */
#include "dtls/src/handshake/handshake_random.hpp"

#include <algorithm>

#include "util/src/byteorder.hpp"
#include "util/src/rand.hpp"

namespace dtls {

Result<HandshakeRandom> HandshakeRandom::generate(std::chrono::system_clock::time_point now) {
  HandshakeRandom r;
  r.gmt_unix_time = now;
  // If the random source fails, the caller gets an error rather than a partly filled value.
  if (!util::random_bytes(r.random_bytes)) return fail(Error::other("random source failed"));
  return r;
}

std::array<uint8_t, kHandshakeRandomLength> HandshakeRandom::marshal_fixed() const {
  std::array<uint8_t, kHandshakeRandomLength> out{};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(gmt_unix_time.time_since_epoch()).count();
  // Truncation toward zero gives 0 for the first second before the epoch, too.
  uint32_t s = secs > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(secs)) : 0;
  util::store_be32(out.data(), s);
  std::copy(random_bytes.begin(), random_bytes.end(), out.begin() + 4);
  return out;
}

void HandshakeRandom::marshal(std::vector<uint8_t>& out) const {
  auto b = marshal_fixed();
  out.insert(out.end(), b.begin(), b.end());
}

Result<HandshakeRandom> HandshakeRandom::unmarshal(std::span<const uint8_t> in) {
  // Only the first `kHandshakeRandomLength` bytes are read, and any extra bytes are ignored.
  if (in.size() < kHandshakeRandomLength) return fail(Error::unexpected_eof());
  HandshakeRandom r;
  // The fraction of a second is lost on a round trip, and the decoded time always lies between 0
  // and 2^32 − 1 seconds after the epoch.
  r.gmt_unix_time = std::chrono::system_clock::time_point(std::chrono::seconds(util::load_be32(in.data())));
  std::copy_n(in.begin() + 4, kRandomBytesLength, r.random_bytes.begin());
  return r;
}

}  // namespace dtls
