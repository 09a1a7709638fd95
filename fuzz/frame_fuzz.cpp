// The MC300 frame decoder, the wrapper and reply decoding, the mapping into
// domain records, and one whole client exchange fed with the input.
//
// Input layout: the first byte picks how the rest is cut into reads for the
// exchange (1 to 16 bytes, or all at once); the rest is the byte stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/mc300/frame.h"
#include "internal/mc300/proto_codec.h"
#include "internal/mc300/status_map.h"
#include "internal/mc300/transport.h"
#include "internal/mc300/wire_client.h"
#include "proto/mc300/mc300.pb.h"

namespace {

namespace pb = ::com::protobuf::gen;
using namespace pylar;
using namespace pylar::mc300;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every reply the client maps, decoded from one payload.
void mapPayload(std::span<const std::uint8_t> payload) {
  pb::GetControlCardStatusResponse status;
  if (UnmarshalMessage(payload, &status)) {
    mc300::Status s = StatusFromProto(status, {});
    check(s.Temperature.size() == static_cast<std::size_t>(status.temperature_sensor_size()));
    for (std::size_t i = 0; i < s.Temperature.size(); ++i) {
      // Channel 1 is never valid, nor is a reading without a flag.
      if (i == 1 || i >= static_cast<std::size_t>(status.temperature_valid_size())) {
        check(!s.Temperature[i].Valid);
      }
    }
  }
  pb::GetPowerSupplyResponse power;
  if (UnmarshalMessage(payload, &power)) (void)PowerSupplyFromProto(power);
  pb::GetSystemConfigResponse config;
  if (UnmarshalMessage(payload, &config)) (void)SystemInfoFromProto(config);
  pb::GetUserParameterResponse params;
  if (UnmarshalMessage(payload, &params)) (void)UserParametersFromProto(params);
  pb::GetSlaveShareResponse share;
  if (UnmarshalMessage(payload, &share)) {
    AuxiliarySensorReadings aux = AuxiliaryFromProto(share);
    check(aux.Smoke.size() == static_cast<std::size_t>(share.smog_size()));
  }
}

void decodeStream(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> buf(data.begin(), data.end());
  while (!buf.empty()) {
    Decoded d = Decode(buf);
    check(d.consumed <= buf.size());
    if (d.err) {
      check(d.payload.empty());
      if (d.err->Is(NoFrameFound())) check(d.consumed + 1 >= buf.size());
    } else {
      check(d.consumed >= kFrameOverhead + d.payload.size());
      check(d.payload.size() <= kMaxPayload);
      // The frame re-encodes to the very bytes it was decoded from.
      auto again = Encode(d.payload);
      check(again.has_value());
      check(std::equal(again->begin(), again->end(),
                       buf.begin() + static_cast<std::ptrdiff_t>(d.consumed - again->size())));
      pb::Mc30UserProWrapper w;
      if (UnmarshalMessage(d.payload, &w)) {
        const std::string& inner = w.payload();
        mapPayload({reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()});
      }
    }
    if (d.consumed == 0) break;  // waits for more bytes
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.consumed));
  }
}

// Hands the input out in fixed-size reads, then reports the end of the
// stream, so an exchange always ends without waiting for a clock.
class FeedTransport : public Transport {
 public:
  FeedTransport(std::span<const std::uint8_t> data, std::size_t step) : data_(data), step_(step) {}
  base::Status Close() override { return {}; }
  IoResult Write(std::span<const std::uint8_t> d) override { return {.n = d.size()}; }
  IoResult Read(std::span<std::uint8_t> buf) override {
    if (data_.empty()) return {.n = 0, .err = EndOfStream()};
    const std::size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return {.n = n};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
};

void exchange(std::span<const std::uint8_t> stream, std::size_t step) {
  auto t = std::make_shared<FeedTransport>(stream, step);
  auto client =
      New(t, {.Address = 0, .Timeout = std::chrono::seconds(10), .Logger = base::Logger()});
  auto st = client->Status(base::Context::Background());
  if (st) {
    for (const auto& r : st->Temperature) (void)r.IsSet();
  } else {
    check(!st.error().Message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data, size);
  const std::size_t step = input[0] % 17 == 0 ? 512 : input[0] % 17;
  std::span<const std::uint8_t> stream = input.subspan(1);
  decodeStream(stream);
  mapPayload(stream);
  exchange(stream, step);
  return 0;
}
