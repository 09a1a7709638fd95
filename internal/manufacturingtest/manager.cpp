/*
 * Runs a manufacturing test of a unit on its own thread and records every step in a status
 * document shared with callers. Start loads the profile and starts run, which walks steps in a
 * fixed order (door, preflight checks, camera, closed-door hardware checks under a door guard,
 * light, serial, commissioning). It then stops the camera, puts fans and screen power back into
 * their resting state and writes the result. mu_ orders Start, the run's first step and finish,
 * and the runs_ and recovery_ wait groups let Shutdown wait for the run task and for the recovery
 * that New starts when the document shows an interrupted run.
 */
#include "internal/manufacturingtest/manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "internal/base/thread.h"

namespace pylar::manufacturingtest {
namespace {

using Err = std::optional<base::Error>;
using SteadyClock = std::chrono::steady_clock;

// An empty optional for success, otherwise the status's error.
Err ErrOf(const base::Status& s) { return s ? Err{} : Err{s.error()}; }

// Either error alone is returned as is; with both, joinErrors keeps the first as the cause.
Err Join(const Err& a, const Err& b) {
  if (!a) return b;
  if (!b) return a;
  return joinErrors(*a, *b);
}

// The run context's error, or nullopt while it runs.
Err Ended(const base::Context& ctx) { return ctx.Err(); }

// Sleeps `d`; the context's error when it ended first.
Err Pause(const base::Context& ctx, base::Duration d) { return ErrOf(base::Sleep(ctx, d)); }

// False on a failed read, a missing door channel or an invalid reading, so a door that cannot be
// read counts as neither open nor closed; a non-zero value means open.
bool DoorIs(const base::Result<mc300::Status>& st, bool open) {
  if (!st || st->Door.empty() || !st->Door[0].Valid) return false;
  return open ? st->Door[0].Value != 0 : st->Door[0].Value == 0;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Both messages on separate lines, with the first error passed as the cause.
base::Error joinErrors(const base::Error& first, const base::Error& next) {
  return base::Error::WithCause(first.Message() + "\n" + next.Message(), first);
}

// One per Start, held by shared_ptr by the run task and the camera frame task, which can outlive
// the run.
struct Manager::RunState : std::enable_shared_from_this<Manager::RunState> {
  RunState(base::Context c, base::CancelFunc cf, LoadedProfile l, std::string id)
      : ctx(std::move(c)), cancel(std::move(cf)), loaded(std::move(l)), run_id(std::move(id)) {}

  base::Context ctx;
  base::CancelFunc cancel;
  LoadedProfile loaded;
  std::string run_id;
  // The camera step's frame task.
  base::WaitGroup camera_drain;
  // Atomic because the frame task reads it while the run task sets it.
  std::atomic<bool> finished{false};

  const Profile& profile() const { return loaded.profile; }
  const Checks& checks() const { return loaded.profile.Checks; }
  const Thresholds& limits() const { return loaded.profile.Thresholds; }
};

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

// Fails unless the profile path, state directory, MC300 and Preflight are all given; Now defaults
// to the system clock.
base::Result<std::shared_ptr<Manager>> Manager::New(Options opts) {
  if (opts.ProfilePath.empty() || opts.StateDir.empty() || !opts.MC300 || !opts.Preflight) {
    return base::Fail(base::Error::New("manufacturing test dependencies are incomplete"));
  }
  if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  auto doc = StatusDocument::Open(m->opts_.StateDir, m->opts_.Now);
  if (!doc) return base::Fail(doc.error());
  m->doc_ = std::move(*doc);
  if (m->doc_->interrupted()) {
    const std::string id = m->doc_->Read([](const manufacturingtest::Status& s) { return s.LocalRunID; });
    // Counted before the thread starts so that WaitRecovered and Shutdown cannot miss it; the
    // thread holds m, which keeps the manager alive until recovery ends.
    m->recovery_.Add();
    auto task = base::StartThread([m, id] { m->recover(id); });
    if (!task) {
      // The document stays "recovering": the next start tries again.
      m->recovery_.Done();
      return base::Fail(task.error().Wrap("recover interrupted run"));
    }
    task->detach();
  }
  return m;
}

// Uses the background context, so neither Cancel nor Shutdown cuts it short; it restores both fans
// and screen power without consulting any profile.
void Manager::recover(const std::string& local_run_id) {
  Err err = restoreSafe(base::Context::Background(), true, true);
  doc_->endRecovery(local_run_id, err);
  recovery_.Done();
}

void Manager::WaitRecovered() { recovery_.Wait(); }

// One deadline covers both waits: with a 5 s limit and a run that ends after 3 s, recovery gets
// the remaining 2 s. Returns false if either is still pending; stopping_ makes later Starts fail.
bool Manager::Shutdown(base::Duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (cancel_) cancel_();  // an ended run's context is already done
  }
  const bool run_ended = runs_.WaitFor(limit);
  const bool recovered = recovery_.WaitFor(std::max(base::Duration::zero(), deadline - SteadyClock::now()));
  return run_ended && recovered;
}

manufacturingtest::Status Manager::Status() const { return doc_->Status(); }

// The profile file is read again on every Start, before the lock is taken.
base::Result<manufacturingtest::Status> Manager::Start(const base::Context& ctx) {
  auto loaded = LoadProfile(opts_.ProfilePath);
  if (!loaded) return base::Fail(loaded.error());

  std::unique_lock lock(mu_);
  if (stopping_) return base::Fail(base::Error::New("manufacturing test is shutting down"));
  if (doc_->Read([](const manufacturingtest::Status& s) { return s.Running; })) {
    return base::Fail(base::Error::New("manufacturing test is already running"));
  }
  // The run's context is derived from ctx and bounded by the profile's GlobalTimeout; its run id
  // is Now in nanoseconds since the epoch.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, loaded->profile.GlobalTimeout.D());
  const base::Time now = opts_.Now();
  auto rs = std::make_shared<RunState>(
      run_ctx, cancel, std::move(*loaded),
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  // The task is started before the document names its run, so that a
  // thread the system refuses leaves nothing behind; it begins once this
  // lock is released, by which time the document is the run's.
  runs_.Add();
  auto task = base::StartThread([self = shared_from_this(), rs] {
    { std::lock_guard begin(self->mu_); }
    self->run(rs);
  });
  // Undoes the Add and ends the context, so nothing of the run remains.
  if (!task) {
    runs_.Done();
    cancel();
    return base::Fail(task.error());
  }
  task->detach();
  // Kept so that Cancel and Shutdown can end the run.
  cancel_ = cancel;
  doc_->Replace(startStatus(rs->run_id, rs->loaded, now));
  return doc_->Status();
}

// Only ends the context; the run task then records the result.
base::Status Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (!doc_->Read([](const manufacturingtest::Status& s) { return s.Running; })) {
    return base::Fail(base::Error::New("manufacturing test is not running"));
  }
  if (cancel_) cancel_();
  return {};
}

// Writes the serial to the EEPROM, reads it back to verify it, and only then records it, and only
// if the same run is still running.
base::Status Manager::AssignSerial(const base::Context& ctx, const std::string& serial) {
  // The run this serial belongs to; a later run must not receive it.
  std::string run_id;
  bool running = doc_->Read([&](const manufacturingtest::Status& s) {
    run_id = s.LocalRunID;
    return s.Running;
  });
  if (!running) return base::Fail(base::Error::New("manufacturing test is not running"));
  if (!opts_.Carrier) return base::Fail(base::Error::New("carrier EEPROM is unavailable"));
  if (auto s = opts_.Carrier->ReplaceSerial(ctx, serial); !s) return s;
  auto read = opts_.Carrier->ReadSerial(ctx);
  if (!read) return base::Fail(read.error());
  if (*read != serial) return base::Fail(base::Errorf("serial verification failed: read \"{}\"", *read));
  const bool recorded = doc_->Update([&](manufacturingtest::Status& s) {
    if (!s.Running || s.LocalRunID != run_id) return false;
    s.Serial = serial;
    for (auto& row : s.Rows) {
      if (row.ID == "serial") {
        row.State = kRowPass;
        row.Detail = "SN " + serial;
        row.Active = false;
        break;
      }
    }
    return true;
  });
  if (!recorded) return base::Fail(base::Error::New("manufacturing test is not running"));
  return {};
}

// ---- the run task ----

void Manager::run(std::shared_ptr<RunState> rs) {
  // The first failing step ends the sequence; the camera stop error is joined after it.
  Err err = steps(*rs);
  if (opts_.Camera) err = Join(err, ErrOf(opts_.Camera->Stop()));
  // Outputs first: a frame task stuck on a capture program must not keep
  // the fans at full speed and the screens dark.
  err = Join(err, restoreSafe(base::Context::Background(), rs->checks().Fans.Enabled,
                              rs->checks().SendingPower.Enabled));
  (void)rs->camera_drain.WaitFor(opts_.Periods.CameraDrain);
  // Set after the wait, so the frame task adds no more photos once the result is written.
  rs->finished = true;

  std::string_view result;
  if (err) {
    // Only the run's own end is an abort; a device exchange that timed out
    // on its own limit fails its step.
    const Err ended = Ended(rs->ctx);
    // For example, Cancel ends the context, a Pause returns that context's error and the result is
    // aborted; a step that times out on its own limit gives fail.
    result = ended && err->Is(*ended) ? kResultAborted : kResultFail;
  } else {
    // Passing under a profile with overrides gives a distinct result.
    result = rs->profile().HasOverrides() ? kResultPassWithOverrides : kResultPass;
  }
  {
    std::lock_guard lock(mu_);
    // Under mu_, so a Start that sees the run finished cannot overlap the final write.
    doc_->finish(result, err);
  }
  // runs_.Done comes last, so Shutdown returns only after the result has been written.
  rs->cancel();
  runs_.Done();
}

// Door checks bracket preflight and the camera. The closed-door group runs under the door guard
// only when the door check is enabled; without it, only the fan test runs, directly on the run
// context.
Err Manager::steps(RunState& rs) {
  const Checks& c = rs.checks();
  const Profile& p = rs.profile();
  if (c.Door.Enabled) {
    if (auto e = waitDoor(rs, true, p.OpenDoorTimeout.D(), kPromptOpenDoor)) return e;
  }
  if (auto e = preflight(rs)) return e;
  if (auto e = cameraStep(rs)) return e;
  if (c.Door.Enabled) {
    if (auto e = waitDoor(rs, false, p.CloseDoorTimeout.D(), kPromptCloseDoor)) return e;
  }
  // The camera is stopped once the door is closed; its error is ignored here and it is stopped
  // again in run.
  if (opts_.Camera) (void)opts_.Camera->Stop();

  if (c.Door.Enabled && (c.Fans.Enabled || c.SendingPower.Enabled || c.Vibration.Enabled)) {
    if (auto e = withDoorGuard(rs, [&](const base::Context& ctx) { return closedDoorChecks(rs, ctx); })) return e;
  } else if (!c.Door.Enabled && c.Fans.Enabled) {
    // A failure that is not required is passed over unless the run has ended, so an aborted run
    // does not go on to later steps.
    if (auto e = testFans(rs, rs.ctx); e && (c.Fans.Required || rs.ctx.Done())) return e;
    if (auto s = opts_.MC300->SetFanDebugSpeed(rs.ctx, 0, 0); !s) {
      return base::Wrapf(s.error(), "restore fans to AUTO");
    }
  }
  if (c.Light.Enabled) {
    if (auto e = withDoorGuard(rs, [&](const base::Context& ctx) { return lightChecks(rs, ctx); })) return e;
  }
  if (c.Serial.Enabled) {
    if (auto e = serialWait(rs)) return e;
  }
  if (auto e = serialReadBack(rs)) return e;
  return commissioningStep(rs);
}

// A disabled check gets a skipped row and a record with equal start and end times. An enabled one
// shows an active row, runs fn on the run context and then records pass or fail; only a required
// failure is returned, wrapped with the id.
Err Manager::runCheck(RunState& rs, std::string_view id, const Check& check,
                      const std::function<CheckResult(const base::Context&)>& fn) {
  if (!check.Enabled) {
    doc_->setRow(id, kRowSkipped, kDetailProfileOverride, false);
    const base::Time now = opts_.Now();
    doc_->record(StepRecord{.ID = std::string(id), .StartedAt = now, .EndedAt = now, .Passed = true, .Skipped = true, .Error = {}, .Values = {}});
    return {};
  }
  doc_->setRow(id, kRowActive, "", true);
  const base::Time started = opts_.Now();
  CheckResult r = fn(rs.ctx);
  const base::Time ended = opts_.Now();
  if (r.Err) {
    doc_->setRow(id, kRowFail, r.Err->Message(), false);
  } else {
    doc_->setRow(id, kRowPass, summarizeValues(r.Values), false);
  }
  doc_->record(StepRecord{.ID = std::string(id),
                          .StartedAt = started,
                          .EndedAt = ended,
                          .Passed = !r.Err,
                          .Error = r.Err ? r.Err->Message() : std::string(),
                          .Values = r.Values});
  if (r.Err && check.Required) return base::Wrapf(*r.Err, "{}", id);
  return {};
}

// The serial row is prepared before the other checks; the thresholds are passed to Preflight as
// ints.
Err Manager::preflight(RunState& rs) {
  const Checks& c = rs.checks();
  const Thresholds& t = rs.limits();
  const int sendings = static_cast<int>(t.ExpectedSendings);
  const int receiving = static_cast<int>(t.ReceivingPerScreen);
  const int modules = static_cast<int>(t.ModulesPerScreen);
  Preflight& pf = *opts_.Preflight;

  if (c.Serial.Enabled) {
    if (auto e = serialPrepare(rs, c.Serial.Required)) return e;
  }
  if (auto e = runCheck(rs, "rpi", c.RPi, [&](const base::Context& ctx) { return pf.RPi(ctx); })) return e;
  if (auto e = runCheck(rs, "network", c.Network, [&](const base::Context& ctx) { return pf.Network(ctx); })) return e;
  if (auto e = runCheck(rs, "platform", c.Platform, [&](const base::Context& ctx) { return pf.Platform(ctx); })) {
    return e;
  }
  auto mc300_check = [&](const base::Context& ctx) {
    CheckResult r;
    auto info = opts_.MC300->SystemInfo(ctx);
    // Values are reported only when both the system information and the status could be read.
    if (!info) return CheckResult{{}, info.error()};
    auto st = opts_.MC300->Status(ctx);
    if (!st) return CheckResult{{}, st.error()};
    std::int64_t temps = 0, fans = 0;
    for (const auto& t : st->Temperature) temps += t.Valid ? 1 : 0;
    for (const auto& f : st->FanSpeed) fans += f.Valid ? 1 : 0;
    r.Values = {{"device", info->DeviceName}, {"temperature_channels", temps}, {"fan_channels", fans}};
    return r;
  };
  if (auto e = runCheck(rs, "mc300", c.MC300, mc300_check)) return e;
  auto sensor_check = [&](const base::Context& ctx) {
    auto st = opts_.MC300->Status(ctx);
    if (!st) return CheckResult{{}, st.error()};
    // Positions 3 to 8 counted from one are indices 2 to 7: six channels, hence the value 6 below.
    for (std::size_t pos = 3; pos <= 8; ++pos) {
      if (st->Temperature.size() < pos || !st->Temperature[pos - 1].Valid) {
        return CheckResult{{}, base::Errorf("temperature channel {} is invalid", pos)};
      }
    }
    auto first_valid = [](const std::vector<mc300::Reading>& v) { return !v.empty() && v[0].Valid; };
    if (!first_valid(st->Humidity)) return CheckResult{{}, base::Error::New("humidity sensor is invalid")};
    if (!first_valid(st->Door)) return CheckResult{{}, base::Error::New("door sensor is invalid")};
    if (!first_valid(st->Vibration)) return CheckResult{{}, base::Error::New("vibration sensor is invalid")};
    if (st->FanSpeed.size() < 2 || !st->FanSpeed[0].Valid || !st->FanSpeed[1].Valid) {
      return CheckResult{{}, base::Error::New("fan tachometers are invalid")};
    }
    return CheckResult{{{"temperature_channels", std::int64_t{6}},
                        {"humidity", std::int64_t{1}},
                        {"door", std::int64_t{1}},
                        {"vibration", std::int64_t{1}},
                        {"fans", std::int64_t{2}}},
                       std::nullopt};
  };
  if (auto e = runCheck(rs, "sensors", c.Sensors, sensor_check)) return e;

  // The receiving row has no check of its own: it is marked passed only when the sending check ran
  // and passed.
  bool sending_passed = false;
  auto nova_check = [&](const base::Context& ctx) {
    CheckResult r = pf.NovaStar(ctx, sendings, receiving, modules);
    sending_passed = r.Ok();
    return r;
  };
  if (auto e = runCheck(rs, "sending", c.NovaStar, nova_check)) return e;
  if (c.NovaStar.Enabled && sending_passed) {
    doc_->setRow("receiving", kRowPass, fmt::format("{} per screen", receiving), false);
  }
  if (auto e = runCheck(rs, "modules", c.Modules,
                        [&](const base::Context& ctx) { return pf.Modules(ctx, sendings, modules); })) {
    return e;
  }
  auto relay_check = [&](const base::Context& ctx) {
    if (!opts_.RelayBoard) return CheckResult{{}, base::Error::New("relay board is unavailable")};
    auto st = opts_.RelayBoard->Status(ctx);
    CheckResult r;
    // On a failed read the states are still reported, as four false values.
    r.Values = {{"states", st ? *st : std::array<bool, 4>{}}};
    if (!st) r.Err = st.error();
    return r;
  };
  if (auto e = runCheck(rs, "relay_board", c.RelayBoard, relay_check)) return e;
  // Unlike the other checks, a disabled watchdog gets no skipped row or record.
  if (c.Watchdog.Enabled) {
    auto watchdog_check = [&](const base::Context& ctx) {
      if (!opts_.Carrier) return CheckResult{{}, base::Error::New("carrier watchdog is unavailable")};
      auto st = opts_.Carrier->ReadWatchdogStatus(ctx);
      CheckResult r;
      r.Values = {{"raw_status", st ? *st : std::uint8_t{0}}};
      if (!st) r.Err = st.error();
      return r;
    };
    if (auto e = runCheck(rs, "watchdog", c.Watchdog, watchdog_check)) return e;
  }
  return {};
}

// ---- camera ----

Err Manager::cameraStep(RunState& rs) {
  const Check& check = rs.checks().Camera;
  if (!check.Enabled) return {};
  // A missing camera or a failed start fails the run only when the camera check is required.
  if (!opts_.Camera) {
    if (check.Required) return base::Error::New("camera is unavailable");
    return {};
  }
  auto stream = opts_.Camera->Start(rs.ctx, doc_->photosDir(), static_cast<int>(rs.limits().CameraKeepFrames));
  if (!stream) {
    if (check.Required) return stream.error();
    return {};
  }
  // The one-place first-frame queue.
  struct FirstFrame {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> path;
    bool closed = false;
  };
  auto first = std::make_shared<FirstFrame>();
  // Counted before the thread starts, so the run's bounded wait includes it.
  rs.camera_drain.Add();
  base::Receiver<std::string> frames = *stream;
  // The task can outlive the run's bounded wait for it: it holds what it
  // touches, and adds no photo once the run has finished.
  auto task = base::StartThread([self = shared_from_this(), rs_ptr = rs.shared_from_this(), frames, first] {
    std::string path;
    while (frames.Receive(path) == base::Received::kValue) {
      if (!rs_ptr->finished) self->doc_->addPhoto(path);
      std::lock_guard lock(first->mu);
      if (!first->path) {
        first->path = path;
        first->cv.notify_all();
      }
    }
    {
      std::lock_guard lock(first->mu);
      first->closed = true;
    }
    first->cv.notify_all();
    rs_ptr->camera_drain.Done();
  });
  if (!task) {
    // Like a preview that did not start: the row stays as it was.
    rs.camera_drain.Done();
    (void)opts_.Camera->Stop();
    if (check.Required) return task.error().Wrap("camera frames");
    return {};
  }
  task->detach();
  doc_->setRow("camera", kRowActive, "1 FPS preview", true);

  // Wakes the wait below when the run ends; taking the mutex before notifying keeps the wakeup
  // from being lost.
  auto hook = rs.ctx.OnDone([first] {
    std::lock_guard lock(first->mu);
    first->cv.notify_all();
  });
  const auto deadline = SteadyClock::now() + rs.limits().CameraFirstFrameTimeout.D();
  std::unique_lock lock(first->mu);
  // Ends on the first frame, a closed stream, the end of the run or the deadline.
  const bool woke = first->cv.wait_until(lock, deadline, [&] { return first->path || first->closed || rs.ctx.Done(); });
  // A frame that arrived counts even if the run ended at the same time.
  if (first->path) {
    lock.unlock();
    doc_->setRow("camera", kRowPass, "preview frame captured", false);
    return {};
  }
  if (rs.ctx.Done()) return rs.ctx.Err();
  if (woke && first->closed) {
    if (check.Required) return base::Error::New("camera stopped before producing a frame");
    return {};
  }
  // A camera check that is not required passes on timeout and leaves the row as it was.
  if (!check.Required) return {};
  // Cameras that expose their last error give it as the cause.
  if (auto* le = dynamic_cast<CameraLastError*>(opts_.Camera.get())) {
    if (auto last = le->LastError()) return base::Wrapf(*last, "camera produced no frame");
  }
  return base::Error::New("camera produced no frame");
}

// ---- serial ----

Err Manager::serialPrepare(RunState& rs, bool required) {
  if (!opts_.Carrier) {
    doc_->setRow("serial", kRowFail, "carrier EEPROM unavailable", false);
    if (required) return base::Error::New("serial: carrier EEPROM is unavailable");
    return {};
  }
  auto serial = opts_.Carrier->ReadSerial(rs.ctx);
  if (!serial) {
    doc_->setRow("serial", kRowFail, serial.error().Message(), false);
    if (required) return base::Wrapf(serial.error(), "serial");
    return {};
  }
  if (!serial->empty()) {
    doc_->recordSerial(*serial);
  } else {
    doc_->setRow("serial", kRowActive, "ENTER 8 DIGITS + ENTER", true);
  }
  return {};
}

// Polls both the document, which AssignSerial fills, and the EEPROM every Periods.Serial until
// SerialEntryTimeout.
Err Manager::serialWait(RunState& rs) {
  const bool required = rs.checks().Serial.Required;
  if (auto e = serialPrepare(rs, required)) return e;
  auto has_serial = [&] { return doc_->Read([](const manufacturingtest::Status& s) { return !s.Serial.empty(); }); };
  // Without a carrier nobody can enter a serial: waiting would only use up
  // the time limit.
  if (!opts_.Carrier && !required) return {};
  const auto deadline = SteadyClock::now() + rs.profile().SerialEntryTimeout.D();
  for (;;) {
    if (has_serial()) return {};
    if (SteadyClock::now() >= deadline) {
      doc_->setRow("serial", kRowFail, "8-digit serial was not entered", false);
      if (required) return base::Error::New("serial: 8-digit serial was not entered before timeout");
      return {};
    }
    if (opts_.Carrier) {
      auto serial = opts_.Carrier->ReadSerial(rs.ctx);
      if (serial && !serial->empty()) {
        doc_->recordSerial(*serial);
        return {};
      }
    }
    if (auto e = Pause(rs.ctx, opts_.Periods.Serial)) return e;
  }
}

// A final read of the EEPROM after the other steps, so a serial written by other means is still
// recorded.
Err Manager::serialReadBack(RunState& rs) {
  const Check& check = rs.checks().Serial;
  if (!check.Enabled) return {};
  if (!opts_.Carrier) {
    if (check.Required) return base::Error::New("serial: carrier EEPROM is unavailable");
    return {};
  }
  auto serial = opts_.Carrier->ReadSerial(rs.ctx);
  if (!serial) {
    doc_->setRow("serial", kRowFail, serial.error().Message(), false);
    if (check.Required) return base::Wrapf(serial.error(), "serial");
    return {};
  }
  if (!serial->empty()) {
    doc_->recordSerial(*serial);
    return {};
  }
  if (check.Required) {
    doc_->setRow("serial", kRowFail, "8-digit serial was not entered", false);
    return base::Error::New("serial: 8-digit serial was not entered");
  }
  // A failure seen earlier stays on the screen.
  doc_->Update([](manufacturingtest::Status& s) {
    for (auto& row : s.Rows) {
      if (row.ID != "serial") continue;
      if (row.State == kRowFail) return false;
      row.State = kRowSkipped;
      row.Detail = "not assigned";
      row.Active = false;
      return true;
    }
    return false;
  });
  return {};
}

// ---- commissioning ----

Err Manager::commissioningStep(RunState& rs) {
  const Check& check = rs.checks().Commissioning;
  if (!check.Enabled) return {};
  CheckResult r = opts_.Preflight->Commissioning(rs.ctx, rs.profile().CommissioningTimeout.D());
  if (r.Err) {
    doc_->setRow("hostname", kRowFail, r.Err->Message(), false);
    doc_->setRow("mesh", kRowFail, r.Err->Message(), false);
    if (check.Required) return r.Err;
    return {};
  }
  // A missing key shows as empty text.
  auto value = [&](const std::string& key) {
    auto it = r.Values.find(key);
    return it == r.Values.end() ? std::string() : compactValue(it->second);
  };
  doc_->setRow("hostname", kRowPass, value("hostname"), false);
  doc_->setRow("mesh", kRowPass, value("mesh"), false);
  return {};
}

// ---- safe outputs ----

Err Manager::restoreSafe(const base::Context& ctx, bool fans, bool screen_power) {
  Err err;
  if (fans) err = Join(err, ErrOf(opts_.MC300->SetFanDebugSpeed(ctx, 0, 0)));
  if (screen_power) {
    err = Join(err, ErrOf(opts_.MC300->SetHeaterRelay(ctx, true, true)));
    if (opts_.RelayBoard) {
      // For example, with CoilOnCutsSendingPower true the relay is set to false, the position that
      // leaves sending power on.
      err = Join(err, ErrOf(opts_.RelayBoard->Set(ctx, opts_.SendingPowerRelay, !opts_.CoilOnCutsSendingPower)));
    }
  }
  return err;
}

// ---- door and hardware steps ----

Err Manager::waitDoor(RunState& rs, bool open, base::Duration limit, std::string_view prompt) {
  doc_->setPhase(kPhaseDoor, prompt);
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (DoorIs(opts_.MC300->Status(rs.ctx), open)) {
      doc_->setRow("door", kRowPass, open ? "open" : "closed", false);
      return {};
    }
    if (auto e = Pause(rs.ctx, opts_.Periods.Door)) return e;
  }
  return base::Errorf("door did not become open={}", BoolText(open));
}

// Runs step and the door guard on two threads under a child context; the first of a step result, a
// guard trip or the end of the context decides, and a step result wins when both are ready. Both
// threads are joined before return, so they may refer to locals.
Err Manager::withDoorGuard(RunState& rs, const std::function<Err(const base::Context&)>& step) {
  // Named members rather than a structured binding: lambdas below capture
  // them, which clang 14 (the fuzz build) does not allow for bindings.
  base::WithCancelResult guarded = base::WithCancel(rs.ctx);
  const base::Context& ctx = guarded.ctx;
  const base::CancelFunc& cancel = guarded.cancel;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Err> guard;
    std::optional<Err> step;
  };
  Shared sh;
  auto hook = ctx.OnDone([&] {
    std::lock_guard lock(sh.mu);
    sh.cv.notify_all();
  });
  // A refused thread fails the guarded steps with its message; the one
  // already started is stopped first.
  auto guard_task = base::StartThread([&, c = ctx] {
    Err e = guardDoorClosed(c);
    if (!e) return;  // ended without a trip
    std::lock_guard lock(sh.mu);
    sh.guard = e;
    sh.cv.notify_all();
  });
  if (!guard_task) {
    cancel();
    return guard_task.error().Wrap("door guard");
  }
  auto step_task = base::StartThread([&, c = ctx] {
    Err e = step(c);
    std::lock_guard lock(sh.mu);
    sh.step = e;
    sh.cv.notify_all();
  });
  // Cancelling first ends the guard loop, so the join returns.
  if (!step_task) {
    cancel();
    guard_task->join();
    return step_task.error().Wrap("door guard");
  }
  Err result;
  {
    std::unique_lock lock(sh.mu);
    sh.cv.wait(lock, [&] { return ctx.Done() || sh.guard || sh.step; });
    if (sh.step) {
      result = *sh.step;
    } else if (sh.guard) {
      result = *sh.guard;
    } else {
      result = ctx.Err();
    }
  }
  // Stops whichever task is still running before both are joined.
  cancel();
  step_task->join();
  guard_task->join();
  // The hook refers to sh, so it is removed before sh goes out of scope.
  hook.Reset();
  return result;
}

