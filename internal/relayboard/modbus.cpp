/*
 * Builds and checks the relay board's Modbus RTU frames. Requests pass through withCrc. Replies
 * are sized from their three-byte header, checked for CRC and exception, and decoded into four
 * relay states. AddressCandidates and NextAddress set the order in which the client tries
 * addresses.
 */
#include "internal/relayboard/modbus.h"

#include <algorithm>

#include <fmt/format.h>

namespace pylar::relayboard {
namespace {

// The CRC is appended low byte first, which is the order CheckReply uses to reassemble it.
Bytes withCrc(Bytes frame) {
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

Bytes ReadCoilsRequest(std::uint8_t address) {
  return withCrc({address, kReadCoils, 0x00, 0x00, 0x00, 0x04});
}

Bytes WriteCoilRequest(std::uint8_t address, int relay, bool on) {
  // Relay n is coil n-1; relay 3 on gives 00 02 FF 00 before the CRC.
  return withCrc({address, kWriteSingleCoil, 0x00, static_cast<std::uint8_t>(relay - 1),
                  static_cast<std::uint8_t>(on ? 0xFF : 0x00), 0x00});
}

base::Result<std::size_t> ReplySize(std::uint8_t want_address,
                                    std::span<const std::uint8_t> header) {
  if (header.size() < kReplyHeaderSize) {
    return base::Fail(base::Errorf("short response header: {}/{} bytes", header.size(),
                                   kReplyHeaderSize));
  }
  if (header[0] != want_address) {
    return base::Fail(base::Errorf("response address {}, want {}", header[0], want_address));
  }
  const std::uint8_t function = header[1];
  // An exception reply is the address, the function with bit 7 set, a code and the CRC: 5 bytes.
  if (function & 0x80) return std::size_t{5};
  // The address, function and count, then count data bytes and the CRC; a count of 1 gives 6
  // bytes.
  if (function == kReadCoils) return std::size_t{header[2]} + 5;
  if (function == kWriteSingleCoil) return std::size_t{8};
  return base::Fail(base::Errorf("unexpected Modbus function 0x{:02X}", function));
}

base::Status CheckReply(std::span<const std::uint8_t> reply) {
  // A frame too short to hold a CRC cannot carry a valid one.
  if (reply.size() < 2 ||
      Crc16(reply.first(reply.size() - 2)) !=
          (reply[reply.size() - 2] | (std::uint16_t{reply[reply.size() - 1]} << 8))) {
    return base::Fail(base::Errorf("invalid response CRC: {}", HexLower(reply)));
  }
  // The bytes FF FF alone pass the CRC check, since the CRC of nothing is 0xFFFF; this size guard
  // keeps reply[2] from being read.
  if (reply.size() >= 3 && (reply[1] & 0x80)) {
    return base::Fail(base::Errorf("Modbus exception code 0x{:02X}", reply[2]));
  }
  return {};
}

base::Result<std::array<bool, 4>> ParseCoilsReply(std::uint8_t address,
                                                  std::span<const std::uint8_t> reply) {
  if (reply.size() != 6 || reply[0] != address || reply[1] != kReadCoils || reply[2] != 0x01) {
    return base::Fail(base::Errorf("unexpected status response {}", HexLower(reply)));
  }
  std::array<bool, 4> relays{};
  // Bit k is relay k+1 and the upper four bits are ignored, so 0x09 gives {true, false, false,
  // true}.
  for (int k = 0; k < 4; ++k) relays[k] = (reply[3] >> k) & 1;
  return relays;
}

std::vector<std::uint8_t> AddressCandidates(std::uint8_t configured) {
  std::vector<std::uint8_t> out;
  // 1 gives {1, 0x55, 0xFF}, 0x55 gives {0x55, 0xFF} and 0xFF gives {0xFF, 0x55}.
  for (std::uint8_t a : {configured, std::uint8_t{0x55}, std::uint8_t{0xFF}}) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::uint8_t NextAddress(std::span<const std::uint8_t> candidates, std::uint8_t current) {
  if (candidates.empty()) return current;
  auto it = std::find(candidates.begin(), candidates.end(), current);
  // In {1, 0x55, 0xFF}, the address 0xFF wraps to 1, and so does any address not in the list.
  if (it == candidates.end() || ++it == candidates.end()) return candidates.front();
  return *it;
}

}  // namespace pylar::relayboard
