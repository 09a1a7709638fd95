// A sending card on the master side of a pseudo-terminal, for tests: the
// client opens the slave path as its serial device, and the peer answers
// each request frame it reads with whatever bytes the test's handler
// returns (nothing at all, noise, a late or a malformed reply).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/novastar/codec.h"
#include "internal/novastar/test_util.h"
#include "internal/testutil/pty.h"

namespace pylar::novastar::testing {

// A request as the peer read it, with the exact bytes.
struct SeenRequest {
  Request req;
  Bytes raw;
};

class PtyPeer {
 public:
  // The bytes to send back for the index-th request (from 0).
  using Handler = std::function<Bytes(const Request& req, int index)>;

  PtyPeer() {
    if (!pty_.Ok()) ADD_FAILURE() << pty_.Error();
  }

  ~PtyPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& Path() const { return pty_.SlavePath(); }
  int master() const { return pty_.Master(); }

  // Starts answering; call once.
  void Serve(Handler handler) {
    handler_ = std::move(handler);
    thread_ = std::thread([this] { loop(); });
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::vector<std::uint8_t> Serials() {
    std::vector<std::uint8_t> out;
    for (const auto& s : Seen()) out.push_back(s.req.Serial);
    return out;
  }

  // Waits until at least n requests were read, or `limit` passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

 private:
  void loop() {
    Bytes buf;
    while (!stop_) {
      pollfd p{.fd = pty_.Master(), .events = POLLIN, .revents = 0};
      const int rc = ::poll(&p, 1, 5);
      if (rc <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t n = ::read(pty_.Master(), chunk, sizeof chunk);
      if (n <= 0) {
        // No slave open (the client closed its port): wait for the reopen.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      buf.insert(buf.end(), chunk, chunk + n);
      while (auto frame = takeRequest(buf)) handle(*frame);
    }
  }

  // Cuts the first complete request frame out of buf, dropping anything
  // before its header.
  static std::optional<Bytes> takeRequest(Bytes& buf) {
    std::size_t start = 0;
    while (start + 1 < buf.size() && !(buf[start] == 0x55 && buf[start + 1] == 0xAA)) ++start;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
    if (buf.size() < kHeaderSize) return std::nullopt;
    const std::size_t length = buf[16] | (buf[17] << 8);
    const std::size_t total = kFrameOverhead + (buf[10] == kCodeWrite ? length : 0);
    if (buf.size() < total) return std::nullopt;
    Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
    return frame;
  }

  void handle(const Bytes& frame) {
    Request req{.Serial = frame[3],
                .Destination = frame[5],
                .DeviceType = frame[6],
                .Port = frame[7],
                .Board = static_cast<std::uint16_t>(frame[8] | (frame[9] << 8)),
                .Code = frame[10],
                .Register = static_cast<std::uint32_t>(frame[12] | (frame[13] << 8) |
                                                       (frame[14] << 16) |
                                                       (static_cast<std::uint32_t>(frame[15]) << 24)),
                .Length = static_cast<std::uint16_t>(frame[16] | (frame[17] << 8)),
                .Payload = Bytes(frame.begin() + kHeaderSize, frame.end() - 2)};
    // Recorded before it is answered: once the client has its answer, the
    // test finds the request in Seen().
    int index = 0;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(seen_.size());
      seen_.push_back(SeenRequest{.req = req, .raw = frame});
    }
    cv_.notify_all();
    const Bytes answer = handler_(req, index);
    std::size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = ::write(pty_.Master(), answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  testutil::PtyPair pty_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
};

}  // namespace pylar::novastar::testing
