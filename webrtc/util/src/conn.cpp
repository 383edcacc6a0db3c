/*
 * Provides the default writable and the waiting send loops built on try_send and writable. Each
 * loop calls try_send again after every successful writable and returns writable's failure as its
 * own.
 */
#include "util/src/conn.hpp"

namespace util {

// With the default try_send, which always gives none, send and send_to stop after one attempt with
// this "Not applicable" I/O error.
awaitable<Result<void>> Conn::writable() { co_return std::unexpected(Error::not_applicable_io()); }

awaitable<Result<size_t>> Conn::send(std::span<const uint8_t> data) {
  while (true) {
    if (auto now = try_send(data)) co_return std::move(*now);
    auto w = co_await writable();
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
}

awaitable<Result<size_t>> Conn::send_to(std::span<const uint8_t> data, SocketAddr target) {
  while (true) {
    if (auto now = try_send_to(data, target)) co_return std::move(*now);
    auto w = co_await writable();
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
}

}  // namespace util
