/*
 * Recursively merges a patch object into a target: objects under a shared key combine key by key,
 * and any other patch value is stored under its key.
 */
#include "internal/remoteconfig/merge.h"

namespace pylar::remoteconfig {

void Merge(Config& target, const Config& patch) {
  if (!patch.is_object() || !target.is_object()) return;
  for (const auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    if (it != target.end() && it->is_object() && value.is_object()) {
      Merge(*it, value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace pylar::remoteconfig
