/*
 * Request handlers that turn calls into app mode changes and return an apiAnswer holding the
 * status, body and content type. getState writes a one-line JSON summary of the mode and door
 * recording. The gesture handler maps how long a press lasted, in seconds, to a mode change, and
 * the mode posts switch directly. A failing enterTesting becomes a 502 with its message as plain
 * text, and success is a bare 204.
 */
#include "cmd/pylar-modes/api.h"

#include "internal/base/json_writer.h"
#include "internal/base/strconv.h"

namespace pylar::modes {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

apiAnswer plain(int status, std::string message) {
  return {status, std::move(message) + "\n", std::string(kText)};
}

apiAnswer noContent() { return {204, "", ""}; }

}  // namespace

apiAnswer getState(app& a) {
  const modeState m = a.currentMode();
  // Without a door recorder, both flags report false.
  const bool enabled = a.doorRecording != nullptr && a.doorRecording->enabled;
  const bool running = a.doorRecording != nullptr && a.doorRecording->Running();
  std::string out;
  base::json::Writer w(out, /*indent=*/false);
  w.BeginObject();
  w.Key("mode");
  w.String(m.Mode);
  w.Key("aging_mode");
  w.Int(m.Aging);
  w.Key("door_recording_enabled");
  w.Bool(enabled);
  w.Key("door_recording");
  w.Bool(running);
  w.EndObject();
  out += '\n';
  // What an unlabelled answer is taken for.
  return {200, std::move(out), std::string(kText)};
}

// A missing or unparsable seconds value gives 400. From normal, 5 s or more enters testing and
// under 1 s enters aging 1. From aging, 3 s or more returns to normal and under 1 s steps the
// aging mode 1→2→3→1 (3 % 3 + 1 = 1). From testing, 3 s or more cancels the test and returns to
// normal. Any other press changes nothing and still answers 204.
apiAnswer postGesture(app& a, const std::optional<std::string>& seconds_text) {
  const auto parsed = base::strconv::ParseFloat(seconds_text.value_or(""));
  if (!seconds_text || parsed.err != base::strconv::NumError::kNone) {
    return plain(400, "invalid seconds");
  }
  const double seconds = parsed.value;
  const modeState m = a.currentMode();
  if (m.Mode == kNormal) {
    if (seconds >= 5) {
      if (auto st = a.enterTesting(); !st) return plain(502, st.error().Message());
    } else if (seconds < 1) {
      a.enterAging(1);
    }
  } else if (m.Mode == kAging) {
    if (seconds >= 3) {
      a.enterNormal();
    } else if (seconds < 1) {
      a.enterAging(m.Aging % 3 + 1);
    }
  } else if (m.Mode == kTesting) {
    if (seconds >= 3) {
      a.cancelTest();
      a.enterNormal();
    }
  }
  return noContent();
}

apiAnswer postModeNormal(app& a) {
  a.enterNormal();
  return noContent();
}

// A missing, unparsable or out-of-range value falls back to aging mode 1, so "7" gives 1.
apiAnswer postModeAging(app& a, const std::optional<std::string>& mode) {
  const auto parsed = base::strconv::ParseDecimal(mode.value_or(""));
  int n = 1;
  if (mode && parsed.err == base::strconv::NumError::kNone && parsed.value >= 1 &&
      parsed.value <= 3) {
    n = static_cast<int>(parsed.value);
  }
  a.enterAging(n);
  return noContent();
}

apiAnswer postModeTesting(app& a) {
  if (auto st = a.enterTesting(); !st) return plain(502, st.error().Message());
  return noContent();
}

}  // namespace pylar::modes