// A status that cannot be read is passed over; a door that reads open or invalid trips the guard.
// SleepFor returns false once the context ends.
Err Manager::guardDoorClosed(const base::Context& ctx) {
  for (;;) {
    auto st = opts_.MC300->Status(ctx);
    if (ctx.Done()) return {};
    if (st && !DoorIs(st, false)) {
      return base::Error::New("door opened or became invalid during closed-door test");
    }
    if (!ctx.SleepFor(opts_.Periods.Door)) return {};
  }
}

// Checks that are not required may fail and the group goes on, unless the context has ended.
Err Manager::closedDoorChecks(RunState& rs, const base::Context& ctx) {
  const Checks& c = rs.checks();
  if (c.Fans.Enabled) {
    if (auto e = testFans(rs, ctx); e && (c.Fans.Required || ctx.Done())) return e;
  }
  if (c.SendingPower.Enabled) {
    if (auto e = testSendingPower(rs, ctx)) {
      if (c.SendingPower.Required || ctx.Done()) return e;
      // The later steps need lit screens: power them again now.
      (void)restoreSafe(base::Context::Background(), false, true);
    }
  }
  if (c.Vibration.Enabled) {
    if (auto e = waitVibration(rs, ctx); e && (c.Vibration.Required || ctx.Done())) return e;
  }
  // A passing vibration step already returns the fans to AUTO.
  if (c.Fans.Enabled && !c.Vibration.Enabled) {
    if (auto s = opts_.MC300->SetFanDebugSpeed(ctx, 0, 0); !s) return base::Wrapf(s.error(), "restore fans to AUTO");
  }
  return {};
}

