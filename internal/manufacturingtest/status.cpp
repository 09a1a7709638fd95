/*
 * Builds, encodes, decodes and summarises the `Status` document. The `kRows` table links each
 * screen row to the profile check that governs it; `defaultRows`, `checkForRow`, `startStatus` and
 * `applyProfileRowsLocked` read that table to seed a document. `EncodeStatus` writes the members
 * in declaration order through `base::json::Writer`, and `DecodeStatus` reads them back with
 * nlohmann::json, leaving absent or null members at their defaults and stopping at the first
 * member of the wrong type. `summarizeValues` turns a passing step's values into a row detail by
 * looking for characteristic keys.
 */
#include "internal/manufacturingtest/status.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_writer.h"

namespace pylar::manufacturingtest {
namespace {

// A pointer to a member of `Checks`, so one static table can select the governing `Check` out of
// any `Checks` instance.
struct RowSpec {
  std::string_view id;
  std::string_view label;
  Check Checks::*check;
};

// The order here is the order of `defaultRows` and of the screen. Some rows share one check
// (hostname and mesh use Commissioning, sending and receiving use NovaStar), so disabling that
// check skips both rows. Ids must stay unique because `checkForRow` returns the first match.
constexpr RowSpec kRows[] = {
    {"serial", "SERIAL", &Checks::Serial},
    {"hostname", "HOSTNAME", &Checks::Commissioning},
    {"mesh", "REMOTE", &Checks::Commissioning},
    {"rpi", "RPI", &Checks::RPi},
    {"network", "NETWORK", &Checks::Network},
    {"platform", "PLATFORM", &Checks::Platform},
    {"sending", "SENDING", &Checks::NovaStar},
    {"receiving", "RECEIVING", &Checks::NovaStar},
    {"modules", "MODULES", &Checks::Modules},
    {"mc300", "MC30", &Checks::MC300},
    {"sensors", "SENSORS", &Checks::Sensors},
    {"relay_board", "RELAY BOARD", &Checks::RelayBoard},
    {"camera", "CAM", &Checks::Camera},
    {"door", "DOOR", &Checks::Door},
    {"sending_power", "SCREEN POWER", &Checks::SendingPower},
    {"fans", "FANS", &Checks::Fans},
    {"vibration", "VIBRATION", &Checks::Vibration},
    {"light", "LIGHT SENSOR", &Checks::Light},
    {"watchdog", "WATCHDOG", &Checks::Watchdog},
};

// ---- encoding ----

void WriteTime(base::json::Writer& w, std::string_view key, base::Time t) {
  // Written even for a zero time, so all three times of `Status` appear in every encoded document.
  w.Key(key);
  w.String(base::FormatRFC3339Nano(t));
}

void WriteText(base::json::Writer& w, std::string_view key, const std::string& s, bool omit_empty) {
  // Only members that the header marks as omitted pass true; id, label, state and phase are
  // written even when empty.
  if (omit_empty && s.empty()) return;
  w.Key(key);
  w.String(s);
}

// Each variant alternative maps to one writer call. A `uint8_t` goes through `Uint`, so it is
// written as a number. The final branch can only be `std::array<bool, 4>`, which is written as a
// JSON array of four bools.
void WriteValue(base::json::Writer& w, const StepValue& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint8_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, float>) {
          w.Float32(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else {
          w.BeginArray();
          for (bool b : v) w.Bool(b);
          w.EndArray();
        }
      },
      value);
}

void WriteRow(base::json::Writer& w, const Row& row) {
  w.BeginObject();
  WriteText(w, "id", row.ID, false);
  WriteText(w, "label", row.Label, false);
  WriteText(w, "state", row.State, false);
  WriteText(w, "detail", row.Detail, true);
  // Written only when true; a decoded row without "active" keeps the default false, so the round
  // trip holds.
  if (row.Active) {
    w.Key("active");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteStep(base::json::Writer& w, const StepRecord& step) {
  w.BeginObject();
  WriteText(w, "id", step.ID, false);
  WriteTime(w, "started_at", step.StartedAt);
  WriteTime(w, "ended_at", step.EndedAt);
  // "passed" is always written, even when false, while "skipped" appears only when true.
  w.Key("passed");
  w.Bool(step.Passed);
  if (step.Skipped) {
    w.Key("skipped");
    w.Bool(true);
  }
  WriteText(w, "error", step.Error, true);
  // `StepValues` is a `std::map`, so the keys come out in ascending order and the same values
  // always encode identically.
  if (!step.Values.empty()) {
    w.Key("values");
    w.BeginObject();
    for (const auto& [key, value] : step.Values) {
      w.Key(key);
      WriteValue(w, value);
    }
    w.EndObject();
  }
  w.EndObject();
}

// ---- decoding ----

using JSON = nlohmann::json;

// Builds the message as path, then expectation, e.g. "rows[2].state: want a string" for a row
// whose state is a number.
base::Error TypeError(std::string_view where, std::string_view want) {
  return base::Errorf("{}: want {}", where, want);
}

base::Status ReadString(const JSON& obj, std::string_view key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  // An absent or null member leaves `out` untouched and succeeds; this is how members that
  // `EncodeStatus` omitted decode back to their defaults.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(TypeError(fmt::format("{}.{}", where, key), "a string"));
  out = it->get<std::string>();
  return {};
}

base::Status ReadBool(const JSON& obj, std::string_view key, bool& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Fail(TypeError(fmt::format("{}.{}", where, key), "true or false"));
  out = it->get<bool>();
  return {};
}

base::Status ReadTime(const JSON& obj, std::string_view key, base::Time& out, std::string_view where) {
  std::string text;
  if (auto s = ReadString(obj, key, text, where); !s) return s;
  // An empty string counts as absent and leaves `out` unchanged; only a non-empty text must parse
  // as RFC 3339.
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Wrapf(t.error(), "{}.{}", where, key));
  out = *t;
  return {};
}

// JSON does not keep the encoded type, so a value comes back in a different alternative.
// Non-negative integers up to INT64_MAX become int64 (5 → int64 5), and only larger ones stay
// uint64 (2^63 → uint64). A `uint8_t` or `float` that `WriteValue` wrote therefore decodes as
// int64 or double.
base::Result<StepValue> ReadValue(const JSON& v, std::string_view where) {
  if (v.is_boolean()) return StepValue(v.get<bool>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return StepValue(static_cast<std::int64_t>(u));
    }
    return StepValue(u);
  }
  if (v.is_number_integer()) return StepValue(v.get<std::int64_t>());
  if (v.is_number_float()) return StepValue(v.get<double>());
  if (v.is_string()) return StepValue(v.get<std::string>());
  // Only arrays of exactly four bools are accepted; other lengths, objects and null fall through
  // to the final error.
  if (v.is_array() && v.size() == 4) {
    std::array<bool, 4> states{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_boolean()) return base::Fail(TypeError(where, "a list of four bools"));
      states[i] = v[i].get<bool>();
    }
    return StepValue(states);
  }
  return base::Fail(TypeError(where, "a number, a text, a bool or a list of four bools"));
}

