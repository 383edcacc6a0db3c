// The chunk type byte.
#pragma once

#include <cstdint>
#include <string>

namespace sctp {

// Any byte value is a chunk type; the named ones have constants.
enum class ChunkType : uint8_t {
  PayloadData = 0,
  Init = 1,
  InitAck = 2,
  Sack = 3,
  Heartbeat = 4,
  HeartbeatAck = 5,
  Abort = 6,
  Shutdown = 7,
  ShutdownAck = 8,
  Error = 9,
  CookieEcho = 10,
  CookieAck = 11,
  Ecne = 12,
  Cwr = 13,
  ShutdownComplete = 14,
  Reconfig = 130,
  ForwardTsn = 192,
};

// "DATA", "INIT", ... or "Unknown ChunkType: <n>".
std::string chunk_type_name(ChunkType t);
// "ChunkType(<n>)".
std::string chunk_type_debug(ChunkType t);

}  // namespace sctp
