/*
 * Each public operation builds its protobuf request and hands it to call, which starts the
 * exchange deadline and holds conn_.mu around roundTrip. roundTrip serializes the request, wraps
 * it with the PID, the next request id and the bus address, frames it, writes it once, then loops
 * on readFrame until a wrapper with the same id and PID + 1 arrives. readFrame decodes frames out
 * of conn_.buf and tops it up with 512-byte transport reads. The buffer, the request counter and
 * the paced frame log live in conn_ and outlast single exchanges. Turning replies into domain
 * types is left to the *FromProto mappers.
 */
#include "internal/mc300/wire_client.h"

#include <google/protobuf/message.h>

#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "internal/mc300/default_logger.h"
#include "internal/mc300/frame.h"
#include "internal/mc300/pids.h"
#include "internal/mc300/proto_codec.h"
#include "internal/mc300/status_map.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::mc300 {
namespace {

namespace pb = ::com::protobuf::gen;

// Size of one transport Read; a reply longer than this simply takes several reads.
constexpr std::size_t kReadChunk = 512;

// Views the string's bytes without copying, so the span is only usable while `s` lives unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A zero Timeout and a missing Logger are filled in here, so the rest of the class may dereference
// opts_.Logger; Now is passed on as given.
Options withDefaults(Options o) {
  if (o.Timeout == base::Duration{0}) o.Timeout = kDefaultTimeout;
  if (!o.Logger) o.Logger = DefaultLogger();
  return o;
}

}  // namespace

// opts_ is declared before conn_, so it is already defaulted when the body copies the address and
// logger into conn_. frameLog wraps that logger with the burst and period pacing and the optional
// test clock.
WireClient::WireClient(std::shared_ptr<Transport> transport, Options options)
    : opts_(withDefaults(std::move(options))) {
  conn_.t = std::move(transport);
  conn_.addr = opts_.Address;
  conn_.log = *opts_.Logger;
  conn_.frameLog = std::make_unique<base::RateLimitedLog>(conn_.log, kFrameWarningBurst,
                                                          kFrameWarningPeriod, opts_.Now);
}

std::unique_ptr<Client> New(std::shared_ptr<Transport> transport, Options options) {
  return std::make_unique<WireClient>(std::move(transport), std::move(options));
}

base::Status WireClient::Close() { return conn_.t->Close(); }

base::Status WireClient::call(const base::Context& ctx, std::int32_t pid,
                              const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite* response) {
  // The deadline is set before the lock is taken: waiting for another
  // exchange counts against this one's time-out.
  auto [ectx, cancel] = base::WithTimeout(ctx, opts_.Timeout);
  base::Status result;
  {
    std::lock_guard lock(conn_.mu);
    result = roundTrip(ectx, pid, request, response);
  }
  // cancel is reached on every outcome of roundTrip, after the lock has been released.
  cancel();
  return result;
}

