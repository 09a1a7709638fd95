// Cuts a motion-JPEG byte stream (frames back to back, as `v4l2-ctl
// --stream-to=-` writes them) into single JPEG frames.
//
// A frame runs from a start-of-image marker (FF D8) to the first
// end-of-image marker (FF D9) after it. Bytes before a start marker are
// discarded. The cutter reads into its own buffer, which starts at 64 KiB
// and grows to at most 4 MiB; a frame that does not fit is an error.
//
//   JpegCutter cutter;
//   for (;;) {
//     auto space = cutter.Space();            // fails once a frame exceeds 4 MiB
//     ssize_t n = read(fd, space->data(), space->size());
//     cutter.Commit(n);
//     while (auto frame = cutter.Next()) use(*frame);
//   }
//
// Not thread-safe: one reader owns a cutter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pylar::manufacturingtest {

class JpegCutter {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxFrame = 4 * 1024 * 1024;

  JpegCutter();

  // Free room at the end of the buffer to read into (never empty), after
  // moving the unread bytes to the front or growing the buffer. Fails with
  // FrameTooLarge when an unfinished frame already fills kMaxFrame bytes.
  // Call Next until it returns nothing before asking for room again.
  base::Result<std::span<std::uint8_t>> Space();
  // Marks `n` bytes of the last Space as read.
  void Commit(std::size_t n);

  // The next complete frame, or nothing until more bytes arrive. The span
  // points into the buffer and is valid until the next Space or Next.
  std::optional<std::span<const std::uint8_t>> Next();

  // Bytes held that belong to no complete frame yet.
  std::size_t Pending() const { return end_ - begin_; }
  std::size_t Capacity() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last read byte
  // Where the search for the end marker resumes, so a large frame that
  // arrives in many reads is not searched from its start every time.
  std::size_t scan_ = 0;
};

// "JPEG frame exceeds 4 MiB".
const base::Error& FrameTooLarge();

// The frames of a whole stream, handed to a cutter in reads of at most
// `read_size` bytes (for tests and the fuzz target). `err` is set when the
// stream held a frame that is too large; the frames before it are kept.
struct CutStream {
  std::vector<std::string> frames;
  std::optional<base::Error> err;
};
CutStream CutJpegStream(std::string_view stream, std::size_t read_size);

}  // namespace pylar::manufacturingtest