// Sets the second fan argument to FanPercent and polls until both fans meet the PWM and RPM
// minimums on FanConsecutiveSamples samples in a row.
Err Manager::testFans(RunState& rs, const base::Context& ctx) {
  const Thresholds& t = rs.limits();
  doc_->setPhase(kPhaseFans, kPromptFan);
  if (auto s = opts_.MC300->SetFanDebugSpeed(ctx, 0, static_cast<std::int32_t>(t.FanPercent)); !s) return s.error();
  const float pwm_min = static_cast<float>(t.FanPWMMinimumPercent);
  const float rpm_min = static_cast<float>(t.FanRPMMinimum);
  const auto deadline = SteadyClock::now() + t.FanTimeout.D();
  std::int64_t good = 0;
  while (SteadyClock::now() < deadline) {
    auto st = opts_.MC300->Status(ctx);
    bool meets = false;
    if (st && st->FanPWM && st->FanPWM->size() >= 2 && st->FanSpeed.size() >= 2) {
      const auto& pwm = *st->FanPWM;
      const auto& rpm = st->FanSpeed;
      // PWM is read as a fraction: 0.85 becomes 85 and meets a minimum of 80.
      meets = 100.0f * pwm[0] >= pwm_min && 100.0f * pwm[1] >= pwm_min && rpm[0].Valid && rpm[1].Valid &&
              rpm[0].Value >= rpm_min && rpm[1].Value >= rpm_min;
    }
    // A missed sample resets the count: with 3 needed, yes, yes, no, yes, yes, yes passes on the
    // sixth sample.
    good = meets ? good + 1 : 0;
    if (meets && good >= t.FanConsecutiveSamples) {
      doc_->setRow("fans", kRowPass, fmt::format("RPM {:.0f} / {:.0f}", st->FanSpeed[0].Value, st->FanSpeed[1].Value),
                   false);
      return {};
    }
    if (auto e = Pause(ctx, opts_.Periods.Fans)) return e;
  }
  return base::Error::New("fans did not reach required PWM/RPM");
}

