// The read-only scan: its request table, the run and its report.
#include <chrono>
#include <exception>
#include <memory>

#include <google/protobuf/util/json_util.h>

#include "cmd/pylar-agent/mc300_diagnostic.h"
#include "internal/mc300/pids.h"
#include "internal/mc300/trace.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::agent {
namespace {

namespace pb = ::com::protobuf::gen;
using base::json::Value;

// Builds one table entry whose factories create fresh request and response messages on every call,
// so no run sees state left by an earlier one.
template <class Request, class Response>
scanSpec spec(std::string_view name, std::int32_t pid, void (*fill)(Request&) = nullptr) {
  return scanSpec{
      .name = name,
      .pid = pid,
      .request =
          [fill] {
            // The fill lambdas in the table capture nothing, so they convert to the plain function
            // pointer; a null fill leaves every request field at its default.
            auto req = std::make_unique<Request>();
            if (fill != nullptr) fill(*req);
            // Returned through the base Message pointer so the scan can handle every entry alike.
            return std::unique_ptr<google::protobuf::Message>(std::move(req));
          },
      .response = [] { return std::unique_ptr<google::protobuf::Message>(new Response()); },
  };
}

// The order of this table is the order in which the scan sends requests and reports results.
std::vector<scanSpec> buildSpecs() {
  using namespace mc300;
  // Each label names the arguments its fill sets, e.g. "GetTemperature(ch=0)" sets channel 0;
  // entries without a fill send an empty request.
  return {
      spec<pb::GetTemperatureRequest, pb::GetTemperatureResponse>(
          "GetTemperature(ch=0)", kPidGetTemperature, [](auto& r) { r.set_ch(0); }),
      spec<pb::GetHumidityRequest, pb::GetHumidityResponse>("GetHumidity(ch=0)", kPidGetHumidity,
                                                            [](auto& r) { r.set_ch(0); }),
      spec<pb::GetLuminanceRequest, pb::GetLuminanceResponse>(
          "GetLuminance(ch=0)", kPidGetLuminance, [](auto& r) { r.set_ch(0); }),
      spec<pb::GetSpeedRequest, pb::GetSpeedResponse>("GetSpeed(ch=0)", kPidGetSpeed,
                                                      [](auto& r) { r.set_ch(0); }),
      spec<pb::GetUserParameterRequest, pb::GetUserParameterResponse>(
          "GetUserParameter", kPidGetUserParameter, [](auto& r) { r.set_ch(0); }),
      spec<pb::GetSensorStatusRequest, pb::GetSensorStatusResponse>(
          "GetSensorStatus(temperature)", kPidGetSensorStatus,
          [](auto& r) { r.set_type(pb::SENSOR_TYPE_TEMPERATURE); }),
      spec<pb::GetDateTimeRequest, pb::GetDateTimeResponse>("GetDateTime", kPidGetDateTime),
      spec<pb::GetDriveAttributeRequest, pb::GetDriveAttributeResponse>(
          "GetDriveAttribute(fan,0)", kPidGetDriveAttribute,
          [](auto& r) {
            r.set_type(pb::DRIVE_TYPE_FAN_SPEED);
            r.set_channel(0);
          }),
      spec<pb::GetDriveStatusRequest, pb::GetDriveStatusResponse>(
          "GetDriveStatus(fan)", kPidGetDriveStatus,
          [](auto& r) { r.set_type(pb::DRIVE_TYPE_FAN_SPEED); }),
      spec<pb::GetSensorAttributeRequest, pb::GetSensorAttributeResponse>(
          "GetSensorAttribute(temperature,0)", kPidGetSensorAttribute,
          [](auto& r) {
            r.set_type(pb::SENSOR_TYPE_TEMPERATURE);
            r.set_channel(0);
          }),
      spec<pb::GetSensorNtcConfigRequest, pb::GetSensorNtcConfigResponse>(
          "GetSensorNtcConfig(ch=0)", kPidGetSensorNtcConfig, [](auto& r) { r.set_channel(0); }),
      spec<pb::GetSystemConfigRequest, pb::GetSystemConfigResponse>("GetSystemConfig",
                                                                    kPidGetSystemConfig),
      spec<pb::GetAutoRunEntryRequest, pb::GetAutoRunEntryResponse>(
          "GetAutoRunEntry(ch=0)", kPidGetAutoRunEntry, [](auto& r) { r.set_channel(0); }),
      spec<pb::GetControlCardStatusRequest, pb::GetControlCardStatusResponse>(
          "GetControlCardStatus", kPidGetControlCardStatus),
      spec<pb::GetFanAutoPwmControlRequest, pb::GetFanAutoPwmControlResponse>(
          "GetFanAutoPwmControl", kPidGetFanAutoPwmControl),
      spec<pb::GetSystemAddressRequest, pb::GetSystemAddressResponse>("GetSystemAddress",
                                                                      kPidGetSystemAddress),
      // Address 0 as listed, not the configured one; the wrapper still
      // carries the configured address.
      spec<pb::GetMesterShareRequest, pb::GetMesterShareResponse>(
          "GetMesterShare(address=0)", kPidGetMesterShare, [](auto& r) { r.set_address(0); }),
      spec<pb::GetSlaveShareRequest, pb::GetSlaveShareResponse>(
          "GetSlaveShare(address=0)", kPidGetSlaveShare, [](auto& r) { r.set_address(0); }),
      spec<pb::GetSlaveListRequest, pb::GetSlaveListResponse>("GetSlaveList", kPidGetSlaveList),
      spec<pb::GetExtendedAttributesRequest, pb::GetExtendedAttributesResponse>(
          "GetExtendedAttributes", kPidGetExtendedAttributes),
      spec<pb::GetLogStatusInfoRequest, pb::GetLogStatusInfoResponse>("GetLogStatusInfo",
                                                                      kPidGetLogStatusInfo),
      spec<pb::GetLogItemDataRequest, pb::GetLogItemDataResponse>(
          "GetLogItemData(offset=0,length=64)", kPidGetLogItemData,
          [](auto& r) {
            // The log read asks for a fixed window, offset 0 and length 64, matching its label.
            r.set_offset(0);
            r.set_length(64);
          }),
      spec<pb::GetPowerSupplyRequest, pb::GetPowerSupplyResponse>("GetPowerSupply",
                                                                  kPidGetPowerSupply),
      spec<pb::GetAndroidInfoRequest, pb::GetAndroidInfoResponse>("GetAndroidInfo",
                                                                  kPidGetAndroidInfo),
      spec<pb::GetBacklightConfigRequest, pb::GetBacklightConfigResponse>("GetBacklightConfig",
                                                                          kPidGetBacklightConfig),
      spec<pb::GetBacklightDataRequest, pb::GetBacklightDataResponse>(
          "GetBacklightData(offset=0,length=64)", kPidGetBacklightData,
          [](auto& r) {
            r.set_offset(0);
            r.set_length(64);
          }),
      spec<pb::GetSystemInfoRequest, pb::GetSystemInfoResponse>("GetSystemInfo", kPidGetSystemInfo),
      spec<pb::GetIapInfoRequest, pb::GetIapInfoResponse>("GetIapInfo", kPidGetIapInfo),
  };
}

}  // namespace

