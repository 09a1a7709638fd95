/*
 * Implements the checks the manufacturing test runs before it starts, and the probe of one
 * NovaStar sending card. Each SystemPreflight check returns a CheckResult holding named values and
 * an optional error. The host, identity and dial checks answer once. The NovaStar, module and
 * commissioning checks re-read their source after a fixed pause until it is satisfied or their
 * limit passes. Network parses the URL with PlatformDialTarget, does a bounded name lookup, then
 * tries one non-blocking connect per resolved address, all under a single deadline. Every wait
 * also ends early when the context is done, and then reports the context's error.
 */
#include "internal/manufacturingtest/preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/commissioning/status.h"

namespace pylar::manufacturingtest {
namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

// Builds a failed result. The values default to none, but the waiting checks pass their last
// counts so that a failure still shows how far the hardware got.
CheckResult failure(Error err, StepValues values = {}) {
  return CheckResult{.Values = std::move(values), .Err = std::move(err)};
}

// The sample's failed blocks as "[{uptime ...} {disk ...}]".
std::string problemList(const host::Sample& s) {
  std::string out = "[";
  for (const auto& p : s.Problems()) {
    // Only the first entry has no space before it, because only then has the text not grown past
    // the opening bracket. With no problems the result is "[]".
    if (out.size() > 1) out += ' ';
    out += "{" + p.Component + " " + p.Error + "}";
  }
  return out + "]";
}

// The remaining time until `deadline`, never negative.
base::Duration until(Clock::time_point deadline) {
  // Deadlines use steady_clock, so wall-clock changes do not move them. A deadline already passed
  // gives zero, which connectOnce reads as a timeout.
  auto left = deadline - Clock::now();
  return left > base::Duration::zero() ? std::chrono::duration_cast<base::Duration>(left)
                                       : base::Duration::zero();
}

// Name lookup bounded by the deadline and the context: getaddrinfo itself
// cannot be interrupted, so it runs as an asynchronous request.
base::Result<addrinfo*> lookup(const base::Context& ctx, const std::string& host,
                               const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // A numeric address needs no lookup, nor the resolver thread that glibc
  // starts for one (out of ThreadSanitizer's sight, which it crashes).
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags = AI_NUMERICHOST;
  // The asynchronous lookup below starts only when this numeric parse fails. A numeric result is
  // returned like any other list, and the caller frees it with freeaddrinfo.
  if (addrinfo* numeric = nullptr;
      ::getaddrinfo(host.c_str(), port.c_str(), &numeric_hints, &numeric) == 0) {
    return numeric;
  }
  // The request and its list live on this frame, so no return may happen while the resolver can
  // still write into them. Every exit below either holds the finished result or has waited the
  // request out.
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_service = port.c_str();
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  // Checks the request at least every 50 ms, looking at the context and the deadline between
  // waits. On success the result list belongs to the caller.
  for (;;) {
    int rc = ::gai_error(&request);
    if (rc == 0) return request.ar_result;
    if (rc != EAI_INPROGRESS) return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
    std::optional<Error> stop;
    // When the context is done and the deadline has also passed, the context's error is the one
    // reported.
    if (ctx.Done()) stop = *ctx.Err();
    else if (Clock::now() >= deadline) stop = base::Errorf("lookup {}: i/o timeout", host);
    if (stop) {
      // A request that cannot be cancelled still owns its buffers; wait
      // for it rather than leave it writing into our stack.
      if (::gai_cancel(&request) != EAI_CANCELED) {
        while (::gai_error(&request) == EAI_INPROGRESS) {
          timespec ts{0, 50'000'000};
          ::gai_suspend(list, 1, &ts);
        }
      }
      // A request that finished successfully despite the stop has still allocated a list, and
      // nothing else would free it.
      if (::gai_error(&request) == 0 && request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
      return base::Fail(*stop);
    }
    timespec ts{0, 50'000'000};
    ::gai_suspend(list, 1, &ts);
  }
}

// One non-blocking connect, bounded by the deadline and the context.
base::Status connectOnce(const base::Context& ctx, const addrinfo* ai, Clock::time_point deadline) {
  // With SOCK_NONBLOCK, connect returns at once with EINPROGRESS, so the wait can be split into
  // short polls that watch the context.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "socket"));
  // Every return goes through done, so the socket is closed on success too: the check only proves
  // that the address accepts a connection.
  auto done = [fd](base::Status st) {
    ::close(fd);
    return st;
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return done({});
  if (errno != EINPROGRESS) return done(base::Fail(base::FromErrno(errno, "connect")));
  for (;;) {
    if (ctx.Done()) return done(base::Fail(*ctx.Err()));
    const auto left = until(deadline);
    if (left == base::Duration::zero()) return done(base::Fail(Error::New("i/o timeout")));
    pollfd p{fd, POLLOUT, 0};
    // Each poll lasts at most 100 ms, so cancellation is seen promptly. The added millisecond
    // rounds the truncated remainder up: 0.4 ms left truncates to 0 and becomes a 1 ms wait rather
    // than a zero-timeout spin.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    int rc = ::poll(&p, 1, wait_ms);
    // An interrupted poll or an expired slice loops back to re-check the context and the deadline
    // before waiting again.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return done(base::Fail(base::FromErrno(errno, "poll")));
    if (rc == 0) continue;
    // A writable socket does not by itself mean success; SO_ERROR holds the connect's outcome,
    // such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return done(base::Fail(base::FromErrno(err, "connect")));
    return done({});
  }
}

}  // namespace

base::Result<DialTarget> PlatformDialTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Schemes curl does not handle are still accepted, so an mqtts URL parses. An empty string is
  // refused before curl sees it.
  if (!u || url.empty() ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(Error::New("invalid platform URL"));
  }
  // Reads one URL part, giving an empty string when curl has none, and frees curl's copy in either
  // case.
  auto part = [&u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  std::string host = part(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::Fail(Error::New("invalid platform URL"));
  std::string port = part(CURLUPART_PORT);
  // With no explicit port, only https means 443; every other scheme, mqtts included, gets 80.
  if (port.empty()) port = part(CURLUPART_SCHEME) == "https" ? "443" : "80";
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return DialTarget{.target = host, .port = port, .address = bracketed + ":" + port};
}

CheckResult SystemPreflight::RPi(const base::Context& ctx) {
  // A new probe is built on each call, so both samples below come from one probe and nothing
  // carries over between checks.
  auto probe = NewProbe ? NewProbe() : host::NewProbe();
  host::Request request{.DiskPath = DiskPath, .ProcessNames = {},
                        .AgentStartedAt = std::chrono::system_clock::now()};
  // A probe's first processor figure has nothing to compare with and reads
  // 0; the second one covers the gap between the two.
  host::Sample sample = probe->Collect(ctx, request);
  // A zero gap skips the second sample. A sleep cut short by the context ends the check with that
  // error.
  if (CPUSampleGap > base::Duration::zero()) {
    if (auto st = base::Sleep(ctx, CPUSampleGap); !st) return failure(st.error());
    sample = probe->Collect(ctx, request);
  }
  const auto& sys = sample.System;
  // The process block is not required. A missing temperature is not among the sample's problems,
  // so that failure can read "[]", as the tests expect.
  if (!sys.Valid || !sys.CPUTemperatureValid || !sys.MemoryValid || !sample.Disk.Valid) {
    return failure(base::Errorf("required host metrics are unavailable: {}", problemList(sample)));
  }
  return CheckResult{.Values = {{"cpu_temperature_c", sys.CPUTemperatureC},
                                {"cpu_percent", sys.CPUPercent},
                                {"memory_used_percent", sys.MemoryUsedPercent},
                                {"disk_free_bytes", sample.Disk.FreeBytes}},
                     .Err = std::nullopt};
}

CheckResult SystemPreflight::Network(const base::Context& ctx) {
  auto target = PlatformDialTarget(PlatformURL);
  if (!target) return failure(target.error());
  // One deadline covers the lookup and every connect attempt together, so ConnectLimit bounds the
  // whole check rather than each address.
  const auto deadline = Clock::now() + ConnectLimit;
  auto addrs = lookup(ctx, target->target, target->port, deadline);
  if (!addrs) return failure(addrs.error().Wrap("dial tcp"));
  std::optional<Error> last;
  // Addresses are tried in resolver order. The first successful connect clears any earlier failure
  // and ends the loop.
  for (const addrinfo* ai = *addrs; ai != nullptr; ai = ai->ai_next) {
    auto st = connectOnce(ctx, ai, deadline);
    if (st) {
      last.reset();
      break;
    }
    last = st.error();
    if (ctx.Done() || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(*addrs);
  if (last) {
    // When the context ended the wait, its own error is reported instead of the connect failure it
    // caused.
    if (ctx.Done()) return failure(*ctx.Err());
    return failure(last->Wrap("dial tcp " + target->address));
  }
  return CheckResult{.Values = {{"target", target->target}, {"port", target->port}}, .Err = std::nullopt};
}

CheckResult SystemPreflight::Platform(const base::Context&) {
  // An unset callback counts as not ready.
  if (PlatformIdentityReady && PlatformIdentityReady()) {
    return CheckResult{.Values = {{"identity_ready", true}}, .Err = std::nullopt};
  }
  return failure(Error::New("platform identity is not ready"));
}

CheckResult SystemPreflight::NovaStar(const base::Context& ctx, int expected_sendings,
                                      int receiving_per_screen, int /*modules_per_screen*/) {
  const auto deadline = Clock::now() + NovaStarLimit;
  // The modules argument is ignored here. Receiving cards are expected per screen, so two screens
  // of two need 4. The product is taken in 64 bits.
  const std::int64_t want_receiving = static_cast<std::int64_t>(expected_sendings) * receiving_per_screen;
  for (;;) {
    const core::Snapshot snap = Store->Snapshot();
    const auto now = std::chrono::system_clock::now();
    std::int64_t sendings = 0;
    std::int64_t receiving = 0;
    for (const auto& c : snap.NovaStar.Controllers) {
      // A sending card counts only while its controller is healthy within kStaleAfter of now.
      // Receiving cards count on every controller, healthy or not.
      if (c.Healthy(core::kStaleAfter, now)) ++sendings;
      for (const auto& card : c.ReceivingCards) {
        if (card.Healthy) ++receiving;
      }
    }
    StepValues values{{"sendings", sendings}, {"receiving", receiving}};
    // The snapshot is counted before the deadline is checked, so even an expired limit looks once.
    // A failure keeps the last counts in its values.
    if (sendings >= expected_sendings && receiving >= want_receiving) {
      return CheckResult{.Values = std::move(values), .Err = std::nullopt};
    }
    if (Clock::now() >= deadline) {
      return failure(base::Errorf("expected {} sendings and {} receiving", expected_sendings, want_receiving),
                     std::move(values));
    }
    if (auto st = base::Sleep(ctx, SnapshotPause); !st) return failure(st.error());
  }
}

CheckResult SystemPreflight::Modules(const base::Context& ctx, int expected_sendings,
                                     int modules_per_screen) {
  // The request's answer is discarded; the loop below only watches the snapshot for modules to
  // appear.
  if (RequestModulePresence) (void)RequestModulePresence();
  const auto deadline = Clock::now() + ModulesLimit;
  const std::int64_t want = static_cast<std::int64_t>(expected_sendings) * modules_per_screen;
  for (;;) {
    const core::Snapshot snap = Store->Snapshot();
    std::int64_t present = 0;
    for (const auto& c : snap.NovaStar.Controllers) present += c.ModuleSummary().Present;
    if (present >= want) return CheckResult{.Values = {{"modules", present}}, .Err = std::nullopt};
    if (Clock::now() >= deadline) {
      return failure(base::Errorf("expected {} modules, got {}", want, present), {{"modules", present}});
    }
    if (auto st = base::Sleep(ctx, SnapshotPause); !st) return failure(st.error());
  }
}

CheckResult SystemPreflight::Commissioning(const base::Context& ctx, base::Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // Kept outside the loop, so a LastError seen in one read is still reported at the deadline after
  // later reads lack it, as the tests expect.
  commissioning::Status status;  // one record across attempts
  for (;;) {
    auto read = commissioning::ReadFile(CommissioningStatusPath, status);
    // A ready file ends the wait at once. A component without a detail gives an empty string.
    if (read && status.ReadyForTest) {
      return CheckResult{.Values = {{"hostname", status.Hostname.Detail.value_or("")},
                                    {"mesh", status.Mesh.Detail.value_or("")},
                                    {"platform", status.Platform.Detail.value_or("")}},
                         .Err = std::nullopt};
    }
    // At the deadline the reasons are tried in this order: the commissioning's own last error,
    // then a failed read, then the generic not-ready text. A zero timeout still reads the file
    // once.
    if (Clock::now() >= deadline) {
      if (status.LastError && !status.LastError->empty()) {
        return failure(base::Errorf("commissioning: {}", *status.LastError));
      }
      if (!read) return failure(read.error().Wrap("read commissioning status"));
      return failure(Error::New("commissioning did not become ready"));
    }
    if (auto st = base::Sleep(ctx, CommissioningPause); !st) return failure(st.error());
  }
}

base::Result<novastar::AmbientLight> NovaSending::AmbientLight(const base::Context&) {
  // The context is not consulted here; only the client's Timeout bounds the read.
  return Client->ReadAmbientLight(Timeout);
}

base::Status NovaSending::Probe(const base::Context& ctx) {
  // Brightness is read first, so the sending card must answer before any receiving card is asked.
  // The first failing card ends the probe and is named as output:board.
  if (auto b = Client->ReadBrightness(Timeout); !b) return base::Fail(b.error());
  for (const auto& [output, board] : Cards) {
    auto t = Client->ReadReceivingTelemetry(static_cast<std::uint8_t>(output), board, Timeout);
    if (!t) return base::Fail(t.error().Wrap(fmt::format("receiving {}:{}", output, board)));
  }
  // Cancellation is checked only after every read has succeeded, so a cancelled context with
  // responsive cards yields "context canceled".
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return {};
}

}  // namespace pylar::manufacturingtest
