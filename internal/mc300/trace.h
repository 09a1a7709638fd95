// MC300 traces ("mc300-trace-v1"): the raw byte traffic between the agent
// and a controller, kept so that a run can be inspected and played back
// without the hardware.
//
// A trace is a sequence of compact JSON objects, one per line: a header
//   {"type":"header","format":"mc300-trace-v1","created_at":...,"metadata":{"address":1}}
// then one I/O record per Read or Write that moved bytes or failed
//   {"type":"io","direction":"tx","at":...,"data_hex":"d503...","error":"..."}
// Keys appear in that order; empty values are left out; times are UTC,
// RFC 3339 with up to nine fractional digits; "<", ">" and "&" in texts are
// written as \u003c, \u003e and \u0026.
//
// CaptureTransport passes traffic through to another transport and records
// it; ReplayTransport answers from a trace and checks that the client sends
// exactly the recorded requests.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time_format.h"
#include "internal/mc300/transport.h"

namespace pylar::mc300 {

inline constexpr std::string_view kTraceFormat = "mc300-trace-v1";

// Where a capture writes its lines. Write gets whole lines.
class TraceOutput {
 public:
  virtual ~TraceOutput() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// A trace file created by CreateCaptureFile.
class TraceFile final : public TraceOutput {
 public:
  TraceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TraceFile() override;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  base::Status Write(std::string_view data) override;
  // Idempotent; the first call returns the close result.
  base::Status Close();

 private:
  std::mutex mu_;
  int fd_;
  std::string path_;
};

// Creates `path` for a new capture: exclusively (an existing file, or a
// link, is never opened, let alone overwritten) and readable and writable
// by its owner only. Error: "create capture %s (existing files are never
// overwritten): %w".
base::Result<std::unique_ptr<TraceFile>> CreateCaptureFile(const std::string& path);

// UTC, RFC 3339 with up to nine fractional digits, trailing zeros dropped:
// 2026-09-14T08:15:02.5Z.
std::string FormatTraceTime(base::Time t);

// Records every Read and Write of the inner transport. The output is the
// caller's: Close closes the inner transport only.
class CaptureTransport final : public Transport {
 public:
  CaptureTransport(std::shared_ptr<Transport> inner, std::shared_ptr<TraceOutput> out,
                   std::function<base::Time()> now);

  // The inner call's result, except that a failure to write the record
  // replaces its error with "write MC300 capture: %w".
  IoResult Read(std::span<std::uint8_t> buf) override;
  IoResult Write(std::span<const std::uint8_t> data) override;
  base::Status Close() override;

 private:
  base::Status record(std::string_view direction, std::span<const std::uint8_t> data,
                      const std::optional<base::Error>& err);

  std::mutex mu_;  // keeps record lines whole
  std::shared_ptr<Transport> t_;
  std::shared_ptr<TraceOutput> out_;
  std::function<base::Time()> now_;
};

// Wraps `inner` and writes the trace header with `address` and the current
// time. Errors: "capture transport and output are required", "write capture
// header: %w". `now` defaults to the system clock.
base::Result<std::unique_ptr<CaptureTransport>> NewCaptureTransport(
    std::shared_ptr<Transport> inner, std::shared_ptr<TraceOutput> out, std::int32_t address,
    std::function<base::Time()> now = {});

struct replayOperation {
  bool tx = false;  // "tx": a request the client must send; else "rx"
  std::vector<std::uint8_t> data{};
  std::string error{};  // the recorded error text; empty for none
};

// Plays a trace back: each Write must match the next "tx" record, each Read
// takes bytes of the next "rx" record. Timing is not replayed. A mismatch
// consumes nothing, so the same call fails the same way again.
class ReplayTransport final : public Transport {
 public:
  explicit ReplayTransport(std::vector<replayOperation> ops) : ops_(std::move(ops)) {}

  // A "tx" record without an error must equal `data` exactly. A "tx" record
  // with an error stands for a failed write: it matches a write that begins
  // with the recorded bytes and answers with their count and the recorded
  // error, as the original write did.
  IoResult Write(std::span<const std::uint8_t> data) override;
  // As many bytes of the current "rx" record as fit; its error, if any, comes
  // with the read that takes its last byte.
  IoResult Read(std::span<std::uint8_t> buf) override;
  base::Status Close() override;

 private:
  std::mutex mu_;
  std::vector<replayOperation> ops_;
  std::size_t index_ = 0;   // guarded by mu_
  std::size_t offset_ = 0;  // guarded by mu_: bytes of the current "rx" handed out
  bool closed_ = false;     // guarded by mu_
};

struct LoadedReplay {
  std::int32_t address = 0;  // from the header's metadata
  std::unique_ptr<ReplayTransport> transport{};
};

// Reads a trace: the header, then one or more I/O records (consecutive JSON
// values with any white space between them). Records are numbered from 1,
// the header being 1. Errors: "read trace header: %w", "unsupported MC300
// trace header", "MC300 trace contains no I/O records", "decode trace
// record %d: %w", "invalid trace record %d", "decode trace record %d bytes:
// %w". Unknown keys are ignored.
base::Result<LoadedReplay> LoadReplay(std::istream& in);
base::Result<LoadedReplay> LoadReplay(std::string_view data);

}  // namespace pylar::mc300
