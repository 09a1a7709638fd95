/*
 * Decodes the agent's JSON answers for status and for the manufacturing test into agentStatus and
 * testStatus. decode parses the body, and a walker per type reads each member with typed getters.
 * Any member of the wrong type throws a decodeError carrying its path, which decode turns into an
 * Error; parser errors are returned too, with their prefix stripped. Missing and null members
 * leave the defaults, so a partial answer still decodes. doorOpen reads a decoded status to tell
 * whether the door is open.
 */
#include "cmd/pylar-modes/agent_status.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace pylar::modes {
namespace {

using nlohmann::json;

// Thrown inside the decoder only; turned into an Error at its edge.
struct decodeError {
  std::string text;
};

// The message names the type found, the type wanted and the path, e.g. "cannot decode string into
// bool at status.camera.enabled".
[[noreturn]] void refuse(std::string_view path, std::string_view want, const json& got) {
  throw decodeError{"cannot decode " + std::string(got.type_name()) + " into " +
                    std::string(want) + " at " + std::string(path)};
}

// The member `key` of an object, or nullptr when it is missing or null.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Null is treated exactly like a missing key, so every getter leaves its output unchanged in
  // both cases.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An object, or nullptr for null; anything else is refused.
const json* object(const json* v, std::string_view path) {
  // nullptr passes through, so lookups can be chained without a check at each level.
  if (v == nullptr) return nullptr;
  if (!v->is_object()) refuse(path, "object", *v);
  return v;
}

const json* child(const json* obj, std::string_view key, const std::string& path) {
  if (obj == nullptr) return nullptr;
  // Paths grow by key: child(root, "camera", "status") reports a wrong type at "status.camera".
  return object(member(*obj, key), path + "." + std::string(key));
}

void get(const json* obj, std::string_view key, const std::string& path, bool& out) {
  if (obj == nullptr) return;
  const json* v = member(*obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) refuse(path + "." + std::string(key), "bool", *v);
  out = v->get<bool>();
}

void get(const json* obj, std::string_view key, const std::string& path, std::string& out) {
  if (obj == nullptr) return;
  const json* v = member(*obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) refuse(path + "." + std::string(key), "string", *v);
  out = v->get<std::string>();
}

void get(const json* obj, std::string_view key, const std::string& path, double& out) {
  if (obj == nullptr) return;
  const json* v = member(*obj, key);
  if (v == nullptr) return;
  // Any JSON number, integer or float, is accepted and read as a double.
  if (!v->is_number()) refuse(path + "." + std::string(key), "number", *v);
  out = v->get<double>();
}

// Whole numbers only, within [lo, hi].
std::int64_t integer(const json& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
  // Non-negative integers are stored as unsigned by nlohmann, so they are checked against hi here;
  // 70000 against a hi of 65535 is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) refuse(path, "integer in range", v);
    return static_cast<std::int64_t>(u);
  }
  // Floats are refused even when whole: 2.0 fails as "integer".
  if (!v.is_number_integer()) refuse(path, "integer", v);
  const auto i = v.get<std::int64_t>();
  if (i < lo || i > hi) refuse(path, "integer in range", v);
  return i;
}

void get(const json* obj, std::string_view key, const std::string& path, std::int64_t& out) {
  if (obj == nullptr) return;
  const json* v = member(*obj, key);
  if (v == nullptr) return;
  out = integer(*v, path + "." + std::string(key), std::numeric_limits<std::int64_t>::min(),
                std::numeric_limits<std::int64_t>::max());
}

template <class T>
void getOptional(const json* obj, std::string_view key, const std::string& path,
                 std::optional<T>& out) {
  // Only a present, non-null member sets out; otherwise the optional keeps whatever it held.
  if (obj == nullptr || member(*obj, key) == nullptr) return;
  T value{};
  get(obj, key, path, value);
  // If get refuses, it throws before this assignment, so out is never set from a bad value.
  out = value;
}

// An array member; nullptr when missing or null.
const json* array(const json* obj, std::string_view key, const std::string& path) {
  if (obj == nullptr) return nullptr;
  const json* v = member(*obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) refuse(path + "." + std::string(key), "array", *v);
  return v;
}

