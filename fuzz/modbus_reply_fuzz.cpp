// The relay board's Modbus reply checks, as the serial exchanger applies
// them to a byte stream, and the client's address walk, echo check and
// read-back fed with replies cut from the same input.
//
// Input layout: the first byte is the address the request went to (and the
// client's configured address, 0 taken as 1); the rest is the reply stream.
// For the client, the stream is read as chunks: a length byte, then that
// many reply bytes; a length of 0xFF is a failed exchange.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/context.h"
#include "internal/relayboard/client.h"
#include "internal/relayboard/modbus.h"

namespace {

using namespace pylar;
using namespace pylar::relayboard;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The checks of one attempt, in the order the serial exchanger makes them.
void decodeReply(std::uint8_t want, std::span<const std::uint8_t> stream) {
  if (stream.size() < kReplyHeaderSize) return;
  auto size = ReplySize(want, stream.first(kReplyHeaderSize));
  if (!size) return;
  check(*size >= 5 && *size <= 260);
  check(stream[0] == want);
  if (stream.size() < *size) return;
  const auto reply = stream.first(*size);
  auto st = CheckReply(reply);
  if (st) {
    check(Crc16(reply.first(reply.size() - 2)) == (reply[reply.size() - 2] | reply.back() << 8));
    check(!(reply[1] & 0x80));
  }
  auto relays = ParseCoilsReply(want, reply);
  check(relays.has_value() == (reply.size() == 6 && reply[1] == kReadCoils && reply[2] == 1));
  check(HexLower(reply).size() == reply.size() * 2);
}

// Serves replies cut from the input.
class ChunkExchanger final : public Exchanger {
 public:
  explicit ChunkExchanger(std::span<const std::uint8_t> data) : data_(data) {}
  base::Result<Bytes> Exchange(const base::Context&, std::span<const std::uint8_t> req) override {
    check(CheckReply(req).has_value());  // requests carry a valid CRC
    if (data_.empty() || data_[0] == 0xFF) {
      if (!data_.empty()) data_ = data_.subspan(1);
      return base::Fail(base::Error::New("no reply"));
    }
    const std::size_t n = std::min<std::size_t>(data_[0], data_.size() - 1);
    Bytes reply(data_.begin() + 1, data_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    data_ = data_.subspan(1 + n);
    return reply;
  }

 private:
  std::span<const std::uint8_t> data_;
};

void runClient(std::uint8_t configured, std::span<const std::uint8_t> stream) {
  auto client = New({.Port = "fuzz", .Baud = 9600, .Address = configured,
                     .Timeout = std::chrono::milliseconds(1)},
                    std::make_unique<ChunkExchanger>(stream));
  check(client.has_value());
  const auto candidates = AddressCandidates(configured);
  auto inCandidates = [&](std::uint8_t a) {
    return std::find(candidates.begin(), candidates.end(), a) != candidates.end();
  };
  const auto ctx = base::Context::Background();
  (void)(*client)->Status(ctx);
  check(inCandidates((*client)->Address()));
  const int relay = stream.empty() ? 1 : 1 + stream.back() % 4;
  (void)(*client)->Set(ctx, relay, stream.size() % 2 == 0);
  check(inCandidates((*client)->Address()));
  (void)(*client)->Status(ctx);
  check(inCandidates((*client)->Address()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t want = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  decodeReply(want, stream);
  runClient(want == 0 ? 1 : want, stream);
  return 0;
}