// Each power path is tested by cutting power, waiting for every sending to go silent, restoring it
// and waiting for all to answer again.
Err Manager::testSendingPower(RunState& rs, const base::Context& ctx) {
  if (opts_.Sendings.empty()) return base::Error::New("no NovaStar sending controllers are configured");
  if (!opts_.RelayBoard) return base::Error::New("relay board is unavailable");
  doc_->setPhase(kPhaseSendingPowerMC300, kPromptPowerOffMC300);
  if (auto s = opts_.MC300->SetHeaterRelay(ctx, false, true); !s) return s.error();
  if (auto e = waitSendings(rs, ctx, false)) return e;
  if (auto s = opts_.MC300->SetHeaterRelay(ctx, true, true); !s) return s.error();
  if (auto e = waitSendings(rs, ctx, true)) return e;

  doc_->setPhase(kPhaseSendingPowerRelay, kPromptPowerOffRelay);
  const bool cut = opts_.CoilOnCutsSendingPower;
  if (auto s = opts_.RelayBoard->Set(ctx, opts_.SendingPowerRelay, cut); !s) return s.error();
  if (auto e = waitSendings(rs, ctx, false)) return e;
  if (auto s = opts_.RelayBoard->Set(ctx, opts_.SendingPowerRelay, !cut); !s) return s.error();
  if (auto e = waitSendings(rs, ctx, true)) return e;
  doc_->setRow("sending_power", kRowPass, "MC30 HEATER and relay board paths verified", false);
  return {};
}

