#include <chrono>

#include <fmt/format.h>

#include "internal/relayboard/exchanger.h"
#include "internal/serialline/line.h"
#include "internal/serialselect/serialselect.h"

namespace pylar::relayboard {
namespace {

using Clock = base::Context::Clock;
using serialline::Line;

constexpr std::uint8_t kParserClear[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A};

// The port accepted fewer bytes than given and said nothing about why.
const base::Error& shortWrite() {
  static const base::Error e = base::Error::New("short write");
  return e;
}

class SerialExchanger final : public Exchanger {
 public:
  explicit SerialExchanger(Config cfg) : cfg_(std::move(cfg)) {}

  base::Result<Bytes> Exchange(const base::Context& ctx,
                               std::span<const std::uint8_t> request) override {
    auto first = attempt(ctx, request, false);
    if (first) return first;
    auto second = attempt(ctx, request, true);
    if (second) return second;
    return base::Fail(base::Error::WithCause(
        fmt::format("normal attempt: {}; Diustou parser-clear retry: {}", first.error(),
                    second.error()),
        second.error()));
  }

 private:
  base::Result<Bytes> attempt(const base::Context& ctx, std::span<const std::uint8_t> request,
                              bool parser_clear) {
    auto name = serialselect::Resolve({.Port = cfg_.Port,
                                       .VID = cfg_.USBVID,
                                       .PID = cfg_.USBPID,
                                       .Serial = cfg_.USBSerial,
                                       .Ordinal = 0});
    if (!name) return base::Fail(name.error());
    auto opened = Line::Open(*name, {.BaudRate = cfg_.Baud}, {.ReadTimeout = kSerialReadTimeout});
    if (!opened) return base::Fail(base::Wrapf(opened.error(), "open {}", *name));
    Line& line = **opened;  // closed when the attempt ends
    if (auto st = line.DiscardInput(); !st) return base::Fail(st.error());

    if (parser_clear) {
      if (auto st = writeAll(line, kParserClear, "write parser-clear sequence"); !st) {
        return base::Fail(st.error());
      }
      if (!ctx.SleepFor(kParserClearPause)) return base::Fail(*ctx.Err());
      if (auto st = line.DiscardInput(); !st) return base::Fail(st.error());
    }

    if (auto st = writeAll(line, request, "serial write"); !st) return base::Fail(st.error());
    const Clock::time_point deadline = Clock::now() + cfg_.Timeout;

    Bytes reply(kReplyHeaderSize);
    if (auto st = readFull(ctx, line, reply, deadline); !st) return base::Fail(st.error());
    auto size = ReplySize(request.empty() ? 0 : request[0], reply);
    if (!size) return base::Fail(size.error());
    reply.resize(*size);
    if (auto st = readFull(ctx, line, std::span(reply).subspan(kReplyHeaderSize), deadline);
        !st) {
      return base::Fail(st.error());
    }
    if (auto st = CheckReply(reply); !st) return base::Fail(st.error());
    return reply;
  }

  static base::Status writeAll(Line& line, std::span<const std::uint8_t> data,
                               std::string_view what) {
    const serialline::WriteResult w = line.Write(data);
    if (!w.err && w.n == data.size()) return {};
    return base::Fail(
        base::Wrapf(w.err ? *w.err : shortWrite(), "{}: wrote {}/{}", what, w.n, data.size()));
  }

  static base::Status readFull(const base::Context& ctx, Line& line,
                               std::span<std::uint8_t> buf, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < buf.size()) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (Clock::now() > deadline) {
        return base::Fail(base::Errorf("timeout after reading {}/{} bytes", got, buf.size()));
      }
      auto n = line.Read(buf.subspan(got));
      if (!n) {
        if (n.error().Is(serialline::EndOfFile())) continue;
        return base::Fail(n.error());
      }
      got += *n;
    }
    return {};
  }

  Config cfg_;
};

}  // namespace

std::unique_ptr<Exchanger> NewSerialExchanger(const Config& cfg) {
  return std::make_unique<SerialExchanger>(cfg);
}

}  // namespace pylar::relayboard
