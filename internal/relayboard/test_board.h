// Test helpers of this package: a simulated relay board that answers
// Modbus frames, and a pseudo-terminal peer that plays a board on the
// master side while the client opens the slave path like a USB adapter.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/duration.h"
#include "internal/relayboard/modbus.h"
#include "internal/testutil/bytes.h"
#include "internal/testutil/pty.h"

namespace pylar::relayboard::testing {

using testutil::Hex;

// `frame` with its CRC appended.
inline Bytes WithCrc(Bytes frame) {
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// A four-relay board on one Modbus address. Answers valid read-coils and
// write-coil frames for its address and stays silent otherwise.
struct Board {
  std::uint8_t address = 1;
  std::uint8_t coils = 0;          // bit k = relay k + 1
  bool obey_writes = true;         // false: echo writes without switching

  Bytes Handle(std::span<const std::uint8_t> req) {
    if (req.size() != 8 || req[0] != address || !CheckReply(req)) return {};
    if (req[1] == kReadCoils) {
      return WithCrc({address, kReadCoils, 0x01, static_cast<std::uint8_t>(coils & 0x0F)});
    }
    if (req[1] == kWriteSingleCoil && req[3] < 4) {
      if (obey_writes) {
        const auto bit = static_cast<std::uint8_t>(1u << req[3]);
        coils = req[4] == 0xFF ? (coils | bit) : (coils & ~bit);
      }
      return Bytes(req.begin(), req.end());
    }
    return {};
  }
};

// Bytes the peer writes after a pause.
struct Reply {
  base::Duration delay{};
  Bytes bytes{};
};

// The board's side of a pseudo-terminal. It splits what the client writes
// into parser-clear sequences (eight CR/LF bytes) and eight-byte request
// frames and hands each to the test's handlers. The peer keeps a slave
// descriptor of its own open, so the line keeps its raw settings and
// buffered input between the client's opens.
class PtyPeer {
 public:
  using RequestHandler = std::function<std::vector<Reply>(const Bytes& request)>;
  using ClearHandler = std::function<std::vector<Reply>()>;

  PtyPeer() { (void)pty_.HoldSlaveRaw(); }
  ~PtyPeer() { Stop(); }

  // Ends the peer's thread. A test whose handlers use its own locals keeps
  // `auto stopper = peer.Stopper();` declared after them, so the thread ends
  // before they go, however the test returns.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  auto Stopper() {
    return std::unique_ptr<PtyPeer, void (*)(PtyPeer*)>(this, [](PtyPeer* p) { p->Stop(); });
  }

  bool Ok() const { return pty_.Ok(); }
  const std::string& Path() const { return pty_.SlavePath(); }

  void Start(RequestHandler on_request, ClearHandler on_clear = {}) {
    on_request_ = std::move(on_request);
    on_clear_ = std::move(on_clear);
    thread_ = std::thread([this] { loop(); });
  }

  // Plays `board`: every request is answered at once. The peer's thread
  // reads and switches the coils under the peer's lock; a test that runs
  // beside it reaches them through Coils and SetCoils.
  void StartBoard(Board* board) {
    board_ = board;
    Start([this](const Bytes& req) {
      std::lock_guard lock(mu_);
      return std::vector<Reply>{{.bytes = board_->Handle(req)}};
    });
  }
  std::uint8_t Coils() const {
    std::lock_guard lock(mu_);
    return board_->coils;
  }
  void SetCoils(std::uint8_t coils) {
    std::lock_guard lock(mu_);
    board_->coils = coils;
  }

  // Writes bytes to the client's side straight away.
  void Send(const Bytes& bytes) { (void)!::write(pty_.Master(), bytes.data(), bytes.size()); }

  // Waits until at least `n` bytes wait on the client's side of the line
  // (while the client does not read); false after a generous limit.
  bool WaitQueued(int n) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pty_.SlaveInputQueued() < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::vector<Bytes> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Clears() const {
    std::lock_guard lock(mu_);
    return clears_;
  }

 private:
  void loop() {
    Bytes pending;
    int crlf_run = 0;
    while (!stop_) {
      pollfd p{.fd = pty_.Master(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(pty_.Master(), buf, sizeof buf);
      if (n <= 0) continue;
      pending.insert(pending.end(), buf, buf + n);
      while (!pending.empty()) {
        if (pending[0] == 0x0D || pending[0] == 0x0A) {
          pending.erase(pending.begin());
          if (++crlf_run == 8) {
            crlf_run = 0;
            {
              std::lock_guard lock(mu_);
              ++clears_;
            }
            if (on_clear_) play(on_clear_());
          }
          continue;
        }
        crlf_run = 0;
        if (pending.size() < 8) break;
        Bytes req(pending.begin(), pending.begin() + 8);
        pending.erase(pending.begin(), pending.begin() + 8);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        play(on_request_(req));
      }
    }
  }

  void play(const std::vector<Reply>& replies) {
    for (const Reply& r : replies) {
      if (r.delay > base::Duration{0}) std::this_thread::sleep_for(r.delay);
      if (!r.bytes.empty()) Send(r.bytes);
    }
  }

  testutil::PtyPair pty_;
  RequestHandler on_request_;
  ClearHandler on_clear_;
  Board* board_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Bytes> requests_;
  int clears_ = 0;
};

}  // namespace pylar::relayboard::testing