// `out` is cleared only when the member is present as an array; an absent or null member keeps
// what `out` held. The path for an element is the key and its index, e.g. "steps[0]", with no
// "status." prefix.
template <class T, class Read>
base::Status ReadList(const JSON& obj, std::string_view key, std::vector<T>& out, Read read) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(TypeError(key, "a list"));
  out.clear();
  out.reserve(it->size());
  std::size_t i = 0;
  for (const auto& element : *it) {
    const std::string where = fmt::format("{}[{}]", key, i++);
    // Elements of the overrides list (T = std::string) skip the object check; `ReadOverride`
    // checks their type itself.
    if (!element.is_object() && !std::is_same_v<T, std::string>) return base::Fail(TypeError(where, "an object"));
    T item{};
    if (auto s = read(element, where, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

// Members are read into the default `Row` that `ReadList` provides, so missing ones stay empty or
// false.
base::Status ReadRow(const JSON& v, const std::string& where, Row& row) {
  base::Status s;
  if (s = ReadString(v, "id", row.ID, where); !s) return s;
  if (s = ReadString(v, "label", row.Label, where); !s) return s;
  if (s = ReadString(v, "state", row.State, where); !s) return s;
  if (s = ReadString(v, "detail", row.Detail, where); !s) return s;
  return ReadBool(v, "active", row.Active, where);
}

base::Status ReadStep(const JSON& v, const std::string& where, StepRecord& step) {
  base::Status s;
  if (s = ReadString(v, "id", step.ID, where); !s) return s;
  if (s = ReadTime(v, "started_at", step.StartedAt, where); !s) return s;
  if (s = ReadTime(v, "ended_at", step.EndedAt, where); !s) return s;
  if (s = ReadBool(v, "passed", step.Passed, where); !s) return s;
  if (s = ReadBool(v, "skipped", step.Skipped, where); !s) return s;
  if (s = ReadString(v, "error", step.Error, where); !s) return s;
  // An absent or null "values" member leaves `Values` empty. Each entry is decoded through
  // `ReadValue` with a path such as "steps[0].values.port".
  auto it = v.find("values");
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Fail(TypeError(where + ".values", "an object"));
  for (const auto& [key, value] : it->items()) {
    auto decoded = ReadValue(value, fmt::format("{}.values.{}", where, key));
    if (!decoded) return base::Fail(decoded.error());
    step.Values.emplace(key, std::move(*decoded));
  }
  return {};
}

base::Status ReadPhoto(const JSON& v, const std::string& where, PhotoRecord& photo) {
  if (auto s = ReadString(v, "path", photo.Path, where); !s) return s;
  // A photo missing either member still decodes, although `EncodeStatus` always writes both.
  return ReadString(v, "sha256", photo.SHA256, where);
}

base::Status ReadOverride(const JSON& v, const std::string& where, std::string& out) {
  // The element type is checked here because `ReadList` skips its object check for string lists.
  if (!v.is_string()) return base::Fail(TypeError(where, "a string"));
  out = v.get<std::string>();
  return {};
}

// ---- summaries ----

bool IsNumber(const StepValue& v) {
  // bool is not counted as a number; `summarizeValues` takes the CPU branch only when
  // "cpu_percent" holds one of these numeric alternatives.
  return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v) ||
         std::holds_alternative<double>(v) || std::holds_alternative<float>(v) ||
         std::holds_alternative<std::uint8_t>(v);
}

// A missing key, or one holding a bool, string or array, gives 0, so a partial CPU reading still
// formats.
double NumberOr0(const StepValues& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return 0;
        }
      },
      it->second);
}

