// The MC300 frame: one encoded wrapper message on the byte stream.
//
//   D5 03 | LEN (2, big-endian) | payload (LEN bytes) | SUM (2, big-endian)
//
// SUM is the sum of the payload bytes modulo 65536; markers and LEN are not
// summed. LEN is at most kMaxPayload. The functions here are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pylar::mc300 {

inline constexpr std::size_t kMaxPayload = 4096;
inline constexpr std::uint8_t kMarker1 = 0xD5;
inline constexpr std::uint8_t kMarker2 = 0x03;
// Markers, LEN and SUM.
inline constexpr std::size_t kFrameOverhead = 6;

// A LEN above kMaxPayload, found in a frame or asked of Encode.
class LengthError : public base::ErrorDetail {
 public:
  explicit LengthError(long long len) : Len(len) {}
  std::string Message() const override;
  long long Len;
};

// A frame whose SUM (Want) differs from the sum of its payload (Got).
class ChecksumError : public base::ErrorDetail {
 public:
  ChecksumError(std::uint16_t want, std::uint16_t got) : Want(want), Got(got) {}
  std::string Message() const override;
  std::uint16_t Want;
  std::uint16_t Got;
};

// "mc300: incomplete frame": the buffer holds the start of a frame only.
const base::Error& IncompleteFrame();
// "mc300: no frame found": the buffer holds no marker.
const base::Error& NoFrameFound();

std::uint16_t Checksum(std::span<const std::uint8_t> payload);

// The frame around `payload`, in one allocation; a LengthError when the
// payload is longer than kMaxPayload.
base::Result<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> payload);

struct Decoded {
  std::vector<std::uint8_t> payload{};  // a copy; empty on error
  // Leading bytes of the buffer the caller may drop, also on error.
  std::size_t consumed = 0;
  // IncompleteFrame, NoFrameFound, a LengthError or a ChecksumError.
  std::optional<base::Error> err{};
};

// Looks for the first frame in `buf` (which it never changes):
//   - no marker: NoFrameFound, consuming all but a trailing D5 (it may be
//     the first half of a marker still arriving);
//   - a marker without its whole header or payload: IncompleteFrame,
//     consuming the bytes before the marker;
//   - LEN too large or a bad SUM: the typed error, consuming through the
//     marker so the next search starts right after it;
//   - otherwise the payload, consuming the whole frame.
Decoded Decode(std::span<const std::uint8_t> buf);

}  // namespace pylar::mc300
