#include "cmd/pylar-modes/door_recording.h"

#include "cmd/pylar-modes/app.h"

namespace pylar::modes {

doorStatusView doorView(const agentStatus& st) {
  doorStatusView v;
  v.CameraEnabled = st.Camera.Enabled;
  v.CameraPresent = st.Camera.Present;
  v.Camera = {st.Camera.Device, st.Camera.Width, st.Camera.Height, st.Camera.FrameRate};
  v.MC300Healthy = st.MC300.Healthy;
  if (!st.MC300.Sensors.DoorOpen.empty()) {
    v.DoorReadingPresent = true;
    v.DoorReadingValid = st.MC300.Sensors.DoorOpen[0].Valid;
    v.DoorValue = st.MC300.Sensors.DoorOpen[0].Value;
  }
  v.DiskValid = st.Disk.Valid;
  v.DiskFreePercent = st.Disk.FreePercent;
  return v;
}

void app::monitorDoorRecording(monoTime now) {
  if (doorRecording == nullptr || !doorRecording->enabled) return;
  if (lastDoorRecordingPoll && now - *lastDoorRecordingPoll < std::chrono::milliseconds(500)) {
    return;
  }
  lastDoorRecordingPoll = now;
  auto st = readStatus();
  if (!st) {
    if (!lastDoorRecordingStatusErrorLog ||
        now - *lastDoorRecordingStatusErrorLog >= std::chrono::seconds(30)) {
      log.Printf("door recording status unavailable: {}", st.error().Message());
      lastDoorRecordingStatusErrorLog = now;
    }
    doorRecording->observe(now, kNormal, nullptr);
    return;
  }
  const doorStatusView view = doorView(*st);
  doorRecording->observe(now, kNormal, &view);
}

}  // namespace pylar::modes
