// Helpers shared by this package's tests: reply frames built with the
// package's own codec, and an in-memory transport whose reads and writes a
// test scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/mc300/frame.h"
#include "internal/mc300/proto_codec.h"
#include "internal/mc300/transport.h"
#include "internal/testutil/bytes.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::mc300::testing {

namespace pb = ::com::protobuf::gen;
using testutil::Bytes;
using testutil::Concat;
using testutil::Hex;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A logger at debug level into `w`.
inline base::Logger DebugLogger(std::shared_ptr<base::LogWriter> w) {
  base::LogOptions o;
  o.level = base::LogLevel::kDebug;
  return base::Logger(std::move(w), o);
}

// A frame around `payload`.
inline Bytes Frame(const Bytes& payload) { return *Encode(payload); }

// A wrapper frame with the given cmd and reqid around an encoded message.
inline Bytes WrapperFrame(std::int32_t cmd, std::int32_t reqid,
                          const google::protobuf::MessageLite& msg) {
  pb::Mc30UserProWrapper w;
  w.set_cmd(cmd);
  w.set_reqid(reqid);
  w.set_payload(msg.SerializePartialAsString());
  return Frame(ToBytes(w.SerializePartialAsString()));
}

// The same frame with its checksum off by one.
inline Bytes Corrupted(Bytes frame) {
  frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
  return frame;
}

// The request wrapper inside a frame the client wrote.
inline pb::Mc30UserProWrapper RequestOf(const Bytes& frame) {
  Decoded d = Decode(frame);
  pb::Mc30UserProWrapper w;
  if (!d.err) (void)UnmarshalMessage(d.payload, &w);
  return w;
}

// An in-memory Transport. Reads hand out queued chunks (split to the
// caller's buffer); with nothing queued a read waits a millisecond and
// returns nothing, like a serial read time-out. OnWrite may queue replies.
class ScriptedTransport : public Transport {
 public:
  struct Chunk {
    Bytes bytes;
    std::optional<base::Error> err;
  };

  // Called with each written frame, under no lock; may call Queue.
  std::function<void(const Bytes&)> OnWrite;
  // When set, Write returns this instead of accepting everything.
  std::optional<IoResult> WriteResult;

  void Queue(Bytes bytes, std::optional<base::Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    reads_.push_back({std::move(bytes), std::move(err)});
  }

  std::vector<Bytes> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return read_calls_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

// GCC 12 reports the optional error moved out of a queued chunk as possibly
// uninitialised; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  IoResult Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++read_calls_;
    if (reads_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    }
    Chunk& c = reads_.front();
    const std::size_t n = std::min(buf.size(), c.bytes.size());
    std::copy_n(c.bytes.begin(), n, buf.begin());
    if (n < c.bytes.size()) {
      c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      return {.n = n};
    }
    std::optional<base::Error> err = std::move(c.err);
    reads_.pop_front();
    if (err) return {.n = n, .err = std::move(err)};
    return {.n = n};
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  IoResult Write(std::span<const std::uint8_t> data) override {
    Bytes frame(data.begin(), data.end());
    {
      std::lock_guard lock(mu_);
      writes_.push_back(frame);
    }
    if (WriteResult) return *WriteResult;
    if (OnWrite) OnWrite(frame);
    return {.n = data.size()};
  }

 private:
  mutable std::mutex mu_;
  std::deque<Chunk> reads_;
  std::vector<Bytes> writes_;
  int read_calls_ = 0;
  bool closed_ = false;
};

}  // namespace pylar::mc300::testing
