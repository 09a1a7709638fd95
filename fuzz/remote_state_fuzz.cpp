// The remote-operation state files, fed with whatever a crash, a full disk
// or a hand edit may leave behind: the pending-capture record, which must
// read back unchanged from its own encoding, and the remote-configuration
// state file as the manager reads it at every command and at start-up:
// decoded, written back and decoded again, and its desired configuration
// read through the typed view and validated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/remoteconfig/merge.h"
#include "internal/remoteconfig/state.h"
#include "internal/remoteconfig/view.h"
#include "internal/remoteops/store.h"

namespace {

using namespace pylar;
using namespace pylar::remoteconfig;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pending = remoteops::DecodePending(text)) {
    auto again = remoteops::DecodePending(remoteops::EncodePending(*pending));
    check(again.has_value() && *again == *pending);
  }
  auto state = DecodeState(text);
  if (!state) {
    check(!state.error().Message().empty());
    return 0;
  }
  check(state->Desired.is_object() && state->Applied.is_object());
  // What the manager saves reads back as the same state.
  auto again = DecodeState(EncodeState(*state));
  check(again.has_value());
  check(*again == *state);

  for (const Config* doc : {&state->Desired, &state->Applied}) {
    auto view = ReadView(*doc);
    if (!view) {
      check(!view.error().Message().empty());
      continue;
    }
    auto valid = Validate(*view, {"A", "B"});
    if (valid && view->Brightness) {
      for (const auto& [screen, percent] : view->Brightness->Percent) {
        check(screen == "A" || screen == "B");
        check(WholeWithin(percent, 10, 100));
      }
    }
  }
  // A stored configuration merged with itself does not change.
  Config merged = state->Desired;
  Merge(merged, state->Desired);
  check(merged == state->Desired);
  return 0;
}
