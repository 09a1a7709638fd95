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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/duration.h"
#include "internal/novastar/codec.h"
#include "internal/novastar/port.h"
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

  // How far the peer got: requests whose answer went out whole (silence
  // included), and the bytes it wrote in all.
  struct Progress {
    std::size_t answered = 0;
    std::size_t bytes = 0;
  };
  Progress Sent() {
    std::lock_guard lock(mu_);
    return sent_;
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
    std::lock_guard lock(mu_);
    ++sent_.answered;
    sent_.bytes += done;
  }

  testutil::PtyPair pty_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  Progress sent_;
};

// A fake steady clock for a client on a PtyPeer, moving only while the
// peer has nothing left to say: a read that finds nothing once the peer
// has answered every request written to it, and all of its bytes were
// read, counts as one read time-out. A peer that is slow to be scheduled
// then never runs an exchange out of time, while a silent one, or one that
// stops half-way, still does after as many reads as the limit holds.
class PeerPacedClock {
 public:
  PeerPacedClock(PtyPeer& peer, base::Duration read_timeout)
      : peer_(peer), step_(std::chrono::duration_cast<SteadyTime::duration>(read_timeout)) {}

  SteadyNow Now() {
    return [this] { return SteadyTime(SteadyTime::duration(ticks_.load())); };
  }

  // `port` with its traffic counted for the clock.
  std::unique_ptr<Port> Watch(std::unique_ptr<Port> port) {
    return std::make_unique<Watched>(*this, std::move(port));
  }

 private:
  class Watched final : public Port {
   public:
    Watched(PeerPacedClock& clock, std::unique_ptr<Port> port)
        : clock_(clock), port_(std::move(port)) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
      auto n = port_->Read(buf);
      if (n) clock_.read(*n);
      return n;
    }
    WriteResult Write(std::span<const std::uint8_t> data) override {
      WriteResult w = port_->Write(data);
      if (!w.err && w.n == data.size()) clock_.wrote();
      return w;
    }
    void Shutdown() override { port_->Shutdown(); }
    base::Status Close() override { return port_->Close(); }

   private:
    PeerPacedClock& clock_;
    std::unique_ptr<Port> port_;
  };

  void wrote() {
    ++requests_;
    last_progress_ = std::chrono::steady_clock::now();
  }

  void read(std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    if (n > 0) {
      received_ += n;
      last_progress_ = now;
      return;
    }
    const PtyPeer::Progress sent = peer_.Sent();
    const bool idle = sent.answered >= requests_ && sent.bytes <= received_;
    // Bytes the line lost would keep the peer busy for ever: after a long
    // while the clock moves anyway, so such a test fails instead of hanging.
    if (idle || now - last_progress_ > std::chrono::seconds(10)) ticks_ += step_.count();
  }

  PtyPeer& peer_;
  const SteadyTime::duration step_;
  std::atomic<SteadyTime::rep> ticks_{0};
  // The client's side, used by one thread at a time.
  std::size_t requests_ = 0;
  std::size_t received_ = 0;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

}  // namespace pylar::novastar::testing
