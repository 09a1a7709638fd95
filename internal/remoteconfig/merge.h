// The merge of a configuration patch into a configuration.
#pragma once

#include "internal/remoteconfig/state.h"

namespace pylar::remoteconfig {

// Merges `patch` into `target` in place: where both hold an object under a
// key the two objects are merged by the same rule; otherwise the patch's
// value replaces the current one, null included (the key stays). A patch
// that is not an object changes nothing.
void Merge(Config& target, const Config& patch);

}  // namespace pylar::remoteconfig