std::vector<reading> readings(const json* sensors, std::string_view key, const std::string& path) {
  std::vector<reading> out;
  const json* list = array(sensors, key, path);
  if (list == nullptr) return out;
  const std::string p = path + "." + std::string(key);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string ip = p + "[" + std::to_string(i) + "]";
    // Each element must be an object: only a missing member becomes nullptr, so a null element is
    // refused here.
    const json* item = object(&(*list)[i], ip);
    reading r;
    get(item, "value", ip, r.Value);
    get(item, "valid", ip, r.Valid);
    out.push_back(r);
  }
  return out;
}

agentStatus decodeStatus(const json& doc) {
  agentStatus st;
  // A top-level null decodes to an all-default status; any other non-object is refused at
  // "status".
  const json* root = object(&doc, "status");
  if (root == nullptr) return st;
  const std::string r = "status";

  if (const json* rb = child(root, "relay_board", r)) {
    const std::string p = r + ".relay_board";
    get(rb, "healthy", p, st.RelayBoard.Healthy);
    if (const json* relays = array(rb, "relays", p)) {
      // A fixed array of four: extra elements are ignored, missing ones stay off.
      for (std::size_t i = 0; i < relays->size() && i < st.RelayBoard.Relays.size(); ++i) {
        const json& v = (*relays)[i];
        // A null relay is skipped and stays off, just like a missing one.
        if (v.is_null()) continue;
        if (!v.is_boolean()) refuse(p + ".relays[" + std::to_string(i) + "]", "bool", v);
        st.RelayBoard.Relays[i] = v.get<bool>();
      }
    }
  }
  if (const json* cam = child(root, "camera", r)) {
    const std::string p = r + ".camera";
    get(cam, "enabled", p, st.Camera.Enabled);
    get(cam, "present", p, st.Camera.Present);
    get(cam, "device", p, st.Camera.Device);
    get(cam, "width", p, st.Camera.Width);
    get(cam, "height", p, st.Camera.Height);
    get(cam, "frame_rate", p, st.Camera.FrameRate);
  }
  if (const json* carrier = child(root, "carrier", r)) {
    const std::string p = r + ".carrier";
    agentStatus::carrierBlock c;
    get(carrier, "serial", p, c.Serial);
    get(carrier, "serial_valid", p, c.SerialValid);
    get(carrier, "error", p, c.Error);
    // Carrier is set only when the carrier object is present, so an absent block stays
    // distinguishable from one with empty fields.
    st.Carrier = c;
  }
  if (const json* mc = child(root, "mc300", r)) {
    const std::string p = r + ".mc300";
    get(mc, "healthy", p, st.MC300.Healthy);
    if (const json* sensors = child(mc, "sensors", p)) {
      const std::string sp = p + ".sensors";
      auto& s = st.MC300.Sensors;
      s.TemperatureC = readings(sensors, "temperature_c", sp);
      s.HumidityPct = readings(sensors, "humidity_pct", sp);
      s.FanRPM = readings(sensors, "fan_rpm", sp);
      s.DoorOpen = readings(sensors, "door_open", sp);
      s.Vibration = readings(sensors, "vibration", sp);
      s.Smoke = readings(sensors, "smoke", sp);
      s.Rain = readings(sensors, "rain", sp);
      if (const json* relays = child(sensors, "relays", sp)) {
        agentStatus::relaysBlock rl;
        get(relays, "heater", sp + ".relays", rl.Heater);
        get(relays, "power", sp + ".relays", rl.Power);
        // Relays too is set only when its block is present.
        s.Relays = rl;
      }
    }
  }
  if (const json* ns = child(root, "novastar", r)) {
    // Element paths name the array itself, e.g. "status.novastar.controllers[2]".
    const std::string p = r + ".novastar.controllers";
    if (const json* list = array(ns, "controllers", r + ".novastar")) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string cp = p + "[" + std::to_string(i) + "]";
        const json* c = object(&(*list)[i], cp);
        agentStatus::controller ctl;
        get(c, "healthy", cp, ctl.Healthy);
        if (c != nullptr) {
          if (const json* lux = member(*c, "ambient_light_lux")) {
            // Lux must be a whole number within 0..65535 to fit std::uint16_t; 12.5 and 70000 are
            // both refused.
            ctl.AmbientLightLux =
                static_cast<std::uint16_t>(integer(*lux, cp + ".ambient_light_lux", 0, 65535));
          }
        }
        if (const json* b = child(c, "brightness", cp)) {
          // Brightness is set only when its block exists; a block without "global" gives 0.
          std::int64_t global = 0;
          get(b, "global", cp + ".brightness", global);
          ctl.BrightnessGlobal = global;
        }
        if (const json* cards = array(c, "receiving_cards", cp)) {
          for (std::size_t k = 0; k < cards->size(); ++k) {
            const std::string kp = cp + ".receiving_cards[" + std::to_string(k) + "]";
            agentStatus::receivingCard card;
            get(object(&(*cards)[k], kp), "healthy", kp, card.Healthy);
            ctl.ReceivingCards.push_back(card);
          }
        }
        if (const json* m = child(c, "modules", cp)) {
          agentStatus::modulesBlock mod;
          get(m, "total", cp + ".modules", mod.Total);
          get(m, "present", cp + ".modules", mod.Present);
          get(m, "complete", cp + ".modules", mod.Complete);
          ctl.Modules = mod;
        }
        st.Controllers.push_back(std::move(ctl));
      }
    }
  }
  if (const json* host = child(root, "host", r)) {
    const std::string p = r + ".host";
    if (const json* sys = child(host, "system", p)) {
      get(sys, "valid", p + ".system", st.System.Valid);
      // An absent CPU temperature leaves the optional empty, which keeps "unknown" apart from 0.
      getOptional(sys, "cpu_temperature_c", p + ".system", st.System.CPUTemperatureC);
    }
    if (const json* disk = child(host, "disk", p)) {
      get(disk, "valid", p + ".disk", st.Disk.Valid);
      getOptional(disk, "free_percent", p + ".disk", st.Disk.FreePercent);
    }
  }
  return st;
}

