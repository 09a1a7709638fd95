// Cutting one reply frame out of the bytes a sending card sends.
//
// Whatever frame follows the first reply header is the reply: the reader
// never skips a complete frame, and the caller checks that it answers its
// request. Noise before the header is dropped without notice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace pylar::novastar {

// Replies carry at most this many payload bytes; the length field is
// checked against it before any buffer is sized from it.
inline constexpr std::size_t kMaxReplyPayload = 4096;

// The reading side of a port. Read returns within about one port read
// time-out, with the bytes that arrived (possibly none) or an error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyNow = std::function<SteadyTime()>;

// The bytes of one complete reply frame (header AA 55 up to the checksum),
// not yet decoded. The deadline is looked at before every read, so the
// call lasts at most until the deadline plus one read. Errors: "timed out
// awaiting NovaStar response header", "timed out after %d of %d bytes",
// "NovaStar response payload too large: %d", or the reader's own error
// unchanged. `now` empty means the steady clock.
base::Result<std::vector<std::uint8_t>> ReadResponse(ByteReader& reader, SteadyTime deadline,
                                                     const SteadyNow& now = {});

}  // namespace pylar::novastar
