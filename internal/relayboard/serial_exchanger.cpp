#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/relayboard/exchanger.h"
#include "internal/serialline/line.h"
#include "internal/serialselect/serialselect.h"

namespace pylar::relayboard {
namespace {

using Clock = base::Context::Clock;
using serialline::Line;

// How long the line must stay quiet before the exchange after a cut-short
// one sends its request. A board answers within a few character times of
// the request; this leaves room for a slow one.
constexpr base::Duration kSettleQuiet = std::chrono::milliseconds(100);

constexpr std::uint8_t kParserClear[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A};

// The port accepted fewer bytes than given and said nothing about why.
const base::Error& shortWrite() {
  static const base::Error e = base::Error::New("short write");
  return e;
}

class SerialExchanger final : public Exchanger {
 public:
  SerialExchanger(Config cfg, SerialExchangerDeps deps)
      : cfg_(std::move(cfg)), deps_(std::move(deps)) {}

  base::Result<Bytes> Exchange(const base::Context& ctx,
                               std::span<const std::uint8_t> request) override {
    auto first = attempt(ctx, request, false);
    if (first) return first;
    // The caller has given up: no retry, and nothing more on the line.
    if (ctx.Done()) return first;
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
    if (ctx.Done()) return base::Fail(*ctx.Err());
    auto name = serialselect::Resolve({.Port = cfg_.Port,
                                       .VID = cfg_.USBVID,
                                       .PID = cfg_.USBPID,
                                       .Serial = cfg_.USBSerial,
                                       .Ordinal = 0});
    if (!name) return base::Fail(name.error());
    auto opened = Line::Open(*name, {.BaudRate = cfg_.Baud}, {.ReadTimeout = kSerialReadTimeout});
    if (!opened) return base::Fail(base::Wrapf(opened.error(), "open {}", *name));
    Line& line = **opened;  // closed when the attempt ends
    // An ending context wakes a wait on the line at once. Declared after
    // the line, so the hook is gone before the line closes.
    const base::DoneHook wake = ctx.OnDone([&line] { line.Shutdown(); });
    if (auto st = line.DiscardInput(); !st) return base::Fail(st.error());
    if (settleBy_) {
      if (auto st = settle(ctx, line); !st) return base::Fail(st.error());
    }

    if (parser_clear) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (auto st = writeAll(line, kParserClear, "write parser-clear sequence"); !st) {
        return base::Fail(endedOr(ctx, st.error()));
      }
      if (deps_.pause) {
        deps_.pause(ctx);
      } else {
        (void)ctx.SleepFor(kParserClearPause);
      }
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (auto st = line.DiscardInput(); !st) return base::Fail(st.error());
    }

    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (auto st = writeAll(line, request, "serial write"); !st) {
      return base::Fail(endedOr(ctx, st.error()));
    }
    const Clock::time_point deadline = Clock::now() + cfg_.Timeout;

    auto reply = readReply(ctx, line, request, deadline);
    // Cut short after the request went out: the board may still answer it.
    if (!reply && base::EndedBy(ctx, reply.error())) settleBy_ = deadline;
    return reply;
  }

  base::Result<Bytes> readReply(const base::Context& ctx, Line& line,
                                std::span<const std::uint8_t> request,
                                Clock::time_point deadline) {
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

  // The answer to a request whose exchange was cut short can arrive after
  // the next exchange has discarded the input, and would be taken for that
  // exchange's reply. Drop what comes until the line has been quiet for
  // kSettleQuiet, or until that answer's own time was up.
  base::Status settle(const base::Context& ctx, Line& line) {
    if (auto st = line.SetReadTimeout(kSettleQuiet); !st) return st;
    std::uint8_t scratch[64];
    for (;;) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (Clock::now() > *settleBy_) break;
      auto n = line.Read(scratch);
      if (!n) {
        if (ctx.Done()) return base::Fail(*ctx.Err());
        if (n.error().Is(serialline::EndOfFile())) break;
        return base::Fail(n.error());
      }
      if (*n == 0) break;
    }
    settleBy_.reset();
    return line.SetReadTimeout(kSerialReadTimeout);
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
    const auto timedOut = [&] {
      return base::Fail(base::Errorf("timeout after reading {}/{} bytes", got, buf.size()));
    };
    // A caller's deadline that ends the wait when the board has had (all
    // but one read slice of) its time to answer is the board's silence,
    // not a cut: a poller bounds each read by the reply time-out.
    const auto ended = [&]() -> base::Status {
      const base::Error err = *ctx.Err();
      if (err.Is(base::DeadlineExceeded()) && Clock::now() + kSerialReadTimeout >= deadline) {
        return timedOut();
      }
      return base::Fail(err);
    };
    while (got < buf.size()) {
      if (ctx.Done()) return ended();
      if (Clock::now() > deadline) return timedOut();
      auto n = line.Read(buf.subspan(got));
      if (!n) {
        if (ctx.Done()) return ended();
        if (n.error().Is(serialline::EndOfFile())) continue;
        return base::Fail(n.error());
      }
      got += *n;
    }
    return {};
  }

  // A line woken by the ending context reports its own shutdown; the
  // caller is told why.
  static base::Error endedOr(const base::Context& ctx, const base::Error& err) {
    if (auto ended = ctx.Err()) return *ended;
    return err;
  }

  Config cfg_;
  const SerialExchangerDeps deps_;
  // Set while an answer to a cut-short exchange may still be on its way.
  std::optional<Clock::time_point> settleBy_;
};

}  // namespace

std::unique_ptr<Exchanger> NewSerialExchanger(const Config& cfg) {
  return NewSerialExchanger(cfg, {});
}

std::unique_ptr<Exchanger> NewSerialExchanger(const Config& cfg, SerialExchangerDeps deps) {
  return std::make_unique<SerialExchanger>(cfg, std::move(deps));
}

}  // namespace pylar::relayboard
