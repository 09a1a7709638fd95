// Builds without the shared camera preview component run no aging camera.
#include "cmd/pylar-modes/aging_camera.h"

namespace pylar::modes {

agingCameraStarter cameraPreviewStarter(base::Logger) { return {}; }

}  // namespace pylar::modes
