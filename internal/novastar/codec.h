// NovaStar's register protocol: a request frame reads or writes a block of
// bytes at a 32-bit register address of the sending card or of one of its
// receiving cards, and the card answers with a reply frame of the same
// shape. Multi-byte fields are little-endian.
//
//   offset  size  field
//   0       2     header: 55 AA (request), AA 55 (reply)
//   2       1     acknowledgement (0 in requests; 0 in a reply = accepted)
//   3       1     serial number
//   4       1     source address (0xFE)
//   5       1     destination address
//   6       1     device type (0 sending card, 1 receiving card)
//   7       1     output port of the sending card
//   8       2     receiving-card index on that port
//   10      1     code (0 read, 1 write)
//   11      1     reserved (0)
//   12      4     register
//   16      2     length (read: bytes wanted; write and reply: payload bytes)
//   18      n     payload
//   18+n    2     checksum: 0x5555 + sum of bytes 2 .. 17+n, modulo 65536
//
// Pure functions: nothing here touches a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace pylar::novastar {

inline constexpr std::uint8_t kSourceAddress = 0xFE;
inline constexpr std::uint8_t kDeviceSendingCard = 0;
inline constexpr std::uint8_t kDeviceReceivingCard = 1;
inline constexpr std::uint8_t kCodeRead = 0;
inline constexpr std::uint8_t kCodeWrite = 1;
// Header, fixed fields and checksum around the payload.
inline constexpr std::size_t kFrameOverhead = 20;
inline constexpr std::size_t kHeaderSize = 18;

struct Request {
  std::uint8_t Serial = 0;
  std::uint8_t Destination = 0;
  std::uint8_t DeviceType = 0;
  std::uint8_t Port = 0;
  std::uint16_t Board = 0;
  std::uint8_t Code = kCodeRead;
  std::uint32_t Register = 0;
  // For a read, the number of bytes wanted; ignored for a write, whose
  // frame carries the payload's length.
  std::uint16_t Length = 0;
  std::vector<std::uint8_t> Payload{};

  friend bool operator==(const Request&, const Request&) = default;
};

// The fields of a reply as the card sent them; Payload is a copy.
struct Response {
  std::uint8_t Ack = 0;
  std::uint8_t Serial = 0;
  std::uint8_t Source = 0;
  std::uint8_t Destination = 0;
  std::uint8_t DeviceType = 0;
  std::uint8_t Port = 0;
  std::uint16_t Board = 0;
  std::uint8_t Code = 0;
  std::uint32_t Register = 0;
  std::vector<std::uint8_t> Payload{};

  friend bool operator==(const Response&, const Response&) = default;
};

// Base errors of DecodeResponse, for comparison with Error::Is.
const base::Error& ErrFrameTruncated();   // "NovaStar frame is truncated"
const base::Error& ErrInvalidHeader();    // "invalid NovaStar frame header"
const base::Error& ErrInvalidLength();    // "invalid NovaStar frame length"
const base::Error& ErrInvalidChecksum();  // "invalid NovaStar frame checksum"

// 0x5555 plus the sum of `bytes`, modulo 65536.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes);

// The request frame. Fails with "unsupported request code 0x%02X" for a
// code above 1, and "write payload is too large" for a write payload
// beyond 65535 bytes.
base::Result<std::vector<std::uint8_t>> EncodeRequest(const Request& req);

// Checks, in this order: size at least 20 (ErrFrameTruncated), header AA 55
// (ErrInvalidHeader), size = length + 20 ("%w: declared %d bytes, frame has
// %d" around ErrInvalidLength), checksum ("%w: got 0x%04X, want 0x%04X"
// around ErrInvalidChecksum).
base::Result<Response> DecodeResponse(std::span<const std::uint8_t> frame);

}  // namespace pylar::novastar
