/*
 * Runs the fake controller's reader thread: it polls the pty master, records every byte, decodes
 * frames, passes each decoded request to the handler and writes the reply back in pieces. The
 * thread starts in the constructor only when the slave can be held raw, and stops when Unplug or
 * the destructor sets stop_. mu_ guards the handler, chunking and the recorded requests, bytes and
 * silence count, so tests can read them while the loop runs. ReplyTo and EmptyReply build encoded
 * reply frames for a handler to return.
 */
#include "internal/mc300/fake_controller.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal/mc300/frame.h"
#include "internal/mc300/proto_codec.h"

namespace pylar::mc300::testing {

namespace pb = ::com::protobuf::gen;

FakeController::FakeController() {
  // Without a raw slave no thread starts; ok() reports the failure and nothing is read.
  if (!pty_.HoldSlaveRaw()) return;
  thread_ = std::thread([this] { loop(); });
}

FakeController::~FakeController() {
  // The loop rechecks stop_ after each poll of at most 5 ms, so the join returns quickly.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void FakeController::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeController::SetChunking(std::size_t size, base::Duration pause) {
  std::lock_guard lock(mu_);
  chunk_ = size;
  pause_ = pause;
}

void FakeController::Unplug() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // The thread is joined before the master closes; a later destructor finds it not joinable and
  // skips the join.
  pty_.Close();
}

std::vector<pb::Mc30UserProWrapper> FakeController::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeController::Unanswered() const {
  std::lock_guard lock(mu_);
  return unanswered_;
}

FakeController::Bytes FakeController::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeController::loop() {
  Bytes pending;
  std::uint8_t buf[512];
  while (!stop_) {
    pollfd p{.fd = pty_.Master(), .events = POLLIN, .revents = 0};
    // A time-out or an event other than input just rechecks stop_.
    if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
    const ssize_t n = ::read(pty_.Master(), buf, sizeof buf);
    if (n <= 0) continue;
    pending.insert(pending.end(), buf, buf + n);
    {
      std::lock_guard lock(mu_);
      received_.insert(received_.end(), buf, buf + n);
    }
    for (;;) {
      Decoded d = Decode(pending);
      // Consumed bytes are dropped even on error, so after a bad frame the search resumes just
      // past its marker.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(d.consumed));
      if (d.err) {
        // Incomplete or marker-less data waits for the next read; a length or checksum error loops
        // to search the rest of the buffer.
        if (d.err->Is(IncompleteFrame()) || d.err->Is(NoFrameFound())) break;
        continue;
      }
      pb::Mc30UserProWrapper req;
      // A payload that does not parse as a wrapper is dropped without being recorded or answered.
      if (!UnmarshalMessage(d.payload, &req)) continue;
      Handler h;
      std::size_t chunk;
      base::Duration pause;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        // Handler and chunking are copied under the lock so the handler runs without mu_ held.
        h = handler_;
        chunk = chunk_;
        pause = pause_;
      }
      // No handler, or a handler returning nothing, counts as an unanswered request.
      const Bytes reply = h ? h(req) : Bytes{};
      if (reply.empty()) {
        std::lock_guard lock(mu_);
        ++unanswered_;
        continue;
      }
      // Chunk 0 sends the whole reply in one write. With chunk 4 and a 10-byte reply the writes
      // are 4, 4 and 2 bytes, pausing after the first two only.
      const std::size_t step = chunk == 0 ? std::max<std::size_t>(reply.size(), 1) : chunk;
      for (std::size_t off = 0; off < reply.size(); off += step) {
        const std::size_t len = std::min(step, reply.size() - off);
        // A failed write abandons the rest of this reply.
        if (::write(pty_.Master(), reply.data() + off, len) < 0) break;
        if (pause > base::Duration{0} && off + len < reply.size())
          std::this_thread::sleep_for(pause);
      }
    }
  }
}

FakeController::Bytes ReplyTo(const pb::Mc30UserProWrapper& request,
                              const google::protobuf::MessageLite& msg, int pid_offset,
                              int reqid_offset) {
  pb::Mc30UserProWrapper w;
  // The default offsets echo the request id and answer with PID + 1; other offsets build replies
  // that do not match the request.
  w.set_cmd(request.cmd() + pid_offset);
  w.set_reqid(request.reqid() + reqid_offset);
  // SerializePartialAsString does not require every required field to be set.
  w.set_payload(msg.SerializePartialAsString());
  w.set_status(0);
  const std::string bytes = w.SerializePartialAsString();
  return *Encode(FakeController::Bytes(bytes.begin(), bytes.end()));
}

FakeController::Bytes EmptyReply(const pb::Mc30UserProWrapper& request) {
  pb::Mc30UserProWrapper w;
  w.set_cmd(request.cmd() + 1);
  w.set_reqid(request.reqid());
  w.set_payload("");
  w.set_status(0);
  const std::string bytes = w.SerializePartialAsString();
  return *Encode(FakeController::Bytes(bytes.begin(), bytes.end()));
}

}  // namespace pylar::mc300::testing