base::Status WireClient::roundTrip(const base::Context& ctx, std::int32_t pid,
                                   const google::protobuf::MessageLite& request,
                                   google::protobuf::MessageLite* response) {
  // A reply carries the request PID plus one; for example, a request sent as PID 67 is only
  // answered by PID 68.
  const std::int32_t replyPid = pid + 1;
  auto body = MarshalMessage(request);
  if (!body) return base::Fail(base::Wrapf(body.error(), "marshal request for PID {}", pid));

  // The counter advances only after the body has been serialized, so a later wrapper, framing or
  // write failure still uses up an id.
  conn_.reqID = NextRequestCounter(conn_.reqID);
  const std::int32_t id = WireRequestID(conn_.reqID);

  pb::Mc30UserProWrapper wrapper;
  wrapper.set_cmd(pid);
  wrapper.set_reqid(id);
  wrapper.set_payload(std::move(*body));
  wrapper.set_has_response(true);
  wrapper.set_address(conn_.addr);
  auto wire = MarshalMessage(wrapper);
  if (!wire) return base::Fail(base::Wrapf(wire.error(), "marshal wrapper for PID {}", pid));

  auto frame = Encode(bytesOf(*wire));
  if (!frame) return base::Fail(base::Wrapf(frame.error(), "frame PID {}", pid));

  // Bytes left over from an earlier exchange are dropped before writing, so a late or duplicated
  // reply already buffered cannot be taken for this request's answer.
  conn_.buf.clear();

  IoResult w = conn_.t->Write(*frame);
  if (w.err) return base::Fail(base::Wrapf(*w.err, "write PID {}", pid));
  // A partial write fails the exchange with no attempt to send the rest; for example, 3 of a
  // 16-byte frame gives "wrote 3 of 16 bytes: short write".
  if (w.n < frame->size()) {
    return base::Fail(
        base::Wrapf(ShortWrite(), "write PID {}: wrote {} of {} bytes", pid, w.n, frame->size()));
  }

  // Created fresh per exchange, so each kind of frame warning is written at most once per
  // exchange.
  exchangeWarnings warned;
  for (;;) {
    auto payload = readFrame(ctx, warned);
    // readFrame fails only on a context error or a transport end or failure; every such error is
    // prefixed with the PID being awaited.
    if (!payload) return base::Fail(base::Wrapf(payload.error(), "awaiting PID {}", replyPid));

    pb::Mc30UserProWrapper reply;
    // A frame whose wrapper does not parse is warned about and skipped; the exchange keeps
    // waiting.
    if (auto st = UnmarshalMessage(*payload, &reply); !st) {
      warnOnce(warned.undecodable, "mc300: undecodable wrapper, ignoring",
               {{"err", st.error()}, {"bytes", payload->size()}});
      continue;
    }
    // Both the id and the command must match, so an echo of the request (cmd equal to pid) or a
    // reply to another id is logged at debug level and skipped.
    if (reply.reqid() == id && reply.cmd() == replyPid) {
      const std::string& inner = reply.payload();
      // A matching reply whose inner payload fails to parse ends the exchange with an error
      // instead of waiting for another copy.
      if (auto st = UnmarshalMessage(bytesOf(inner), response); !st) {
        return base::Fail(base::Wrapf(st.error(), "unmarshal PID {} payload", replyPid));
      }
      return {};
    }
    conn_.log.Debug("mc300: ignoring unrelated frame", {{"got_pid", reply.cmd()},
                                                        {"want_pid", replyPid},
                                                        {"got_reqid", reply.reqid()},
                                                        {"want_reqid", id}});
  }
}

// `warned` is one of the per-exchange flags. The first call of its kind goes to the paced log's
// Warn; later calls go to Drop, which counts them so a later written line can report how many were
// held back.
void WireClient::warnOnce(bool& warned, std::string_view msg,
                          std::initializer_list<base::LogAttr> attrs) {
  if (warned) {
    conn_.frameLog->Drop(msg);
    return;
  }
  warned = true;
  conn_.frameLog->Warn(msg, attrs);
}

base::Result<std::vector<std::uint8_t>> WireClient::readFrame(const base::Context& ctx,
                                                              exchangeWarnings& warned) {
  std::array<std::uint8_t, kReadChunk> scratch;
  for (;;) {
    // The context is checked once per decode-and-read round, before the buffer is decoded, so
    // cancellation is noticed between reads and never before the request has been written.
    if (auto err = ctx.Err()) return base::Fail(*err);
    for (;;) {
      // As many frames as the buffer holds are decoded in turn. The consumed bytes, including
      // discarded garbage, are erased whether or not a payload came out. An incomplete frame or no
      // frame at all means more bytes are needed; any other error is a bad frame, which is warned
      // about before the rest is tried.
      Decoded d = Decode(conn_.buf);
      conn_.buf.erase(conn_.buf.begin(),
                      conn_.buf.begin() + static_cast<std::ptrdiff_t>(d.consumed));
      if (!d.err) return std::move(d.payload);
      if (d.err->Is(IncompleteFrame()) || d.err->Is(NoFrameFound())) break;
      warnOnce(warned.badFrame, "mc300: discarding bad frame", {{"err", *d.err}});
    }
    IoResult r = conn_.t->Read(scratch);
    // Bytes that arrive together with an error are kept and the error is not acted on in that
    // round; only a read that returns no bytes acts on its error.
    if (r.n > 0) {
      conn_.buf.insert(conn_.buf.end(), scratch.begin(),
                       scratch.begin() + static_cast<std::ptrdiff_t>(r.n));
      continue;
    }
    // A read with neither bytes nor error just loops back to the context check.
    if (!r.err) continue;
    // End of stream is returned unwrapped so callers can still match it with Is; any other read
    // error gets a "read" prefix.
    if (r.err->Is(EndOfStream())) return base::Fail(*r.err);
    return base::Fail(r.err->Wrap("read"));
  }
}

base::Result<mc300::Status> WireClient::Status(const base::Context& ctx) {
  pb::GetControlCardStatusRequest req;
  pb::GetControlCardStatusResponse resp;
  if (auto st = call(ctx, kPidGetControlCardStatus, req, &resp); !st) return base::Fail(st.error());
  // ReadAt comes from the system clock once the reply has been received and parsed.
  return StatusFromProto(resp, std::chrono::system_clock::now());
}

