// Errors of the interceptors and of the RTP/RTCP readers and writers they wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "rtcp/src/error.hpp"
#include "rtp/src/error.hpp"
#include "srtp/src/error.hpp"
#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace interceptor {

// An X-macro table of the payload-free error kinds, each a name and its message text. It is
// expanded into the enum entries and into the message and debug switch cases, so a kind added here
// appears in all three.
#define FL_INTERCEPTOR_ERROR_UNIT(X)                              \
  X(ErrInvalidParentRtcpReader, "Invalid Parent RTCP Reader")     \
  X(ErrInvalidParentRtpReader, "Invalid Parent RTP Reader")       \
  X(ErrInvalidNextRtpWriter, "Invalid Next RTP Writer")           \
  X(ErrInvalidCloseRx, "Invalid CloseRx Channel")                 \
  X(ErrInvalidPacketRx, "Invalid PacketRx Channel")               \
  X(ErrIoEOF, "IO EOF")                                           \
  X(ErrShortBuffer, "Buffer is too short")                        \
  X(ErrInvalidSize, "Invalid buffer size")

// The table's kinds come first. The five after them carry a payload: four wrap another layer's
// error and Other holds free text.
enum class ErrorKind : uint8_t { FL_INTERCEPTOR_ERROR_UNIT(FL_ERROR_ENUM_ENTRY) Srtp, Rtcp, Rtp, Util, Other };

class Error final
    : public util::ErrorBase<Error, ErrorKind, srtp::Error, rtcp::Error, rtp::Error, util::Error, std::string> {
 public:
  using ErrorBase::ErrorBase;
  // Each factory pairs a kind with its matching payload, so the kind tag and the stored
  // alternative always agree.
  static Error srtp(srtp::Error e) { return {Kind::Srtp, std::move(e)}; }
  static Error rtcp(rtcp::Error e) { return {Kind::Rtcp, std::move(e)}; }
  static Error rtp(rtp::Error e) { return {Kind::Rtp, std::move(e)}; }
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  std::string message() const override;
  std::string debug() const override;
};

// Result<T> holds either the value or an Error, as std::expected does.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace interceptor
