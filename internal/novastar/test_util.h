// Helpers shared by this package's tests: reply frames as a sending card
// builds them, and a scripted reader on a fake clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/novastar/codec.h"
#include "internal/novastar/reply_reader.h"
#include "internal/testutil/bytes.h"

namespace pylar::novastar::testing {

using testutil::Bytes;
using testutil::Concat;
using testutil::Hex;

// The reply frame carrying r's fields, with a correct checksum.
inline Bytes ReplyFrame(const Response& r) {
  Bytes out = {0xAA, 0x55, r.Ack, r.Serial, r.Source, r.Destination, r.DeviceType, r.Port};
  out.push_back(static_cast<std::uint8_t>(r.Board));
  out.push_back(static_cast<std::uint8_t>(r.Board >> 8));
  out.push_back(r.Code);
  out.push_back(0);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(r.Register >> shift));
  }
  out.push_back(static_cast<std::uint8_t>(r.Payload.size()));
  out.push_back(static_cast<std::uint8_t>(r.Payload.size() >> 8));
  out.insert(out.end(), r.Payload.begin(), r.Payload.end());
  const std::uint16_t sum = Checksum(std::span<const std::uint8_t>(out).subspan(2));
  out.push_back(static_cast<std::uint8_t>(sum));
  out.push_back(static_cast<std::uint8_t>(sum >> 8));
  return out;
}

// The reply a card gives to `req`: same serial, addressing and register.
inline Response AnswerTo(const Request& req, Bytes payload, std::uint8_t ack = 0) {
  return Response{.Ack = ack,
                  .Serial = req.Serial,
                  .Source = 0,
                  .Destination = kSourceAddress,
                  .DeviceType = req.DeviceType,
                  .Port = req.Port,
                  .Board = req.Board,
                  .Code = req.Code,
                  .Register = req.Register,
                  .Payload = std::move(payload)};
}

// A reader that plays back scripted chunks, each read taking at most as
// many bytes as the chunk holds. An empty chunk, or the end of the script,
// is a read that saw nothing and lets the fake clock advance one read
// time-out. An error entry fails that read.
class ScriptedReader final : public ByteReader {
 public:
  struct Step {
    Bytes bytes{};
    std::optional<base::Error> err{};
  };

  explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (steps_.empty()) {
      now_ += std::chrono::milliseconds(100);
      return 0;
    }
    Step& s = steps_.front();
    if (s.err) {
      auto e = *s.err;
      steps_.pop_front();
      return base::Fail(e);
    }
    if (s.bytes.empty()) {
      steps_.pop_front();
      now_ += std::chrono::milliseconds(100);
      return 0;
    }
    const std::size_t n = std::min(buf.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, buf.begin());
    consumed_ += n;
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (s.bytes.empty()) steps_.pop_front();
    return n;
  }

  SteadyNow Clock() {
    return [this] { return now_; };
  }
  SteadyTime Start() const { return SteadyTime{}; }
  int reads() const { return reads_; }
  std::size_t consumed() const { return consumed_; }

 private:
  std::deque<Step> steps_;
  SteadyTime now_{};
  int reads_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace pylar::novastar::testing
