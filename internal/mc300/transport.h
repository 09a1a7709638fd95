// The byte stream under the MC300 wire client. The serial transport and the
// trace capture and replay transports implement it.
//
// What the client relies on:
//   - Write is called once per request with the whole frame; it writes all
//     of it and returns its length, or returns an error. A smaller count
//     without an error is taken as a failed write.
//   - Read delivers the bytes that have arrived, or 0 bytes and no error when
//     nothing came within the transport's own read time-out. It returns
//     within a bounded time: the client looks at its deadline only between
//     reads. Bytes come in order; read boundaries mean nothing.
//   - A Read may return bytes and an error together; the client keeps the
//     bytes and disregards the error. EndOfStream with no bytes ends the
//     exchange unwrapped.
//   - Close may be called from another thread while a Read or Write is in
//     progress (shutdown unblocks a waiting poller that way); afterwards Read
//     and Write fail. Apart from Close the client never calls a transport
//     from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/error.h"

namespace pylar::mc300 {

// The outcome of one Read or Write: how many bytes moved, and the error, if
// any. Both may be set at once.
struct IoResult {
  std::size_t n = 0;
  std::optional<base::Error> err{};
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status Close() = 0;
  virtual IoResult Read(std::span<std::uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const std::uint8_t> data) = 0;
};

// The end of the stream ("EOF"): the peer is gone for good.
const base::Error& EndOfStream();
// A write that moved fewer bytes than it was given ("short write").
const base::Error& ShortWrite();
// Every Read and Write after Close ("mc300 serial transport closed"); the
// serial and the replay transport share it.
const base::Error& TransportClosed();

}  // namespace pylar::mc300
