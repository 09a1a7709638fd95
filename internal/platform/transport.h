// The seam between the platform client and the way messages leave the
// device (HTTPS, MQTT or the log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/message.h"

namespace pylar::platform {

class Transport {
 public:
  virtual ~Transport() = default;
  // The transport's name for logs: "https", "log" or "mqtt".
  virtual std::string Name() const = 0;
  // Delivers the batch, in the order given; success only once the far side
  // has taken every message. Honours ctx: its end aborts the delivery.
  // Any error leaves the batch to be tried again, except as the typed
  // errors below say.
  virtual base::Status Send(const base::Context& ctx, const std::vector<Message>& messages) = 0;
};

// Offered by a transport that knows when its link is down (MQTT), so that
// the client waits for the link instead of reading and encoding batches
// that cannot go. A transport that does not offer it is always tried.
class LinkState {
 public:
  virtual ~LinkState() = default;
  // Whether a connection is up now.
  virtual bool Connected() const = 0;
  // Returns true once a connection is up, at once when one is; false when
  // ctx ends first.
  virtual bool WaitConnected(const base::Context& ctx) = 0;
};

// Send refused some messages for good: they can never pass the transport's
// own checks (another pylar id than the device's, a message too large to
// be sent even alone), so sending them again cannot help. Nothing of the
// batch was sent. The caller takes the listed messages out of the spool,
// logging each sequence number, and sends the rest again at once.
class RefusedError : public base::ErrorDetail {
 public:
  RefusedError(std::string message, std::vector<std::uint64_t> seqs)
      : message_(std::move(message)), seqs_(std::move(seqs)) {}
  std::string Message() const override { return message_; }
  // The sequence numbers of the refused messages, in batch order.
  const std::vector<std::uint64_t>& Seqs() const { return seqs_; }

 private:
  std::string message_;
  std::vector<std::uint64_t> seqs_;
};

// Send delivered part of the batch and then failed: a batch too large for
// one request goes out in several, and a later one failed. The delivered
// messages were durably acknowledged; the caller may remove them from the
// spool (sending them again is harmless, the platform sees the same
// sequence numbers again). The cause says why the rest failed.
class PartialDeliveryError : public base::ErrorDetail {
 public:
  PartialDeliveryError(std::vector<std::uint64_t> delivered, base::Error cause)
      : delivered_(std::move(delivered)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  const base::Error* Cause() const override { return &cause_; }
  // The sequence numbers delivered, a leading part of the batch.
  const std::vector<std::uint64_t>& Delivered() const { return delivered_; }

 private:
  std::vector<std::uint64_t> delivered_;
  base::Error cause_;
};

}  // namespace pylar::platform
