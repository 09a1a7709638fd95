/*
 * Reads one NovaStar reply frame from a ByteReader. It scans byte by byte for the AA 55 header,
 * then reads the fixed header fields and takes the payload length from them, then reads the
 * payload plus a two-byte checksum. The header scan and readFull both check the deadline before
 * each read, so empty reads only loop until time runs out.
 */
#include "internal/novastar/reply_reader.h"

#include "internal/novastar/codec.h"

namespace pylar::novastar {
namespace {

// Fills buf completely, looking at the deadline before each read; the
// time-out message counts the bytes of buf only.
base::Status readFull(ByteReader& reader, std::span<std::uint8_t> buf, SteadyTime deadline,
                      const SteadyNow& now) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (now() > deadline) {
      return base::Fail(base::Errorf("timed out after {} of {} bytes", got, buf.size()));
    }
    auto n = reader.Read(buf.subspan(got));
    if (!n) return base::Fail(n.error());
    got += *n;
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::uint8_t>> ReadResponse(ByteReader& reader, SteadyTime deadline,
                                                     const SteadyNow& now_in) {
  // An empty function falls back to the real steady clock.
  const SteadyNow now = now_in ? now_in : SteadyNow([] { return std::chrono::steady_clock::now(); });

  // One byte per read, so nothing after the header is consumed here.
  bool armed = false;
  for (;;) {
    if (now() > deadline) {
      return base::Fail(base::Error::New("timed out awaiting NovaStar response header"));
    }
    std::uint8_t b = 0;
    auto n = reader.Read(std::span<std::uint8_t>(&b, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) continue;
    // A repeated AA keeps the scan armed, so AA AA 55 is found. Any other byte, or a 55 while
    // unarmed, resets it.
    if (b == 0xAA) {
      armed = true;
    } else if (b == 0x55 && armed) {
      break;
    } else {
      armed = false;
    }
  }

  std::vector<std::uint8_t> frame(kHeaderSize);
  frame[0] = 0xAA;
  frame[1] = 0x55;
  if (auto st = readFull(reader, std::span<std::uint8_t>(frame).subspan(2), deadline, now); !st) {
    return base::Fail(st.error());
  }
  // The payload length is little-endian in the last two header bytes, so 05 00 gives 5.
  const std::size_t length = frame[16] | (frame[17] << 8);
  if (length > kMaxReplyPayload) {
    return base::Fail(base::Errorf("NovaStar response payload too large: {}", length));
  }
  // The two extra bytes are the checksum, so a 5-byte payload means 7 more bytes to read.
  frame.resize(kHeaderSize + length + 2);
  if (auto st = readFull(reader, std::span<std::uint8_t>(frame).subspan(kHeaderSize), deadline, now);
      !st) {
    return base::Fail(st.error());
  }
  return frame;
}

}  // namespace pylar::novastar
