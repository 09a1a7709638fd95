// A fake MC300 on the master side of a pseudo-terminal pair, for tests that
// drive the real serial transport and wire client. It decodes the frames the
// client writes with this package's own codec and answers each request with
// whatever the test's handler returns, written in pieces of a chosen size.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/duration.h"
#include "internal/testutil/pty.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::mc300::testing {

class FakeController {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // The bytes to send back for one request (any number of frames, or
  // none for silence).
  using Handler = std::function<Bytes(const com::protobuf::gen::Mc30UserProWrapper& request)>;

  FakeController();
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // False when the pseudo-terminal could not be set up.
  bool ok() const { return pty_.Ok(); }
  // The device name the serial transport opens.
  const std::string& Path() const { return pty_.SlavePath(); }

  void SetHandler(Handler h);
  // Replies go out `size` bytes at a time with `pause` between pieces.
  void SetChunking(std::size_t size, base::Duration pause);
  // The controller goes away: the master side is closed.
  void Unplug();

  std::vector<com::protobuf::gen::Mc30UserProWrapper> Requests() const;
  // How many requests the handler left without a reply. A fake that stands
  // for a working controller keeps this at 0: every unanswered request
  // holds the client's line until its time-out.
  std::size_t Unanswered() const;
  // Every byte the client wrote, in order.
  Bytes Received() const;

 private:
  void loop();

  // The slave is held open in raw mode, so the line stays configured
  // while no client has it open.
  testutil::PtyPair pty_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::size_t chunk_ = 0;  // 0: all at once
  base::Duration pause_{0};
  std::vector<com::protobuf::gen::Mc30UserProWrapper> requests_;
  std::size_t unanswered_ = 0;
  Bytes received_;
  std::thread thread_;
};

// A reply frame for `request` carrying `msg`: the request's id and PID + 1,
// unless overridden.
FakeController::Bytes ReplyTo(const com::protobuf::gen::Mc30UserProWrapper& request,
                              const google::protobuf::MessageLite& msg, int pid_offset = 1,
                              int reqid_offset = 0);

// A reply for `request` with an empty message: every field at its default,
// which any response type decodes. For requests a test has nothing to say to.
FakeController::Bytes EmptyReply(const com::protobuf::gen::Mc30UserProWrapper& request);

}  // namespace pylar::mc300::testing
