/*
 * Runs each public operation under mu_, building a register request and passing it to
 * transactLocked. transactLocked opens the port through openLocked when none is held, stamps the
 * next serial number and calls exchangeLocked, which encodes, writes, reads until a deadline,
 * decodes, matches the serial and register, and checks the ACK. Any exchange failure drops the
 * port, but a payload that fails to decode afterwards in the operation keeps it. Close shares
 * conn_ with the operations through conn_mu_ and the closing_ count: it shuts the port down before
 * waiting for mu_.
 */
#include "internal/novastar/client.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/novastar/registers.h"
#include "internal/novastar/reply_reader.h"

namespace pylar::novastar {
namespace {

// Built once on first use and returned by reference. Its message ends the "serial write" error
// when the port reported no error but wrote fewer bytes than the frame holds.
const base::Error& errShortWrite() {
  static const base::Error e = base::Error::New("short write");
  return e;
}

// Used when the decoded reply's serial number or register differs from the request's, for example
// a late reply to an earlier request that timed out.
const base::Error& errMismatch() {
  static const base::Error e = base::Error::New("NovaStar response does not match request");
  return e;
}

// now + timeout, saturating instead of overflowing for huge time limits.
SteadyTime deadlineAfter(SteadyTime now, base::Duration timeout) {
  // Compared as max minus now rather than now plus timeout, so the check itself cannot overflow. A
  // timeout past the remaining range yields SteadyTime::max(), a deadline that is never reached.
  if (timeout > SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(timeout);
}

// Wall-clock time for the ReadAt stamps of readings, kept apart from the steady clock that drives
// exchange deadlines.
TimePoint now() { return std::chrono::system_clock::now(); }

}  // namespace

// Opens nothing. steady_ reads deps_.now, which works because deps_ is declared, and so
// initialised, before steady_; without an injected clock it falls back to
// std::chrono::steady_clock.
Client::Client(serialselect::Selector selector, int baud, std::uint8_t output,
               std::uint16_t board, ClientDeps deps)
    : selector_(std::move(selector)),
      baud_(baud),
      output_(output),
      board_(board),
      deps_(std::move(deps)),
      steady_(deps_.now ? deps_.now : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

// The close result is discarded because a destructor has no way to report it.
Client::~Client() {
  if (conn_) (void)conn_->Close();
}

// Returns the held port if there is one. Otherwise it resolves the selector afresh, through
// deps_.enumerate when that is set, and opens at baud_ with kPortReadTimeout. Selector errors pass
// through unchanged; an open error becomes "open NAME: ..." with the cause kept, so its errno
// stays reachable.
base::Result<Port*> Client::openLocked() {
  if (conn_) return conn_.get();
  auto name = deps_.enumerate ? serialselect::Resolve(selector_, deps_.enumerate)
                              : serialselect::Resolve(selector_);
  if (!name) return base::Fail(name.error());
  auto port = deps_.open ? deps_.open(*name, baud_, kPortReadTimeout)
                         : OpenPort(*name, baud_, kPortReadTimeout);
  if (!port) {
    return base::Fail(base::Error::WithCause(
        fmt::format("open {}: {}", *name, port.error().Message()), port.error()));
  }
  // Taken only to publish the new port, so a Close's Shutdown sees either no port or this one, and
  // the closing_ check happens under the same lock.
  std::lock_guard guard(conn_mu_);
  conn_ = std::move(*port);
  // A Close is waiting for the lock: this operation must not hold it long.
  if (closing_ > 0) conn_->Shutdown();
  return conn_.get();
}

// Moves the port out under conn_mu_ but closes it outside the lock, so Close's Shutdown cannot
// reach a port that is being closed, and conn_mu_ is not held during Close.
void Client::dropLocked() {
  std::unique_ptr<Port> port;
  {
    std::lock_guard guard(conn_mu_);
    port = std::move(conn_);
  }
  if (port) (void)port->Close();
}

base::Result<std::vector<std::uint8_t>> Client::exchangeLocked(Port& port, const Request& req,
                                                               base::Duration timeout) {
  auto frame = EncodeRequest(req);
  if (!frame) return base::Fail(frame.error());

  // The write counts only with no error and the whole frame written. For example, 3 of 20 bytes
  // with no error gives "serial write: wrote 3 of 20: short write".
  const WriteResult w = port.Write(*frame);
  if (w.err || w.n != frame->size()) {
    const base::Error cause = w.err ? *w.err : errShortWrite();
    return base::Fail(base::Error::WithCause(
        fmt::format("serial write: wrote {} of {}: {}", w.n, frame->size(), cause.Message()),
        cause));
  }

  // The deadline starts after the write, so `timeout` bounds only the wait for the reply.
  // ReadResponse gets the same clock to check that deadline.
  auto raw = ReadResponse(port, deadlineAfter(steady_(), timeout), steady_);
  if (!raw) return base::Fail(raw.error());
  auto reply = DecodeResponse(*raw);
  if (!reply) return base::Fail(reply.error());
  // The match is checked before the ACK, so a stale reply fails as a mismatch even if its ACK is
  // non-zero.
  if (reply->Serial != req.Serial || reply->Register != req.Register) {
    return base::Fail(errMismatch());
  }
  // A non-zero ACK fails with its code in hex; ACK 3 gives "NovaStar ACK 0x03".
  if (reply->Ack != 0) return base::Fail(base::Errorf("NovaStar ACK 0x{:02X}", reply->Ack));
  return std::move(reply->Payload);
}

// Takes `req` by value so that its Serial can be set here. The caller must hold mu_.
base::Result<std::vector<std::uint8_t>> Client::transactLocked(Request req,
                                                               base::Duration timeout) {
  auto port = openLocked();
  if (!port) return base::Fail(port.error());
  // 1 to 255, never 0; an operation that could not open uses none.
  serial_ = serial_ == 0xFF ? 1 : static_cast<std::uint8_t>(serial_ + 1);
  // Stamped only after the port opened, so a failed open consumes no number. serial_ starts at
  // 0x20, so the first request carries 0x21.
  req.Serial = serial_;
  auto payload = exchangeLocked(**port, req, timeout);
  // Any exchange error drops the port, a Close's shutdown included, and the next operation then
  // resolves the selector and opens again.
  if (!payload) {
    dropLocked();
    return base::Fail(payload.error());
  }
  return payload;
}

// The payload is decoded after transactLocked returns, so a payload of the wrong size fails the
// call but keeps the port open. ReadAt is stamped only on success.
base::Result<Brightness> Client::ReadBrightness(base::Duration timeout) {
  std::lock_guard lock(mu_);
  auto payload = transactLocked(BrightnessRequest(output_, board_), timeout);
  if (!payload) return base::Fail(payload.error());
  auto b = DecodeBrightness(*payload);
  if (!b) return base::Fail(b.error());
  b->ReadAt = now();
  return b;
}

// The reply's payload is ignored; only the exchange's success counts.
base::Status Client::SetGlobalBrightness(std::uint8_t value, base::Duration timeout) {
  std::lock_guard lock(mu_);
  auto payload = transactLocked(SetGlobalBrightnessRequest(output_, board_, value), timeout);
  if (!payload) return base::Fail(payload.error());
  return {};
}

base::Result<AmbientLight> Client::ReadAmbientLight(base::Duration timeout) {
  std::lock_guard lock(mu_);
  auto payload = transactLocked(AmbientLightRequest(), timeout);
  if (!payload) return base::Fail(payload.error());
  auto a = DecodeAmbientLight(*payload);
  if (!a) return base::Fail(a.error());
  a->ReadAt = now();
  return a;
}

// Uses the output and board passed in, not the configured ones.
base::Result<ReceivingTelemetry> Client::ReadReceivingTelemetry(std::uint8_t output,
                                                                std::uint16_t board,
                                                                base::Duration timeout) {
  std::lock_guard lock(mu_);
  auto payload = transactLocked(ReceivingTelemetryRequest(output, board), timeout);
  if (!payload) return base::Fail(payload.error());
  auto t = DecodeReceivingTelemetry(*payload, output, board);
  if (!t) return base::Fail(t.error());
  t->ReadAt = now();
  return t;
}

base::Result<ModuleMonitoring> Client::ReadModuleMonitoring(std::uint8_t output,
                                                            std::uint16_t board,
                                                            base::Duration timeout) {
  std::lock_guard lock(mu_);
  auto payload = transactLocked(ModuleMonitoringRequest(output, board), timeout);
  if (!payload) return base::Fail(payload.error());
  auto m = DecodeModuleMonitoring(*payload, output, board);
  if (!m) return base::Fail(m.error());
  m->ReadAt = now();
  return m;
}

base::Status Client::TriggerModuleFlashPresence(std::uint8_t output, std::uint16_t board,
                                                base::Duration timeout) {
  std::lock_guard lock(mu_);
  auto payload = transactLocked(ModuleFlashTriggerRequest(output, board), timeout);
  if (!payload) return base::Fail(payload.error());
  return {};
}

// A failed page exchange is wrapped with its page number. A page that exchanges fine but fails
// CheckModuleFlashPage returns that error unwrapped, and the port stays open.
base::Result<ModuleFlashPresence> Client::ReadModuleFlashPresence(std::uint8_t output,
                                                                  std::uint16_t board,
                                                                  base::Duration timeout) {
  std::lock_guard lock(mu_);
  for (int page = 0; page < kModuleFlashPages; ++page) {
    auto payload = transactLocked(ModuleFlashPageRequest(output, board, page), timeout);
    if (!payload) return base::Fail(base::Wrapf(payload.error(), "read module flash page {}", page));
    if (auto st = CheckModuleFlashPage(page, *payload); !st) return base::Fail(st.error());
  }
  auto payload = transactLocked(ModuleFlashStatusRequest(output, board), timeout);
  if (!payload) return base::Fail(payload.error().Wrap("read module flash status"));
  auto presence = DecodeModuleFlashStatus(*payload);
  if (!presence) return base::Fail(presence.error());
  // Output, Board and ReadAt are filled in here because DecodeModuleFlashStatus is given only the
  // payload.
  presence->Output = output;
  presence->Board = board;
  presence->ReadAt = now();
  return presence;
}

// Shuts the port down before queuing for mu_, so a running exchange fails at its next read or
// write instead of running to its own deadline.
base::Status Client::Close() {
  {
    std::lock_guard guard(conn_mu_);
    // Counted before the shutdown, so an openLocked that runs while this Close waits for mu_ shuts
    // down the port it has just opened.
    ++closing_;
    if (conn_) conn_->Shutdown();
  }
  // Waits for any running operation, which ends quickly once its port is shut down.
  std::lock_guard lock(mu_);
  std::unique_ptr<Port> port;
  {
    std::lock_guard guard(conn_mu_);
    port = std::move(conn_);
    // The count drops only after conn_ has been taken out, so no port is published unshut between
    // the two locks.
    --closing_;
  }
  // A client that was never opened, or whose port was already dropped, closes with success.
  if (!port) return {};
  return port->Close();
}

base::Result<std::unique_ptr<Client>> NewSelectedClient(std::string port, std::string usb_vid,
                                                        std::string usb_pid,
                                                        std::string usb_serial, int usb_ordinal,
                                                        std::string_view model,
                                                        std::uint8_t output, std::uint16_t board,
                                                        ClientDeps deps) {
  int baud = 0;
  // Compared exactly: "MCTRL300", "mctrl600 " and "" are all refused.
  if (model == "mctrl300" || model == "mctrl500") {
    baud = kBaudMCTRL300;
  } else if (model == "mctrl600") {
    baud = kBaudMCTRL600;
  } else {
    return base::Fail(base::Errorf("unsupported NovaStar model {}", base::Quote(model)));
  }
  serialselect::Selector sel{.Port = std::move(port),
                             .VID = std::move(usb_vid),
                             .PID = std::move(usb_pid),
                             .Serial = std::move(usb_serial),
                             .Ordinal = usb_ordinal};
  return std::make_unique<Client>(std::move(sel), baud, output, board, std::move(deps));
}

}  // namespace pylar::novastar
