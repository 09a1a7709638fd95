/*
 * Implements the mc300 bench subcommands probe, capture, scan and replay. runMC300Command
 * dispatches on the first argument; probe and capture load a serial-mode agent configuration and
 * open the serial transport, which capture wraps in a new trace file, then build a client that
 * logs nothing, probe the controller and render the result; scan always captures and runs a
 * read-only scan when the client supports it; replay loads a recorded JSONL trace as the transport
 * and probes it. Each path closes the client, then any trace, before returning the first failure.
 */
#include "cmd/pylar-agent/mc300_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/pylar-agent/mc300_diagnostic.h"
#include "cmd/pylar-agent/mc300_link.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/mc300/trace.h"
#include "internal/mc300/wire_client.h"

namespace pylar::agent {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;

// Shared by probe, capture and scan, which all read the same agent configuration.
constexpr std::string_view kConfigUsage = "path to serial-mode agent configuration";

// The diagnostics log nothing: their output is the document alone.
base::Logger discard() { return base::Logger{}; }

// Parses `args` without printing anything; leftover arguments are refused.
base::Status parseFlags(base::FlagSet& flags, const std::vector<std::string>& args) {
  flags.SetOutput(nullptr);
  if (auto st = flags.Parse(args); !st) return st;
  if (!flags.Args().empty()) {
    // For example "mc300 probe -config a.yaml extra" fails with "unexpected arguments: [extra]".
    return Fail(Errorf("unexpected arguments: [{}]", fmt::join(flags.Args(), " ")));
  }
  return {};
}

base::Status writeOut(std::ostream& out, const std::string& text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the state check, so a failure in the buffered write is caught as well.
  out.flush();
  if (!out) return Fail(Error::New("write failed"));
  return {};
}

// The whole document is rendered before anything is written, so a failure
// leaves standard output untouched.
base::Status writeProbe(std::ostream& out, const probeResult& r) {
  auto text = renderProbeResult(r);
  if (!text) return Fail(text.error().Wrap("write probe result"));
  if (auto st = writeOut(out, *text); !st) return Fail(st.error().Wrap("write probe result"));
  return {};
}

base::Status requireSerial(const config::MC300Config& m, bool withMode) {
  if (m.Mode == config::kModeSerial) return {};
  // Probe and capture quote the configured mode in the message; scan passes false and names only
  // the required mode.
  if (withMode) {
    return Fail(Errorf("mc300.mode must be {} for a live diagnostic, got {}",
                       base::Quote(config::kModeSerial), base::Quote(m.Mode)));
  }
  return Fail(
      Errorf("mc300.mode must be {} for a live diagnostic", base::Quote(config::kModeSerial)));
}

// The serial transport wrapped in a capture into a newly created `path`.
// On failure the serial transport is closed again.
struct capturedLink {
  std::shared_ptr<mc300::Transport> transport;
  // Kept beside the wrapped transport, so the caller can close the trace file after the client.
  std::shared_ptr<mc300::TraceFile> trace;
};

base::Result<capturedLink> openCapture(std::shared_ptr<mc300::Transport> serial,
                                       const std::string& path, std::int32_t address) {
  auto file = mc300::CreateCaptureFile(path);
  if (!file) {
    (void)serial->Close();
    return Fail(file.error());
  }
  std::shared_ptr<mc300::TraceFile> trace = std::move(*file);
  auto capture = mc300::NewCaptureTransport(serial, trace, address);
  if (!capture) {
    (void)serial->Close();
    (void)trace->Close();
    return Fail(capture.error());
  }
  return capturedLink{.transport = std::move(*capture), .trace = std::move(trace)};
}

std::shared_ptr<mc300::Client> newDiagnosticClient(std::shared_ptr<mc300::Transport> t,
                                                   std::int32_t address, base::Duration timeout) {
  // Every diagnostic client uses the discarding logger, so nothing but the rendered document
  // reaches the output.
  return mc300::New(std::move(t), {.Address = address, .Timeout = timeout, .Logger = discard()});
}

// probe and capture.
base::Status runLiveDiagnostic(std::string_view name, const std::vector<std::string>& args,
                               std::ostream& out) {
  // Dispatch passes only "probe" or "capture" here.
  const bool capture = name == "capture";
  std::string configPath;
  std::string outPath;
  base::FlagSet flags(fmt::format("mc300 {}", name), base::FlagSet::OnError::kReturn);
  flags.String(&configPath, "config", "", std::string(kConfigUsage));
  flags.String(&outPath, "out", "", "new JSONL trace path (capture only)");
  if (auto st = parseFlags(flags, args); !st) return st;

  if (configPath.empty()) return Fail(Errorf("-{} is required", "config"));
  struct stat sb {};
  // Checked before Load, so a missing or unreadable path is reported with the errno and the path
  // named.
  if (::stat(configPath.c_str(), &sb) != 0) {
    return Fail(base::Wrapf(base::PathErrorFromErrno("stat", configPath, errno),
                            "diagnostic config {}", configPath));
  }
  auto cfg = config::Load(configPath);
  if (!cfg) return Fail(cfg.error());
  const config::MC300Config& m = cfg->MC300;
  if (auto st = requireSerial(m, /*withMode=*/true); !st) return st;
  // -out pairs with capture only: capture without it fails, and probe with it fails too.
  if (capture && outPath.empty()) return Fail(Error::New("-out is required for mc300 capture"));
  if (!capture && !outPath.empty()) {
    return Fail(Error::New("-out is only valid for mc300 capture"));
  }

  auto serial = newMC300SerialTransport(discard(), m);
  if (!serial) return Fail(serial.error());
  std::shared_ptr<mc300::Transport> transport = std::move(*serial);
  std::shared_ptr<mc300::TraceFile> trace;
  // The client then talks through the capture wrapper, and the trace is closed after the client.
  if (capture) {
    auto link = openCapture(transport, outPath, m.Address);
    if (!link) return Fail(link.error());
    transport = std::move(link->transport);
    trace = std::move(link->trace);
  }
  auto client = newDiagnosticClient(std::move(transport), m.Address, m.Timeout.D());

  base::Status st;
  // The probe result is written only on success; the client and trace are closed either way, and
  // st keeps the probe's or the write's error.
  if (auto r = probeMC300(*client, base::Context::Background()); !r) {
    st = Fail(r.error());
  } else {
    st = writeProbe(out, *r);
  }
  (void)client->Close();
  if (trace) (void)trace->Close();
  return st;
}

base::Status runReadOnlyScan(const std::vector<std::string>& args, std::ostream& out) {
  std::string configPath;
  std::string outPath;
  base::FlagSet flags("mc300 scan", base::FlagSet::OnError::kReturn);
  flags.String(&configPath, "config", "", std::string(kConfigUsage));
  flags.String(&outPath, "out", "", "new JSONL raw trace path");
  if (auto st = parseFlags(flags, args); !st) return st;

  // Scan always records a trace, so both flags are needed.
  if (configPath.empty() || outPath.empty()) {
    return Fail(Error::New("-config and -out are required"));
  }
  auto cfg = config::Load(configPath);
  if (!cfg) return Fail(cfg.error());
  const config::MC300Config& m = cfg->MC300;
  if (auto st = requireSerial(m, /*withMode=*/false); !st) return st;

  auto serial = newMC300SerialTransport(discard(), m);
  if (!serial) return Fail(serial.error());
  auto link = openCapture(std::move(*serial), outPath, m.Address);
  if (!link) return Fail(link.error());
  auto client = newDiagnosticClient(std::move(link->transport), m.Address, m.Timeout.D());

  base::Status st;
  // A client without the read-only caller interface yields the error, but the client and trace are
  // still closed below.
  if (auto* caller = mc300::As<mc300::ReadOnlyDiagnosticCaller>(*client); caller == nullptr) {
    st = Fail(Error::New("MC300 client does not support read-only diagnostics"));
  } else {
    // The scan report is rendered to text in full before anything is written.
    st = writeOut(out, renderScanReport(scanMC300(*caller, base::Context::Background())));
  }
  (void)client->Close();
  (void)link->trace->Close();
  return st;
}

// Closes the descriptor when the replay is over, after the client.
struct fdCloser {
  int fd;
  // Also closes the descriptor on each early return after the open succeeds.
  ~fdCloser() { ::close(fd); }
};

base::Result<std::string> readAll(int fd, const std::string& path) {
  std::string data;
  char buf[64 * 1024];
  // Reads to end of file in 64 KiB chunks; a read interrupted by a signal is retried.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErrorFromErrno("read", path, errno).Wrap("read trace header"));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

base::Status runReplayDiagnostic(const std::vector<std::string>& args, std::ostream& out) {
  std::string inPath;
  base::FlagSet flags("mc300 replay", base::FlagSet::OnError::kReturn);
  flags.String(&inPath, "in", "", "JSONL trace to replay");
  if (auto st = parseFlags(flags, args); !st) return st;
  if (inPath.empty()) return Fail(Error::New("-in is required for mc300 replay"));

  const int fd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(
        base::Wrapf(base::PathErrorFromErrno("open", inPath, errno), "open replay {}", inPath));
  }
  fdCloser closer{fd};
  auto data = readAll(fd, inPath);
  if (!data) return Fail(data.error());
  // The whole trace is in memory before parsing, and the replay provides both the transport and
  // the recorded address.
  auto loaded = mc300::LoadReplay(std::string_view(*data));
  if (!loaded) return Fail(loaded.error());
  auto client =
      newDiagnosticClient(std::move(loaded->transport), loaded->address, mc300::kDefaultTimeout);

  base::Status st;
  if (auto r = probeMC300(*client, base::Context::Background()); !r) {
    // Probe failures are prefixed with "replay", so they are told apart from live ones.
    st = Fail(r.error().Wrap("replay"));
  } else {
    st = writeProbe(out, *r);
  }
  (void)client->Close();
  return st;
}

}  // namespace

base::Status runMC300Command(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) {
    return Fail(Error::New("mc300 diagnostic command required: probe, capture, or replay"));
  }
  const std::string& cmd = args[0];
  // Everything after the command name goes to the subcommand's own flag set; "mc300 scan -config
  // a.yaml -out t.jsonl" passes the four flag words to runReadOnlyScan.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "probe" || cmd == "capture") return runLiveDiagnostic(cmd, rest, out);
  if (cmd == "scan") return runReadOnlyScan(rest, out);
  if (cmd == "replay") return runReplayDiagnostic(rest, out);
  return Fail(Errorf("unknown mc300 diagnostic command {}: use probe, capture, scan, or replay",
                     base::Quote(cmd)));
}

}  // namespace pylar::agent
