/*
 * Implements the MC300 frame codec: Encode wraps a payload in markers, big-endian length and sum;
 * Decode scans a buffer for the first marker, checks length and sum, and reports how many leading
 * bytes the caller may drop. The two sentinel errors are function-local statics, so every call
 * returns the same object, while LengthError and ChecksumError carry the offending numbers into
 * their messages. Checksum serves both directions.
 */
#include "internal/mc300/frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/quote.h"

namespace pylar::mc300 {

std::string LengthError::Message() const {
  return fmt::format("mc300: implausible payload length {} (max {})", Len, kMaxPayload);
}

std::string ChecksumError::Message() const {
  return fmt::format("mc300: checksum mismatch (frame says {}, data sums to {})",
                     base::HexPrefixed4(Want), base::HexPrefixed4(Got));
}

const base::Error& IncompleteFrame() {
  // Built once, on first call, and returned by reference thereafter.
  static const base::Error e = base::Error::New("mc300: incomplete frame");
  return e;
}

const base::Error& NoFrameFound() {
  static const base::Error e = base::Error::New("mc300: no frame found");
  return e;
}

std::uint16_t Checksum(std::span<const std::uint8_t> payload) {
  std::uint16_t sum = 0;
  // The cast wraps the sum at 65536: 258 bytes of 0xFF total 65790, kept as 254.
  for (std::uint8_t b : payload) sum = static_cast<std::uint16_t>(sum + b);
  return sum;
}

base::Result<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> payload) {
  // The limit is checked before LEN narrows to 16 bits, so the stored length is always the
  // payload's real size.
  if (payload.size() > kMaxPayload) {
    return base::Fail(base::Error::Make<LengthError>(static_cast<long long>(payload.size())));
  }
  const auto len = static_cast<std::uint16_t>(payload.size());
  const std::uint16_t sum = Checksum(payload);
  std::vector<std::uint8_t> frame(payload.size() + kFrameOverhead);
  frame[0] = kMarker1;
  frame[1] = kMarker2;
  // High byte first: a 10-byte payload gets LEN 00 0A.
  frame[2] = static_cast<std::uint8_t>(len >> 8);
  frame[3] = static_cast<std::uint8_t>(len);
  std::ranges::copy(payload, frame.begin() + 4);
  frame[4 + payload.size()] = static_cast<std::uint8_t>(sum >> 8);
  frame[5 + payload.size()] = static_cast<std::uint8_t>(sum);
  return frame;
}

Decoded Decode(std::span<const std::uint8_t> buf) {
  const std::size_t n = buf.size();
  std::size_t i = 0;
  while (i + 1 < n && !(buf[i] == kMarker1 && buf[i + 1] == kMarker2)) ++i;
  // No complete marker: everything is consumed except a trailing D5, whose 03 may still be
  // arriving; 00 D5 consumes 1.
  if (i + 1 >= n) {
    const std::size_t keep = (n > 0 && buf[n - 1] == kMarker1) ? 1 : 0;
    return {.consumed = n - keep, .err = NoFrameFound()};
  }
  // Marker found but its two LEN bytes are not all there; bytes from the marker on are kept.
  if (n < i + 4) return {.consumed = i, .err = IncompleteFrame()};
  const std::size_t len = (std::size_t{buf[i + 2]} << 8) | buf[i + 3];
  if (len > kMaxPayload) {
    // Consuming only garbage and marker lets the next search scan the bogus LEN bytes too; 07 D5
    // 03 10 01 gives LEN 4097 and consumes 3.
    return {.consumed = i + 2, .err = base::Error::Make<LengthError>(static_cast<long long>(len))};
  }
  // A whole frame spans 6 + LEN bytes from the marker; 4 + LEN is where SUM starts.
  if (n < i + kFrameOverhead + len) return {.consumed = i, .err = IncompleteFrame()};
  auto payload = buf.subspan(i + 4, len);
  const auto want = static_cast<std::uint16_t>((buf[i + 4 + len] << 8) | buf[i + 5 + len]);
  const std::uint16_t got = Checksum(payload);
  if (want != got) {
    // Same resynchronisation as for a bad length: drop through the marker only.
    return {.consumed = i + 2, .err = base::Error::Make<ChecksumError>(want, got)};
  }
  return {.payload = std::vector<std::uint8_t>(payload.begin(), payload.end()),
          .consumed = i + kFrameOverhead + len};
}

}  // namespace pylar::mc300
