// What the connections carried toward the platform: the latest copy of each
// uplink message (by sequence number) and of each result report (by
// operation id), so that a publication adds a copy only where the platform
// may be without one.
//
// A copy counts, and a publication of it again would be one too many,
// while the library holds it unacknowledged by the broker (it sends it
// again by itself at the next connection, so a dead connection gets no
// more), and for a while after the broker took it on the connection up
// (the platform's answer may be on its way). After that, or on another
// connection, it no longer counts: the platform did not answer, so it may
// have lost it, and the next try publishes it again.
//
// That while is the acknowledgement time-out for the first copy since the
// platform last answered, so that a copy it lost goes again promptly; each
// further copy the broker takes without an answer counts twice as long as
// the one before, up to kMaxCopyWait (or the acknowledgement time-out when
// that is longer), spread by ±20 %, so that a platform away for a long time
// finds a number of copies that grows with the logarithm of its absence in
// the broker's queue, not one per time-out. Any answer of the platform
// starts the waits again from the first: what it has not acknowledged then
// counts at most one acknowledgement time-out more.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/jitter.h"

namespace pylar::mqtttransport {

// The longest a copy the broker took counts without an answer.
inline constexpr base::Duration kMaxCopyWait = std::chrono::minutes(5);

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;

  // `random` spreads the longer waits; empty means base::UniformRandom.
  explicit Ledger(base::Duration ack_timeout, base::RandomSource random = {})
      : ack_timeout_(ack_timeout), random_(std::move(random)) {}

  // A connection is up: what the broker took on earlier ones no longer
  // counts.
  void Connected();

  // The library took publication `mid`, with these messages or the report
  // of `report` (empty: none).
  void Taken(int mid, std::span<const std::uint64_t> seqs, const std::string& report);
  // The broker acknowledged publication `mid` at `at`, on the connection up.
  void Acknowledged(int mid, std::span<const std::uint64_t> seqs, const std::string& report,
                    Clock::time_point at);

  // The platform holds every message through `through`, answering at `at`.
  void Persisted(std::uint64_t through, Clock::time_point at);
  // The platform answered at `at` (any acknowledgement of it).
  void Answered(Clock::time_point at);
  // The platform refused what it was sent: every message may go again.
  void Refused();
  // The report of `id` needs no more copies, or is forgotten.
  void ForgetReport(const std::string& id);
  // Messages below `seq` are sent no more (the oldest of the batch being
  // sent): their copies are forgotten.
  void ForgetBelow(std::uint64_t seq);

  // Whether one of the messages has a copy that counts: the batch is then
  // not published, neither whole nor in part.
  bool Carries(std::span<const std::uint64_t> seqs, Clock::time_point now) const;
  // Until when one of them has a copy that counts: none when none counts
  // at `now`, Clock::time_point::max() while the library holds one (it
  // ends with the broker's acknowledgement).
  std::optional<Clock::time_point> CarriedUntil(std::span<const std::uint64_t> seqs,
                                                Clock::time_point now) const;
  bool CarriesReport(const std::string& id, Clock::time_point now) const;
  // Whether the library holds a copy of the report that the broker has
  // not acknowledged.
  bool ReportInFlight(const std::string& id) const;

  std::size_t MessagesKept() const { return messages_.size(); }

 private:
  struct Copy {
    int mid = 0;
    bool pending = false;
    std::uint64_t connection = 0;  // the one that carried it to the broker
    Clock::time_point until{};     // when it stops counting, once the broker took it
    int copies = 0;                // taken since the platform last answered
  };

  bool Counts(const Copy& c, Clock::time_point now) const;
  void Took(Copy& c, int mid);
  void Acked(Copy& c, int mid, Clock::time_point at);
  void Reset(Copy& c, Clock::time_point at) const;
  // How long copy number `n` since the platform last answered counts.
  base::Duration Window(int n) const;

  base::Duration ack_timeout_;
  base::RandomSource random_;
  // The connection up or last up, counted from 1.
  std::uint64_t connection_ = 0;
  std::map<std::uint64_t, Copy> messages_;
  std::map<std::string, Copy> reports_;
};

}  // namespace pylar::mqtttransport