// Built on the first call and kept for the life of the process; the language makes that first
// initialisation happen once even with concurrent callers, and every later call returns the same
// vector.
const std::vector<scanSpec>& readOnlyScanSpecs() {
  static const std::vector<scanSpec> specs = buildSpecs();
  return specs;
}

base::Result<base::json::Value> protoJSON(const google::protobuf::Message& msg) {
  // A value outside its enum is kept among the unknown fields, where the
  // printer would still find it and write its number; the field was not
  // carried as far as the schema goes, so it is left out.
  std::unique_ptr<google::protobuf::Message> known(msg.New());
  // New gives an empty message of the same concrete type; copying into it lets unknown fields be
  // dropped without touching the caller's const message.
  known->CopyFrom(msg);
  known->DiscardUnknownFields();
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps the field names as declared in the schema instead of the printer's lowerCamelCase
  // default.
  opts.preserve_proto_field_names = true;
  std::string text;
  const auto st = google::protobuf::util::MessageToJsonString(*known, &text, opts);
  // A printer failure becomes an error carrying the printer's message.
  if (!st.ok()) return base::Fail(base::Error::New(std::string(st.message())));
  // Parsed back so that our encoder decides the escapes and the layout.
  try {
    // A parse exception is turned into an error instead of escaping the function.
    return Value::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

// Sends every table entry once, in order, and never stops early: each entry yields exactly one
// result, whether the call succeeded, failed or its reply could not be encoded.
scanReport scanMC300(mc300::ReadOnlyDiagnosticCaller& caller, const base::Context& ctx) {
  scanReport report;
  report.CapturedAt = std::chrono::system_clock::now();
  for (const scanSpec& s : readOnlyScanSpecs()) {
    // The response PID is recorded as the request PID plus one, e.g. a request PID of 10 is
    // reported with response PID 11.
    scanResult r{.RequestPID = s.pid, .ResponsePID = s.pid + 1, .Name = std::string(s.name)};
    auto req = s.request();
    auto resp = s.response();
    // Timed on the steady clock so a wall-clock change during the call cannot skew the elapsed
    // time.
    const auto start = std::chrono::steady_clock::now();
    auto st = caller.DiagnosticRead(ctx, s.pid, *req, resp.get());
    // Truncated to whole milliseconds, so a call of 0.9 ms reports 0.
    r.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    // Supported means the call itself succeeded; a later encode failure keeps it true but sets
    // Error.
    r.Supported = st.has_value();
    if (!st) {
      r.Error = st.error().Message();
    } else if (auto json = protoJSON(*resp)) {
      r.Response = std::move(*json);
    } else {
      // The prefix tells an encode failure apart from a failed device call in the report.
      r.Error = "encode decoded response: " + json.error().Message();
    }
    report.Results.push_back(std::move(r));
  }
  return report;
}

// Renders the report as indented JSON with one object per result, in scan order.
std::string renderScanReport(const scanReport& r) {
  Value doc = Value::object();
  doc["captured_at"] = mc300::FormatTraceTime(r.CapturedAt);
  // Always written as true; nothing in the report can change it.
  doc["read_only"] = true;
  Value results = Value::array();
  for (const scanResult& s : r.Results) {
    Value o = Value::object();
    o["request_pid"] = s.RequestPID;
    o["response_pid"] = s.ResponsePID;
    o["name"] = s.Name;
    o["supported"] = s.Supported;
    o["elapsed_ms"] = s.ElapsedMs;
    // The response key appears only for a reply that was read and encoded, and error only when
    // there is a message, so a result carries at most one of them.
    if (s.Response) o["response"] = *s.Response;
    if (!s.Error.empty()) o["error"] = s.Error;
    results.push_back(std::move(o));
  }
  doc["results"] = std::move(results);
  return base::json::Indented(doc);
}

}  // namespace pylar::agent