base::Result<mc300::SystemInfo> WireClient::SystemInfo(const base::Context& ctx) {
  pb::GetSystemConfigRequest req;
  pb::GetSystemConfigResponse resp;
  if (auto st = call(ctx, kPidGetSystemConfig, req, &resp); !st) return base::Fail(st.error());
  return SystemInfoFromProto(resp);
}

base::Result<mc300::UserParameters> WireClient::UserParameters(const base::Context& ctx) {
  pb::GetUserParameterRequest req;
  // The user-parameter request always asks for channel 0.
  req.set_ch(0);
  pb::GetUserParameterResponse resp;
  if (auto st = call(ctx, kPidGetUserParameter, req, &resp); !st) return base::Fail(st.error());
  return UserParametersFromProto(resp);
}

base::Result<mc300::PowerSupply> WireClient::PowerSupply(const base::Context& ctx) {
  pb::GetPowerSupplyRequest req;
  pb::GetPowerSupplyResponse resp;
  if (auto st = call(ctx, kPidGetPowerSupply, req, &resp); !st) return base::Fail(st.error());
  return PowerSupplyFromProto(resp);
}

base::Result<AuxiliarySensorReadings> WireClient::AuxiliarySensors(const base::Context& ctx) {
  pb::GetSlaveShareRequest req;
  // The auxiliary-sensor request carries the configured bus address in its own body as well as in
  // the wrapper.
  req.set_address(opts_.Address);
  pb::GetSlaveShareResponse resp;
  if (auto st = call(ctx, kPidGetSlaveShare, req, &resp); !st) return base::Fail(st.error());
  return AuxiliaryFromProto(resp);
}

base::Result<std::vector<Reading>> WireClient::Smoke(const base::Context& ctx) {
  // Smoke costs one full auxiliary-sensor exchange; every other field of that reply is discarded.
  auto aux = AuxiliarySensors(ctx);
  if (!aux) return base::Fail(aux.error());
  return std::move(aux->Smoke);
}

base::Status WireClient::SetFanDebugSpeed(const base::Context& ctx, std::int32_t channel,
                                          std::int32_t percent) {
  // The channel is checked before the percent, and both before any byte is written; a case failing
  // both reports the channel.
  if (channel < 0 || channel > 1)
    return base::Fail(base::Errorf("fan channel {} is outside 0..1", channel));
  if (percent < 0 || percent > 100) {
    return base::Fail(base::Errorf("fan speed {} is outside 0..100 percent", percent));
  }
  pb::DebugSetFanSpeedRequest req;
  req.set_ch(channel);
  req.set_speed(percent);
  pb::DebugSetFanSpeedResponse resp;
  if (auto st = call(ctx, kPidDebugSetFanSpeed, req, &resp); !st) return st;
  // A fan reply with no result field counts as accepted; only an explicit false is a rejection.
  if (resp.has_result() && !resp.result()) {
    return base::Fail(base::Error::New("MC300 rejected fan debug-speed command"));
  }
  return {};
}

base::Status WireClient::SetHeaterRelay(const base::Context& ctx, bool status, bool manual) {
  pb::SetHeaterRelayDriveStatusRequest req;
  req.set_status(status);
  req.set_is_manual(manual);
  pb::SetHeaterRelayDriveStatusResponse resp;
  if (auto st = call(ctx, kPidSetHeaterRelayDriveStatus, req, &resp); !st) return st;
  // The relay replies are read unconditionally; a reply that lacks its result has already failed
  // to parse in roundTrip.
  if (!resp.result()) return base::Fail(base::Error::New("MC300 rejected HEATER relay command"));
  return {};
}

base::Status WireClient::SetPowerRelay(const base::Context& ctx, bool status, bool manual) {
  pb::SetPowerRelayDriveStatusRequest req;
  req.set_status(status);
  req.set_is_manual(manual);
  pb::SetPowerRelayDriveStatusResponse resp;
  if (auto st = call(ctx, kPidSetPowerRelayDriveStatus, req, &resp); !st) return st;
  if (!resp.result()) return base::Fail(base::Error::New("MC300 rejected POWER relay command"));
  return {};
}

base::Status WireClient::DiagnosticRead(const base::Context& ctx, std::int32_t pid,
                                        const google::protobuf::Message& request,
                                        google::protobuf::Message* response) {
  // The allowlist is checked before call, so a refused PID writes nothing and uses up no request
  // id.
  if (!IsReadOnlyDiagnosticPid(pid)) {
    return base::Fail(base::Errorf("PID {} is not in the read-only diagnostic allowlist", pid));
  }
  return call(ctx, pid, request, response);
}

}  // namespace pylar::mc300
