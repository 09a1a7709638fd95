// The NovaStar reply reader, the frame decoder and every payload decoder,
// fed with the input as the byte stream from a sending card.
//
// Input layout: the first byte picks how the rest is cut into reads (low
// four bits: 1 to 15 bytes per read, 0 = as much as asked for) and, in bit
// 7, whether the stream ends in a read error instead of silence; the rest
// is the stream. A fake clock advances one port read time-out on every
// read that returns nothing, so each reply read ends on its deadline once
// the stream is used up.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/novastar/codec.h"
#include "internal/novastar/registers.h"
#include "internal/novastar/reply_reader.h"

namespace {

using namespace pylar;
using namespace pylar::novastar;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class FeedReader final : public ByteReader {
 public:
  FeedReader(std::span<const std::uint8_t> data, std::size_t step, bool fail_at_end)
      : data_(data), step_(step), fail_at_end_(fail_at_end) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    check(!buf.empty());
    if (data_.empty()) {
      if (fail_at_end_) return base::Fail(base::Error::New("input/output error"));
      now_ += std::chrono::milliseconds(100);
      return 0;
    }
    const std::size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

  bool exhausted() const { return data_.empty(); }
  SteadyTime now() const { return now_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
  bool fail_at_end_;
  SteadyTime now_{};
};

void decodePayload(std::span<const std::uint8_t> p) {
  if (auto b = DecodeBrightness(p)) check(p.size() == kBrightnessSize);
  if (auto a = DecodeAmbientLight(p)) {
    check(a->Raw < 0x8000 && a->Lux == 2 * a->Raw);
  }
  if (auto t = DecodeReceivingTelemetry(p, 1, 2)) {
    check(t->TemperatureC >= -127 && t->TemperatureC <= 127);
    check(t->VoltageV >= 0 && t->VoltageV <= 12.75f);
  }
  if (auto m = DecodeModuleMonitoring(p, 1, 2)) {
    check(m->Modules.size() == 4);
    for (const auto& v : m->Modules) check(v.Voltage1V <= 12.75f && v.Voltage2V <= 12.75f);
  }
  (void)CheckModuleFlashPage(0, p);
  if (auto f = DecodeModuleFlashStatus(p)) {
    check(f->Modules.size() == 4);
    for (const auto& m : f->Modules) {
      check(m.RawHex().size() == 8);
      check((m.State == ModulePresenceState::kPresent) == (m.Raw[0] == 5));
      check((m.State == ModulePresenceState::kAbsent) == (m.Raw[0] == 3));
    }
  }
}

// One reply as the client would take it: cut out, decoded, its payload
// turned into every record.
void checkFrame(const std::vector<std::uint8_t>& frame) {
  check(frame.size() >= kFrameOverhead);
  check(frame[0] == 0xAA && frame[1] == 0x55);
  const std::size_t length = frame[16] | (frame[17] << 8);
  check(length <= kMaxReplyPayload);
  check(frame.size() == length + kFrameOverhead);

  auto reply = DecodeResponse(frame);
  if (!reply) {
    // The reader already guarantees size, header and length.
    check(reply.error().Is(ErrInvalidChecksum()));
    return;
  }
  check(reply->Payload.size() == length);
  decodePayload(reply->Payload);
}

void readStream(std::span<const std::uint8_t> stream, std::size_t step, bool fail_at_end) {
  FeedReader reader(stream, step, fail_at_end);
  const SteadyNow now = [&reader] { return reader.now(); };
  // Replies one after another, as consecutive exchanges would read them.
  for (int i = 0; i < 64; ++i) {
    const SteadyTime deadline = reader.now() + std::chrono::seconds(1);
    auto frame = ReadResponse(reader, deadline, now);
    if (frame) {
      checkFrame(*frame);
    } else {
      check(!frame.error().Message().empty());
      // A failure never reads past the deadline by more than one read.
      check(reader.now() <= deadline + std::chrono::milliseconds(100));
    }
    if (reader.exhausted()) break;
  }
}

// A write request with its header turned round decodes as a reply with the
// same fields: the checksum does not cover the header.
void roundTrip(std::span<const std::uint8_t> in) {
  if (in.size() < 10) return;
  Request req{.Serial = in[0],
              .Destination = in[1],
              .DeviceType = in[2],
              .Port = in[3],
              .Board = static_cast<std::uint16_t>(in[4] | (in[5] << 8)),
              .Code = kCodeWrite,
              .Register = static_cast<std::uint32_t>(in[6] | (in[7] << 8) | (in[8] << 16) |
                                                     (static_cast<std::uint32_t>(in[9]) << 24)),
              .Length = 0,
              .Payload = std::vector<std::uint8_t>(in.begin() + 10, in.end())};
  auto frame = EncodeRequest(req);
  if (!frame) {
    check(req.Payload.size() > 0xFFFF);
    return;
  }
  check(frame->size() == req.Payload.size() + kFrameOverhead);
  std::swap((*frame)[0], (*frame)[1]);
  auto reply = DecodeResponse(*frame);
  check(reply.has_value());
  check(reply->Ack == 0 && reply->Serial == req.Serial && reply->Source == kSourceAddress &&
        reply->Destination == req.Destination && reply->DeviceType == req.DeviceType &&
        reply->Port == req.Port && reply->Board == req.Board && reply->Code == kCodeWrite &&
        reply->Register == req.Register && reply->Payload == req.Payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data, size);
  const std::size_t step = (input[0] & 0x0F) == 0 ? SIZE_MAX : (input[0] & 0x0F);
  const bool fail_at_end = (input[0] & 0x80) != 0;
  std::span<const std::uint8_t> stream = input.subspan(1);
  readStream(stream, step, fail_at_end);
  (void)DecodeResponse(stream);
  decodePayload(stream);
  roundTrip(stream);
  return 0;
}