// The plain text form of a value, as a format's %v writes it.
std::string PlainText(const StepValue& value) {
  // A four-bool array is written as "[true false false true]". The byte is cast to unsigned so it
  // prints as digits.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::array<bool, 4>>) {
          return fmt::format("[{} {} {} {}]", v[0], v[1], v[2], v[3]);
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          return fmt::format("{}", static_cast<unsigned>(v));
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// Fractional values get one decimal and whole values none: 21.0 → "21", 21.26 → "21.3". A small
// fraction such as 0.04 therefore shows as "0.0". NaN and infinities are spelled out.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d != std::trunc(d)) return fmt::format("{:.1f}", d);
  return fmt::format("{:.0f}", d);
}

std::string CompactOf(const StepValues& values, const std::string& key) {
  auto it = values.find(key);
  // An absent key gives an empty string, so a missing part of a summary simply drops out of the
  // text.
  return it == values.end() ? std::string() : compactValue(it->second);
}

std::string PlainOf(const StepValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : PlainText(it->second);
}

// Returns nullptr both for a missing key and for a value of another alternative, so a key of the
// wrong type does not select its branch in `summarizeValues`.
template <class T>
const T* Get(const StepValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

std::vector<Row> defaultRows() {
  std::vector<Row> rows;
  rows.reserve(std::size(kRows));
  for (const auto& spec : kRows) {
    // Every row starts PENDING, with an empty detail and inactive.
    rows.push_back(Row{std::string(spec.id), std::string(spec.label), std::string(kRowPending), {}, false});
  }
  return rows;
}

// A linear scan of the 19 specs. The returned pointer points into `checks` and is valid only while
// `checks` lives.
const Check* checkForRow(const Checks& checks, std::string_view row_id) {
  for (const auto& spec : kRows) {
    if (spec.id == row_id) return &(checks.*spec.check);
  }
  return nullptr;
}

// `SchemaVersion` keeps its default 1; only `UpdatedAt` is set, so the run id and the start and
// end times stay empty or zero.
Status idleStatus(base::Time now) {
  Status s;
  s.Phase = kPhaseIdle;
  s.Rows = defaultRows();
  s.UpdatedAt = now;
  return s;
}

Status startStatus(std::string local_run_id, const LoadedProfile& loaded, base::Time now) {
  Status s;
  s.LocalRunID = std::move(local_run_id);
  s.ProfileName = loaded.profile.Name;
  s.ProfileSHA256 = loaded.SHA256;
  s.StartedAt = now;
  s.UpdatedAt = now;
  s.Running = true;
  s.Phase = kPhaseStarting;
  s.Result = kResultRunning;
  s.Rows = defaultRows();
  // The rows are reset before the profile is applied, so no state from an earlier run survives
  // into the new document.
  applyProfileRowsLocked(s, loaded.profile);
  // The note is added once, whatever the number of overridden checks.
  if (loaded.profile.HasOverrides()) s.Overrides.emplace_back(kOverrideNote);
  return s;
}

void applyProfileRowsLocked(Status& status, const Profile& profile) {
  for (auto& row : status.Rows) {
    const Check* check = checkForRow(profile.Checks, row.ID);
    // Only disabled checks change a row. Rows with unknown ids, and rows of enabled checks, are
    // left in whatever state they already hold.
    if (check != nullptr && !check->Enabled) {
      row.State = kRowSkipped;
      row.Detail = kDetailProfileOverride;
      row.Active = false;
    }
  }
}

std::string EncodeStatus(const Status& status) {
  std::string out;
  // The reservation only avoids reallocations while writing; larger documents still grow the
  // string.
  out.reserve(4096);
  base::json::Writer w(out, /*indent=*/true);
  w.BeginObject();
  w.Key("schema_version");
  w.Int(status.SchemaVersion);
  WriteText(w, "local_run_id", status.LocalRunID, true);
  WriteText(w, "profile_name", status.ProfileName, true);
  WriteText(w, "profile_sha256", status.ProfileSHA256, true);
  WriteTime(w, "started_at", status.StartedAt);
  WriteTime(w, "ended_at", status.EndedAt);
  WriteTime(w, "updated_at", status.UpdatedAt);
  w.Key("running");
  w.Bool(status.Running);
  WriteText(w, "phase", status.Phase, false);
  WriteText(w, "prompt", status.Prompt, true);
  WriteText(w, "result", status.Result, true);
  WriteText(w, "error", status.Error, true);
  WriteText(w, "serial", status.Serial, true);
  if (!status.Overrides.empty()) {
    w.Key("overrides");
    w.BeginArray();
    for (const auto& o : status.Overrides) w.String(o);
    w.EndArray();
  }
  // "rows" is always written, as [] when the vector is empty, unlike the lists that follow it.
  w.Key("rows");
  w.BeginArray();
  for (const auto& row : status.Rows) WriteRow(w, row);
  w.EndArray();
  if (!status.Steps.empty()) {
    w.Key("steps");
    w.BeginArray();
    for (const auto& step : status.Steps) WriteStep(w, step);
    w.EndArray();
  }
  if (!status.Photos.empty()) {
    w.Key("photos");
    w.BeginArray();
    for (const auto& photo : status.Photos) {
      w.BeginObject();
      w.Key("path");
      w.String(photo.Path);
      w.Key("sha256");
      w.String(photo.SHA256);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Finish();
  return out;
}

base::Result<Status> DecodeStatus(std::string_view text) {
  // Refused before parsing: the parser and the tree recurse once per level.
  if (base::json::NestsDeeperThan(text)) return base::Fail(base::Error::New(std::string(base::json::kTooDeep)));
  JSON doc;
  try {
    doc = JSON::parse(text);
  } catch (const JSON::exception& e) {
    // Any parse failure becomes an error carrying the parser's message; no partly read document is
    // returned.
    return base::Fail(base::Error::New(e.what()));
  }
  if (!doc.is_object()) return base::Fail(base::Error::New("the status document must be a JSON object"));
  Status s;
  // Set to 0 before reading, so a document without "schema_version" decodes as version 0 rather
  // than the member default of 1.
  s.SchemaVersion = 0;
  const std::string top = "status";
  if (auto it = doc.find("schema_version"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail(TypeError("status.schema_version", "an integer"));
    s.SchemaVersion = it->get<std::int64_t>();
  }
  base::Status r;
  if (r = ReadString(doc, "local_run_id", s.LocalRunID, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "profile_name", s.ProfileName, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "profile_sha256", s.ProfileSHA256, top); !r) return base::Fail(r.error());
  if (r = ReadTime(doc, "started_at", s.StartedAt, top); !r) return base::Fail(r.error());
  if (r = ReadTime(doc, "ended_at", s.EndedAt, top); !r) return base::Fail(r.error());
  if (r = ReadTime(doc, "updated_at", s.UpdatedAt, top); !r) return base::Fail(r.error());
  if (r = ReadBool(doc, "running", s.Running, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "phase", s.Phase, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "prompt", s.Prompt, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "result", s.Result, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "error", s.Error, top); !r) return base::Fail(r.error());
  if (r = ReadString(doc, "serial", s.Serial, top); !r) return base::Fail(r.error());
  if (r = ReadList(doc, "overrides", s.Overrides, ReadOverride); !r) return base::Fail(r.error());
  // If "rows" is absent, `s.Rows` stays empty; it is not filled with `defaultRows`.
  if (r = ReadList(doc, "rows", s.Rows, ReadRow); !r) return base::Fail(r.error());
  if (r = ReadList(doc, "steps", s.Steps, ReadStep); !r) return base::Fail(r.error());
  if (r = ReadList(doc, "photos", s.Photos, ReadPhoto); !r) return base::Fail(r.error());
  return s;
}

// Booleans read OK or FAIL, whole-typed integers are written exactly, and floating values go
// through `FormatFloat`. The byte and the four-bool array fall back to `PlainText`: a `uint8_t` of
// 7 gives "7".
std::string compactValue(const StepValue& value) {
  return std::visit(
      [&value](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "OK" : "FAIL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          // Whole by type: written exactly rather than through a double.
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return FormatFloat(static_cast<double>(v));
        } else {
          return PlainText(value);
        }
      },
      value);
}

std::string summarizeValues(const StepValues& values) {
  if (values.empty()) return {};
  if (auto it = values.find("cpu_percent"); it != values.end() && IsNumber(it->second)) {
    return fmt::format("CPU {:.0f}  TEMP {:.1f}  DISK {:.1f}G", NumberOr0(values, "cpu_percent"),
                       NumberOr0(values, "cpu_temperature_c"),
                       NumberOr0(values, "disk_free_bytes") / static_cast<double>(1ULL << 30));
  }
  // The port goes through `PlainOf`, so a missing port leaves the text ending in ":".
  if (const auto* target = Get<std::string>(values, "target")) {
    return fmt::format("{}:{}", *target, PlainOf(values, "port"));
  }
  if (const auto* ready = Get<bool>(values, "identity_ready")) return *ready ? "IDENTITY OK" : "IDENTITY FAIL";
  if (const auto* device = Get<std::string>(values, "device")) {
    return fmt::format("{}  T{}  F{}", *device, CompactOf(values, "temperature_channels"),
                       CompactOf(values, "fan_channels"));
  }
  // Each part is `compactValue` of its key, so boolean door or fan readings show as OK or FAIL.
  // Missing keys leave just the letter, e.g. "D".
  if (values.contains("humidity")) {
    return fmt::format("T{} H{} D{} V{} F{}", CompactOf(values, "temperature_channels"),
                       CompactOf(values, "humidity"), CompactOf(values, "door"), CompactOf(values, "vibration"),
                       CompactOf(values, "fans"));
  }
  if (values.contains("sendings")) {
    return fmt::format("{} SENDING  {} RECEIVING", CompactOf(values, "sendings"), CompactOf(values, "receiving"));
  }
  if (values.contains("modules")) return fmt::format("{} MODULES", CompactOf(values, "modules"));
  // Coil states are listed in array order, relay 1 first: {true, false, false, true} gives "ON OFF
  // OFF ON".
  if (const auto* states = Get<std::array<bool, 4>>(values, "states")) {
    std::string out;
    for (bool on : *states) {
      if (!out.empty()) out += ' ';
      out += on ? "ON" : "OFF";
    }
    return out;
  }
  if (values.contains("serial")) return "SN " + CompactOf(values, "serial");
  // A byte status reaches `PlainText` through `compactValue` and is written as a number.
  if (values.contains("raw_status")) return "STATUS " + CompactOf(values, "raw_status");
  // Fallback for any other values: each key is upper-cased with underscores turned into spaces,
  // then its compact value is appended, with entries separated by two spaces in ascending key
  // order. {"fan_rpm": 1200} gives "FAN RPM 1200".
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out += "  ";
    for (char c : key) out += c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += ' ';
    out += compactValue(value);
  }
  return out;
}

}  // namespace pylar::manufacturingtest