testStatus decodeTest(const json& doc) {
  testStatus t;
  const json* root = object(&doc, "test");
  if (root == nullptr) return t;
  const std::string r = "test";
  get(root, "local_run_id", r, t.LocalRunID);
  get(root, "running", r, t.Running);
  get(root, "result", r, t.Result);
  get(root, "phase", r, t.Phase);
  get(root, "prompt", r, t.Prompt);
  get(root, "error", r, t.Error);
  if (const json* rows = array(root, "rows", r)) {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const std::string p = r + ".rows[" + std::to_string(i) + "]";
      const json* row = object(&(*rows)[i], p);
      testRow out;
      get(row, "label", p, out.Label);
      get(row, "state", p, out.State);
      get(row, "detail", p, out.Detail);
      t.Rows.push_back(std::move(out));
    }
  }
  if (const json* photos = array(root, "photos", r)) {
    for (std::size_t i = 0; i < photos->size(); ++i) {
      const std::string p = r + ".photos[" + std::to_string(i) + "]";
      testPhoto out;
      get(object(&(*photos)[i], p), "path", p, out.Path);
      t.Photos.push_back(std::move(out));
    }
  }
  return t;
}

// Parses the whole body as one JSON value and decodes it. A body nested
// deeper than the parser can safely recurse is refused before parsing, as a
// syntax error is.
template <class T, class F>
base::Result<T> decode(std::string_view body, F f) {
  if (base::json::NestsDeeperThan(body)) return base::Fail(base::Error::New(std::string(base::json::kTooDeep)));
  try {
    // json::parse by default requires the input to end after the value, so the whole body must be
    // one JSON value.
    const json doc = json::parse(body);
    return f(doc);
  } catch (const decodeError& e) {
    return base::Fail(base::Error::New(e.text));
  } catch (const json::exception& e) {
    std::string text = e.what();
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ...".
    if (auto close = text.find("] "); text.starts_with("[json.") && close != std::string::npos) {
      text.erase(0, close + 2);
    }
    return base::Fail(base::Error::New(text));
  }
}

}  // namespace

base::Result<agentStatus> decodeAgentStatus(std::string_view body) {
  return decode<agentStatus>(body, decodeStatus);
}

base::Result<testStatus> decodeTestStatus(std::string_view body) {
  return decode<testStatus>(body, decodeTest);
}

bool doorOpen(const agentStatus& st) {
  const auto& door = st.MC300.Sensors.DoorOpen;
  // Only the first door reading counts, and only when the MC300 is healthy and that reading is
  // valid: an unhealthy board reporting 1 still means closed.
  return st.MC300.Healthy && !door.empty() && door[0].Valid && door[0].Value != 0;
}

}  // namespace pylar::modes
