/*
 * Builds NovaStar request frames and parses reply frames as plain byte vectors, with no I/O.
 * EncodeRequest lays out the fixed 18-byte head, then the payload, then a 16-bit checksum over
 * everything after the two header bytes. DecodeResponse checks size, header, declared length and
 * checksum, in that order, before copying the fields out. The error sentinels are function-local
 * statics, so every failure wraps one stable object that Error::Is can match.
 */
#include "internal/novastar/codec.h"

#include <fmt/format.h>

namespace pylar::novastar {
namespace {

// Request and reply headers are the same two bytes in swapped order, so a request echoed back
// unchanged fails the reply header check.
constexpr std::uint8_t kRequestHeader0 = 0x55;
constexpr std::uint8_t kRequestHeader1 = 0xAA;
constexpr std::uint8_t kReplyHeader0 = 0xAA;
constexpr std::uint8_t kReplyHeader1 = 0x55;

// Low byte first (little-endian): 0x0102 becomes 02 01. put32 and both get helpers use the same
// order.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The caller must keep at+1 inside b; DecodeResponse calls this only after its size check.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

const base::Error& ErrFrameTruncated() {
  // Built once on first call and returned by reference, so wrapped errors all point at this one
  // object.
  static const base::Error e = base::Error::New("NovaStar frame is truncated");
  return e;
}

const base::Error& ErrInvalidHeader() {
  static const base::Error e = base::Error::New("invalid NovaStar frame header");
  return e;
}

const base::Error& ErrInvalidLength() {
  static const base::Error e = base::Error::New("invalid NovaStar frame length");
  return e;
}

const base::Error& ErrInvalidChecksum() {
  static const base::Error e = base::Error::New("invalid NovaStar frame checksum");
  return e;
}

// The sum is kept in 32 bits and truncated on return, which gives the modulo 65536: bytes {0xFF,
// 0x01} give 0x5555 + 0x100 = 0x5655.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0x5555;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum);
}

base::Result<std::vector<std::uint8_t>> EncodeRequest(const Request& req) {
  // Only read (0) and write (1) pass, because both codes sit at the bottom of the range.
  if (req.Code > kCodeWrite) {
    return base::Fail(base::Errorf("unsupported request code 0x{:02X}", req.Code));
  }
  // For a read, Length is sent as given even if a Payload is also carried; for a write it is
  // replaced by the payload size.
  std::uint16_t length = req.Length;
  if (req.Code == kCodeWrite) {
    // The length field is 16 bits, so 65535 is the largest payload a write can announce.
    if (req.Payload.size() > 0xFFFF) return base::Fail(base::Error::New("write payload is too large"));
    length = static_cast<std::uint16_t>(req.Payload.size());
  }

  std::vector<std::uint8_t> out;
  out.reserve(kFrameOverhead + req.Payload.size());
  out.push_back(kRequestHeader0);
  out.push_back(kRequestHeader1);
  out.push_back(0);  // acknowledgement
  out.push_back(req.Serial);
  out.push_back(kSourceAddress);
  out.push_back(req.Destination);
  out.push_back(req.DeviceType);
  out.push_back(req.Port);
  put16(out, req.Board);
  out.push_back(req.Code);
  out.push_back(0);  // reserved
  put32(out, req.Register);
  put16(out, length);
  out.insert(out.end(), req.Payload.begin(), req.Payload.end());
  // The checksum skips the two header bytes and must be computed after the payload is appended,
  // because it covers the payload.
  put16(out, Checksum(std::span<const std::uint8_t>(out).subspan(2)));
  return out;
}

base::Result<Response> DecodeResponse(std::span<const std::uint8_t> frame) {
  // Size comes first so that the fixed-offset reads below stay in bounds; a short frame with a bad
  // header is reported as truncated.
  if (frame.size() < kFrameOverhead) return base::Fail(ErrFrameTruncated());
  if (frame[0] != kReplyHeader0 || frame[1] != kReplyHeader1) return base::Fail(ErrInvalidHeader());
  const std::uint16_t length = get16(frame, 16);
  // With five payload bytes the frame must be exactly 25 bytes.
  if (frame.size() != std::size_t{length} + kFrameOverhead) {
    const base::Error& cause = ErrInvalidLength();
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: declared {} bytes, frame has {}", cause.Message(), length, frame.size()),
        cause));
  }
  const std::size_t sum_at = frame.size() - 2;
  const std::uint16_t got = get16(frame, sum_at);
  // The summed range runs from offset 2 up to, but not including, the two checksum bytes.
  const std::uint16_t want = Checksum(frame.subspan(2, sum_at - 2));
  if (got != want) {
    const base::Error& cause = ErrInvalidChecksum();
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: got 0x{:04X}, want 0x{:04X}", cause.Message(), got, want), cause));
  }

  Response r;
  r.Ack = frame[2];
  r.Serial = frame[3];
  r.Source = frame[4];
  r.Destination = frame[5];
  r.DeviceType = frame[6];
  r.Port = frame[7];
  r.Board = get16(frame, 8);
  r.Code = frame[10];
  r.Register = get32(frame, 12);
  // Copies offsets 18 up to the checksum, so the Response never aliases the caller's buffer; the
  // reserved byte and the length field are not kept.
  r.Payload.assign(frame.begin() + kHeaderSize, frame.begin() + static_cast<std::ptrdiff_t>(sum_at));
  return r;
}

}  // namespace pylar::novastar
