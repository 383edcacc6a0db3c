// CRC-32C (Castagnoli): the SCTP packet checksum and the ICE candidate foundation.
#pragma once

#include <cstdint>
#include <span>

namespace util {

// The CRC-32C of the bytes: reflected polynomial 0x82F63B78, initial value and final
// exclusive-or 0xFFFFFFFF. Uses the SSE4.2 crc32 instruction when the CPU has it.
uint32_t crc32c(std::span<const uint8_t> data);
// Continues a running checksum (pass the previous result; start with 0).
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data);
// The table-driven form, always available (exposed so tests can compare both).
uint32_t crc32c_table(uint32_t crc, std::span<const uint8_t> data);
bool crc32c_hardware_available();

}  // namespace util