// On needs every sending to answer in one round; off needs none to answer for SendingOffFailures
// rounds in a row.
Err Manager::waitSendings(RunState& rs, const base::Context& ctx, bool on) {
  const Thresholds& t = rs.limits();
  const auto deadline = SteadyClock::now() + (on ? t.SendingOnTimeout.D() : t.SendingOffTimeout.D());
  const std::int64_t needed = on ? 1 : t.SendingOffFailures;
  std::int64_t good = 0;
  while (SteadyClock::now() < deadline) {
    std::size_t answered = 0;
    for (const auto& s : opts_.Sendings) answered += s->Probe(ctx) ? 1 : 0;
    // Checked after the probes, which run on ctx and may have ended early.
    if (ctx.Done()) return ctx.Err();
    const bool ok = on ? answered == opts_.Sendings.size() : answered == 0;
    good = ok ? good + 1 : 0;
    if (good >= needed) return {};
    if (auto e = Pause(ctx, opts_.Periods.Sendings)) return e;
  }
  return base::Errorf("sendings did not become on={}", BoolText(on));
}

// The first vibration event ends the wait; the fans are set to AUTO on the background context and
// that error is ignored.
Err Manager::waitVibration(RunState& rs, const base::Context& ctx) {
  doc_->setPhase(kPhaseVibration, kPromptHitPylar);
  const auto deadline = SteadyClock::now() + rs.limits().VibrationTimeout.D();
  while (SteadyClock::now() < deadline) {
    auto st = opts_.MC300->Status(ctx);
    if (st && st->AnyVibration()) {
      (void)opts_.MC300->SetFanDebugSpeed(base::Context::Background(), 0, 0);
      doc_->setPhase(kPhaseVibration, kPromptFansAuto);
      doc_->setRow("vibration", kRowPass, "event detected; fans restored to AUTO", false);
      return {};
    }
    if (auto e = Pause(ctx, opts_.Periods.Vibration)) return e;
  }
  return base::Error::New("vibration was not detected");
}

