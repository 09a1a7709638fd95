#include "internal/remoteops/runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/jitter.h"
#include "internal/base/sha256.h"
#include "internal/platform/curl_request.h"
#include "internal/remoteops/client.h"

namespace pylar::remoteops {
namespace {

using base::Error;
using base::Errorf;

std::string SupportedTypesText() {
  std::string out = "[";
  for (std::size_t i = 0; i < kSupportedTypes.size(); ++i) {
    if (i > 0) out += " ";
    out += kSupportedTypes[i];
  }
  return out + "]";
}

// A completion or an upload that will never be accepted: retrying it would
// block every later command until the capture expires.
bool RefusedForGood(const Error& e) {
  long code = 0;
  if (const auto* status = e.As<PlatformStatusError>()) code = status->Status();
  if (const auto* status = e.As<UploadStatusError>()) code = status->Status();
  return code >= 400 && code <= 499 && code != 408 && code != 429;
}

constexpr std::string_view kComplete = "complete";
constexpr std::string_view kFailure = "failure";

// The most of a command id that a log line or an error text carries: ids
// come from the platform and have no length limit of their own.
constexpr std::size_t kMaxLoggedIDBytes = 128;

std::string LogID(std::string_view id) { return std::string(id.substr(0, kMaxLoggedIDBytes)); }

// `e` through `redact`, a redactor of upload secrets: a platform answer or
// a storage code may quote an upload URL, its query or any of its
// parameters, and those are the upload store's credential. What came from
// outside is cleaned, so that the status stays readable in our own text.
Error WithoutUploadSecrets(const Error& e, const base::Redactor& redact) {
  // The body is cleaned whole before the error cuts it for quoting, so that
  // no cut-off piece of the URL stays behind.
  if (const auto* status = dynamic_cast<const PlatformStatusError*>(&e.Detail())) {
    return Error::Make<PlatformStatusError>(status->Status(), redact(status->Body()));
  }
  // Marks of a redaction are longer than what they stand for: cut again.
  if (const auto* status = dynamic_cast<const UploadStatusError*>(&e.Detail())) {
    return Error::Make<UploadStatusError>(status->Status(),
                                          std::string(platform::curl::Excerpt(redact(status->Code()))));
  }
  const std::string text = e.Message();
  std::string clean = redact(text);
  // The cause (a cancelled context) stays recognisable when nothing went.
  if (clean == text) return e;
  return Error::New(std::move(clean));
}

StepResult Done(base::Duration wait) { return {wait, std::nullopt}; }
StepResult Failed(base::Duration wait, Error e) { return {wait, std::move(e)}; }

}  // namespace

base::Duration Jitter(base::Duration d, const std::function<std::int64_t(std::int64_t)>& random) {
  if (d <= base::Duration::zero()) return std::chrono::seconds(1);
  // Far beyond the cap even at -20 %; computing it could overflow.
  if (d >= 2 * kMaxWait) return kMaxWait;
  return std::min(base::Jitter(d, random), kMaxWait);
}

base::json::Value CompletionJSON(std::string_view png, std::int64_t display, std::int64_t width,
                                 std::int64_t height, base::Time captured_at,
                                 std::string_view camera_id) {
  base::json::Value v = base::json::Value::object();
  v["captured_at"] = base::FormatRFC3339NanoUTC(captured_at);
  v["display"] = display;
  v["width"] = width;
  v["height"] = height;
  v["size_bytes"] = static_cast<std::int64_t>(png.size());
  v["sha256"] = base::Sha256Hex(png);
  if (!camera_id.empty()) v["camera_id"] = std::string(camera_id);
  return v;
}

base::Status ExecuteCompletion(const base::Context& ctx, OperationClient& client,
                               const std::string& id, std::string_view png, std::int64_t display,
                               std::int64_t width, std::int64_t height, base::Time captured_at,
                               std::string_view camera_id) {
  return client.Complete(ctx, id,
                         CompletionJSON(png, display, width, height, captured_at, camera_id));
}

base::Time Runner::Clock() const { return Now ? Now() : std::chrono::system_clock::now(); }

void Runner::Run(const base::Context& ctx) {
  Log.Info("remote operation poller started", {{"supported_types", SupportedTypesText()}});
  if (auto* restorer = dynamic_cast<ConfigurationRestorer*>(Configuration.get())) {
    if (auto failure = restorer->Restore(ctx)) {
      Log.Warn("stored configuration restore failed",
               {{"code", failure->Code}, {"message", failure->Message}});
    } else {
      Log.Info("stored configuration restored");
    }
  }
  while (!ctx.Done()) {
    StepResult step = Step(ctx);
    base::Duration wait = step.wait;
    if (step.error) {
      if (ctx.Done()) break;
      Log.Warn("remote operation step failed", {{"err", *step.error}});
      wait = std::max(wait, Interval);
    }
    if (wait <= base::Duration::zero()) wait = Interval;
    if (!ctx.SleepFor(Jitter(wait, Random))) break;
  }
  Log.Info("remote operation poller stopped");
}

StepResult Runner::Step(const base::Context& ctx) {
  auto loaded = Store.LoadRecord();
  if (loaded && *loaded) {
    Pending& p = **loaded;
    // The PNG is read once and kept: a capture may stay pending for many
    // steps, and the file may be as large as an upload may be.
    if (png_ && png_->first == p.Command.ID) {
      p.Capture.PNG = png_->second;
    } else if (FinishedEntry(p.Command.ID)) {
      // Ended and remembered, then cut off before it was cleared.
      if (auto s = Store.Clear(); !s) return Failed(Interval, s.error());
      Log.Info("finished remote operation cleared", {{"command_id", LogID(p.Command.ID)}});
      return Done(Interval);
    } else if (auto png = Store.ReadPNG(); png) {
      p.Capture.PNG = std::move(*png);
      png_.emplace(p.Command.ID, p.Capture.PNG);
    } else {
      loaded = base::Fail(png.error());
    }
  }
  if (!loaded) {
    if (loaded.error().As<UnreadablePendingError>() == nullptr) {
      return Failed(Interval, loaded.error());
    }
    // Such files never become readable: keep them for inspection under
    // another name and go on, rather than failing every step for good.
    const std::string tag = std::to_string(Clock().time_since_epoch().count());
    auto moved = Store.MoveAside(tag);
    if (!moved) return Failed(Interval, moved.error());
    png_.reset();
    Log.Error("unreadable pending remote operation moved aside",
              {{"err", loaded.error()}, {"path", *moved}});
  } else if (*loaded) {
    return Resume(ctx, std::move(**loaded));
  }
  png_.reset();

  ClaimResult claim = Client->Claim(ctx);
  if (claim.error) return Failed(claim.wait, *claim.error);
  if (!claim.command) return Done(claim.wait);
  const Command& command = *claim.command;
  Log.Info("remote operation claimed", {{"command_id", LogID(command.ID)}, {"type", command.Type}});
  if (auto finished = FinishedEntry(command.ID)) return Answer(ctx, *finished, claim.wait);

  if (command.Type == kConfiguration) return Handle(ctx, "configuration", command, claim.wait);
  if (command.Type == kSystemAction) return Handle(ctx, "system action", command, claim.wait);
  return TakeCapture(ctx, command, claim.wait);
}

StepResult Runner::Handle(const base::Context& ctx, const std::string& kind,
                          const Command& command, base::Duration wait) {
  const bool configuration = kind == "configuration";
  Outcome outcome;
  if (configuration ? !Configuration : !SystemActions) {
    const Failure unavailable =
        configuration ? Failure{"APPLY_FAILED", "configuration handler is unavailable"}
                      : Failure{"HELPER_UNAVAILABLE", "privileged helper is unavailable"};
    (void)Client->Fail(ctx, command.ID, unavailable);
    return Failed(wait, Error::New(unavailable.Message));
  }
  outcome = configuration ? Configuration->Apply(ctx, command) : SystemActions->Apply(ctx, command);
  if (outcome.failure) {
    if (auto s = Client->Fail(ctx, command.ID, *outcome.failure); !s) return Failed(wait, s.error());
    if (configuration) {
      Log.Warn("remote configuration failed", {{"command_id", LogID(command.ID)},
                                               {"code", outcome.failure->Code},
                                               {"message", outcome.failure->Message}});
    } else {
      Log.Warn("remote system action failed", {{"command_id", LogID(command.ID)},
                                               {"action", command.Parameters.Action},
                                               {"code", outcome.failure->Code},
                                               {"message", outcome.failure->Message}});
    }
    return Done(wait);
  }
  if (auto s = Client->Complete(ctx, command.ID, outcome.result); !s) {
    return Failed(wait, s.error());
  }
  if (configuration) {
    Log.Info("remote configuration completed", {{"command_id", LogID(command.ID)}});
  } else {
    Log.Info("remote system action completed",
             {{"command_id", LogID(command.ID)}, {"action", command.Parameters.Action}});
  }
  return Done(wait);
}

StepResult Runner::TakeCapture(const base::Context& ctx, const Command& command,
                               base::Duration wait) {
  base::Result<remoteops::Capture> capture = base::Fail(Error::New("screen capture is not configured"));
  if (command.Type == kCameraScreenshot) {
    if (!Camera) {
      (void)Client->Fail(ctx, command.ID, {"CAMERA_UNAVAILABLE", "camera capture is not configured"});
      return Failed(wait, Error::New("camera capture is not configured"));
    }
    capture = Camera->CaptureCamera(ctx, command.Parameters.CameraID);
  } else if (Capturer) {
    capture = Capturer->Capture(ctx, command.Parameters.Display);
  }
  if (!capture) {
    (void)Client->Fail(ctx, command.ID, {"CAPTURE_FAILED", "capture failed"});
    return Failed(wait, capture.error().Wrap(fmt::format("capture command {}", LogID(command.ID))));
  }
  Pending p{command, std::move(*capture), false};
  if (auto s = Store.Save(p); !s) {
    if (s.error().As<UnstorablePendingError>() != nullptr) {
      // It could never be resumed: the platform hears so now.
      (void)Client->Fail(ctx, command.ID, {"CAPTURE_FAILED", s.error().Message()});
    }
    return Failed(wait, s.error());
  }
  png_.emplace(command.ID, p.Capture.PNG);
  return Resume(ctx, std::move(p));
}

StepResult Runner::Resume(const base::Context& ctx, Pending p) {
  const Upload first = p.Command.Upload;
  StepResult r = ResumeCapture(ctx, p);
  // A re-claim may have brought a fresh descriptor: neither URL is quoted.
  if (r.error) r.error = WithoutUploadSecrets(*r.error, UploadRedactor({first, p.Command.Upload}));
  return r;
}

StepResult Runner::ResumeCapture(const base::Context& ctx, Pending& p) {
  const std::string& id = p.Command.ID;
  if (p.Command.ExpiresAt <= Clock()) {
    if (auto s = Store.Clear(); !s) return Failed(Interval, s.error());
    Log.Warn("discarded expired remote operation", {{"command_id", LogID(id)}});
    return Done(Interval);
  }
  if (!p.Uploaded) {
    const base::Time now = Clock();
    if (p.Command.LeaseExpiresAt <= now || p.Command.Upload.ExpiresAt <= now) {
      // A fresh lease and upload descriptor for the same command.
      ClaimResult claim = Client->Claim(ctx);
      if (claim.error) return Failed(claim.wait, *claim.error);
      if (!claim.command) return Done(claim.wait);
      if (claim.command->ID != id) {
        return Failed(claim.wait,
                      Errorf("platform dispatched {} while {} is pending",
                             LogID(claim.command->ID), LogID(id)));
      }
      p.Command = std::move(*claim.command);
      if (auto s = Store.Save(p); !s) return Failed(Interval, s.error());
    }
    if (auto s = Client->Put(ctx, p.Command.Upload, p.Capture.PNG); !s) {
      if (!RefusedForGood(s.error())) return Failed(Interval, s.error());
      return EndRefusedUpload(ctx, p, s.error());
    }
    p.Uploaded = true;
    if (auto s = Store.Save(p); !s) return Failed(Interval, s.error());
    Log.Info("remote operation artifact uploaded",
             {{"command_id", LogID(id)},
              {"bytes", static_cast<std::int64_t>(p.Capture.PNG.size())}});
  }
  const Capture& c = p.Capture;
  const base::json::Value completion =
      CompletionJSON(c.PNG, c.Display, c.Width, c.Height, c.CapturedAt, c.CameraID);
  if (auto s = Client->Complete(ctx, id, completion); !s) {
    if (!RefusedForGood(s.error())) return Failed(Interval, s.error());
    // Nothing the platform would take again: a later copy is dropped.
    Remember({id, p.Command.ExpiresAt, "", nullptr});
    if (auto cleared = Store.Clear(); !cleared) return Failed(Interval, cleared.error());
    Log.Warn("remote operation completion refused; capture discarded",
             {{"command_id", LogID(id)},
              {"err", WithoutUploadSecrets(s.error(), UploadRedactor({p.Command.Upload}))}});
    return Done(Interval);
  }
  // Remembered before the capture goes, so that no crash between the two
  // lets a copy of the command run again.
  Remember({id, p.Command.ExpiresAt, std::string(kComplete), completion});
  if (auto s = Store.Clear(); !s) return Failed(Interval, s.error());
  Log.Info("remote operation completed", {{"command_id", LogID(id)},
                                          {"display", c.Display},
                                          {"camera_id", c.CameraID},
                                          {"width", c.Width},
                                          {"height", c.Height}});
  return Done(Interval);
}

StepResult Runner::EndRefusedUpload(const base::Context& ctx, Pending& p, const Error& e) {
  const std::string& id = p.Command.ID;
  const Error clean = WithoutUploadSecrets(e, UploadRedactor({p.Command.Upload}));
  const Failure failure{"CAPTURE_FAILED", clean.Message()};
  // The outcome is kept first: a report that does not get through is sent
  // again when the platform hands the command again.
  Remember({id, p.Command.ExpiresAt, std::string(kFailure), FailureToJSON(failure)});
  if (auto s = Store.Clear(); !s) return Failed(Interval, s.error());
  Log.Warn("remote operation upload refused; capture failed",
           {{"command_id", LogID(id)}, {"err", clean}});
  if (auto s = Client->Fail(ctx, id, failure); !s) return Failed(Interval, s.error());
  return Done(Interval);
}

void Runner::Remember(const Finished& f) {
  if (auto kept = Store.Remember(f, Clock()); !kept) {
    Log.Warn("finished remote operation not remembered",
             {{"command_id", LogID(f.ID)}, {"err", kept.error()}});
  }
}

std::optional<Finished> Runner::FinishedEntry(const std::string& id) {
  auto finished = Store.FinishedOf(id, Clock());
  if (!finished) {
    // Only a memory of answers: the command is taken as new.
    Log.Warn("finished remote operations unreadable", {{"err", finished.error()}});
    return std::nullopt;
  }
  return *finished;
}

StepResult Runner::Answer(const base::Context& ctx, const Finished& f, base::Duration wait) {
  Log.Info("finished remote operation delivered again",
           {{"command_id", LogID(f.ID)}, {"status", f.Status}});
  base::Status s;
  if (f.Status == kComplete) {
    s = Client->Complete(ctx, f.ID, f.Result);
  } else if (f.Status == kFailure) {
    // The store has already dropped a report that does not read back.
    if (auto failure = FailureFromJSON(f.Result)) s = Client->Fail(ctx, f.ID, *failure);
  }
  if (!s) return Failed(wait, s.error());
  return Done(wait);
}

}  // namespace pylar::remoteops
