// Modbus RTU frames of the four-relay board, as pure functions from values
// to bytes and back, so they can be tested with tables and fuzzed apart
// from the serial line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/quote.h"

namespace pylar::relayboard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;
// The first three bytes of every reply name its size.
inline constexpr std::size_t kReplyHeaderSize = 3;

// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001.
std::uint16_t Crc16(std::span<const std::uint8_t> data);

// Read coils 0 to 3 of `address`, CRC appended low byte first.
Bytes ReadCoilsRequest(std::uint8_t address);
// Write the coil of `relay` (1 to 4; the caller checks the range).
Bytes WriteCoilRequest(std::uint8_t address, int relay, bool on);

// The full size of the reply that starts with `header` (at least
// kReplyHeaderSize bytes) to a request sent to `want_address`. Fails with
// "response address %d, want %d" or "unexpected Modbus function 0x%02X".
base::Result<std::size_t> ReplySize(std::uint8_t want_address,
                                    std::span<const std::uint8_t> header);

// Checks a whole reply: its CRC ("invalid response CRC: %s") and then
// whether it is an exception ("Modbus exception code 0x%02X").
base::Status CheckReply(std::span<const std::uint8_t> reply);

// The four coil states (relays 1 to 4, true = on) from a read coils reply
// of `address`, which must be exactly six bytes with function 0x01 and one
// data byte; anything else: "unexpected status response %s".
base::Result<std::array<bool, 4>> ParseCoilsReply(std::uint8_t address,
                                                  std::span<const std::uint8_t> reply);

// Lower-case hexadecimal without separators, as the error texts show frames.
using base::HexLower;

// The addresses tried in turn: the configured one, 0x55 and 0xFF, each kept
// only at its first appearance.
std::vector<std::uint8_t> AddressCandidates(std::uint8_t configured);
// The candidate after `current`, wrapping; an address not in the list is
// followed by the first.
std::uint8_t NextAddress(std::span<const std::uint8_t> candidates, std::uint8_t current);

}  // namespace pylar::relayboard
