#include "internal/manufacturingtest/jpeg_cutter.h"

#include <algorithm>
#include <cstring>

namespace pylar::manufacturingtest {
namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;

// The index of the first `kMarker, second` pair in [from, to), or `to`.
std::size_t FindMarker(const std::uint8_t* data, std::size_t from, std::size_t to,
                       std::uint8_t second) {
  while (from + 1 < to) {
    const void* hit = std::memchr(data + from, kMarker, to - from - 1);
    if (hit == nullptr) return to;
    std::size_t at = static_cast<const std::uint8_t*>(hit) - data;
    if (data[at + 1] == second) return at;
    from = at + 1;
  }
  return to;
}

}  // namespace

const base::Error& FrameTooLarge() {
  static const base::Error e = base::Error::New("JPEG frame exceeds 4 MiB");
  return e;
}

JpegCutter::JpegCutter() : buf_(kInitialBuffer) {}

base::Result<std::span<std::uint8_t>> JpegCutter::Space() {
  // Move the unread bytes to the front once the room behind them runs low,
  // rather than after every read.
  if (begin_ > 0 && (buf_.size() - end_ < kInitialBuffer / 4 || begin_ >= buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ = scan_ > begin_ ? scan_ - begin_ : 0;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxFrame) return base::Fail(FrameTooLarge());
    buf_.resize(std::min(buf_.size() * 2, kMaxFrame));
  }
  return std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_);
}

void JpegCutter::Commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

std::optional<std::span<const std::uint8_t>> JpegCutter::Next() {
  const std::uint8_t* data = buf_.data();
  if (end_ - begin_ < 2) return std::nullopt;
  if (data[begin_] != kMarker || data[begin_ + 1] != kStartOfImage) {
    std::size_t soi = FindMarker(data, begin_, end_, kStartOfImage);
    if (soi == end_) {
      // The last byte may be the first half of a start marker.
      begin_ = end_ - 1;
      return std::nullopt;
    }
    begin_ = soi;
  }
  // The end marker is searched for from the third byte of the frame on.
  std::size_t from = std::max(scan_, begin_ + 2);
  std::size_t eoi = FindMarker(data, from, end_, kEndOfImage);
  if (eoi == end_) {
    // Resume at the last byte, which may be the first half of the marker.
    scan_ = std::max(end_ - 1, begin_ + 2);
    return std::nullopt;
  }
  std::span<const std::uint8_t> frame(data + begin_, eoi + 2 - begin_);
  begin_ = eoi + 2;
  scan_ = 0;
  return frame;
}

CutStream CutJpegStream(std::string_view stream, std::size_t read_size) {
  CutStream out;
  JpegCutter cutter;
  read_size = std::max<std::size_t>(read_size, 1);
  // Room is asked for before every read, the one that meets the end of the
  // stream included, as a reader of a pipe does.
  for (;;) {
    auto space = cutter.Space();
    if (!space) {
      out.err = space.error();
      return out;
    }
    if (stream.empty()) return out;
    std::size_t n = std::min({space->size(), read_size, stream.size()});
    std::memcpy(space->data(), stream.data(), n);
    stream.remove_prefix(n);
    cutter.Commit(n);
    while (auto frame = cutter.Next()) {
      out.frames.emplace_back(reinterpret_cast<const char*>(frame->data()), frame->size());
    }
  }
}

}  // namespace pylar::manufacturingtest