// A step that fails without being required clears all_passed and the next step still runs; the row
// is set only when every step passed.
Err Manager::lightChecks(RunState& rs, const base::Context& ctx) {
  const Thresholds& t = rs.limits();
  const bool required = rs.checks().Light.Required;
  bool all_passed = true;
  if (t.LightCoverStepEnabled) {
    doc_->setPhase(kPhaseLightCovered, kPromptCoverLight);
    if (auto e = waitLight(rs, ctx, [&](double lux) { return lux <= t.LightCoveredMaximumLux; })) {
      if (required || ctx.Done()) return e;
      all_passed = false;
    }
  }
  doc_->setPhase(kPhaseLightFlash, kPromptFlashLight);
  if (auto e = waitLight(rs, ctx, [&](double lux) { return lux >= t.LightFlashMinimumLux; })) {
    if (required || ctx.Done()) return e;
    all_passed = false;
  }
  if (all_passed) {
    doc_->setRow("light", kRowPass,
                 t.LightCoverStepEnabled ? "covered and flash thresholds reached" : "flash threshold reached", false);
  }
  return {};
}

// Every configured sending must report a valid lux that meets the test in the same round; a failed
// read counts as not meeting it.
Err Manager::waitLight(RunState& rs, const base::Context& ctx, const std::function<bool(double)>& meets) {
  if (opts_.Sendings.empty()) return base::Error::New("no NovaStar sending controllers are configured");
  const auto deadline = SteadyClock::now() + rs.limits().LightTimeout.D();
  while (SteadyClock::now() < deadline) {
    bool all = true;
    for (const auto& s : opts_.Sendings) {
      auto light = s->AmbientLight(ctx);
      if (!light || !light->Valid || !meets(static_cast<double>(light->Lux))) all = false;
    }
    if (ctx.Done()) return ctx.Err();
    if (all) return {};
    if (auto e = Pause(ctx, opts_.Periods.Light)) return e;
  }
  return base::Error::New("light threshold not reached on all configured sendings");
}

}  // namespace pylar::manufacturingtest
