#include "internal/core/store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pylar::core {
namespace {

using std::chrono::seconds;
using PS = novastar::ModulePresenceState;

const base::Time kT0 = base::Time{} + std::chrono::hours(24 * 365 * 54);

TEST(StoreTest, NewStoreIsZeroExceptPylarID) {
  const auto snap = NewStore("pylar-7")->Snapshot();
  EXPECT_EQ(snap.PylarID, "pylar-7");
  EXPECT_EQ(snap.At, base::Time{});
  EXPECT_FALSE(snap.MC300.Present);
  EXPECT_EQ(snap.MC300.Status, nullptr);
  EXPECT_TRUE(snap.NovaStar.Controllers.empty());
  EXPECT_EQ(snap.Host.Sample, nullptr);
  EXPECT_EQ(snap.RelayBoard.Address, 0);
}

TEST(StoreTest, EveryUpdateStampsAtAfterFn) {
  base::Time now = kT0;
  auto store = NewStore("p", [&now] { return now; });

  store->Update([](Snapshot&) {});
  EXPECT_EQ(store->Snapshot().At, kT0);

  now += seconds(1);
  store->Update([](Snapshot&) {});
  EXPECT_EQ(store->Snapshot().At, kT0 + seconds(1));

  // The stamp is taken after fn and wins over anything fn wrote to At.
  store->Update([&now](Snapshot& s) {
    s.At = kT0;
    now += seconds(5);
  });
  EXPECT_EQ(store->Snapshot().At, kT0 + seconds(6));
}

TEST(StoreTest, DefaultClockIsTheSystemClock) {
  auto store = NewStore("p");
  const auto before = std::chrono::system_clock::now();
  store->Update([](Snapshot&) {});
  const auto after = std::chrono::system_clock::now();
  const auto at = store->Snapshot().At;
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

constexpr int kControllers = 2;
constexpr int kCardsPerController = 3;

SharedList<NovaStarModuleVoltageState> Voltages(float v) {
  std::vector<NovaStarModuleVoltageState> out;
  for (std::uint8_t m = 1; m <= 4; ++m) out.push_back({m, v, v});
  return SharedList<NovaStarModuleVoltageState>(std::move(out));
}

SharedList<NovaStarModulePresenceState> Presence(PS state, std::string raw_hex) {
  std::vector<NovaStarModulePresenceState> out;
  for (std::uint8_t m = 1; m <= 4; ++m) out.push_back({m, state, raw_hex});
  return SharedList<NovaStarModulePresenceState>(std::move(out));
}

// What the pollers do in one Update, marked with `gen` everywhere: a new
// status, host sample and, per controller, a new ambient-light record and a
// new card list that carries the presence fields of the old cards over.
void Poll(Snapshot& s, int gen, base::Time now) {
  auto status = std::make_shared<mc300::Status>();
  status->Temperature = {mc300::Reading{static_cast<float>(gen), true}};
  s.MC300.Status = std::move(status);
  s.MC300.RecordSuccess(now);

  auto sample = std::make_shared<host::Sample>();
  sample->CollectedAt = now;
  sample->Disk.TotalBytes = static_cast<std::uint64_t>(gen);
  s.Host.Sample = std::move(sample);

  for (int i = 0; i < kControllers; ++i) {
    s.NovaStar.UpdateController(i, [&](NovaStarControllerState& c) {
      c.AmbientLight = std::make_shared<const novastar::AmbientLight>(
          novastar::AmbientLight{static_cast<std::uint16_t>(gen), 0, true, now});
      std::vector<NovaStarReceivingCardState> cards;
      for (std::uint16_t b = 0; b < kCardsPerController; ++b) {
        NovaStarReceivingCardState card;
        card.Board = b;
        card.Healthy = true;
        card.TemperatureC = static_cast<float>(gen);
        card.ModuleVoltages = Voltages(static_cast<float>(gen));
        if (const auto* old = c.FindCard(0, b)) {
          card.ModulePresence = old->ModulePresence;
          card.ModulePresenceReadAt = old->ModulePresenceReadAt;
          card.ModulePresenceError = old->ModulePresenceError;
        }
        cards.push_back(std::move(card));
      }
      c.ReceivingCards = SharedList<NovaStarReceivingCardState>(std::move(cards));
      c.RecordSuccess(now);
    });
  }
}

// A module-presence check of every card in one Update.
void PresenceCheck(Snapshot& s, int gen, base::Time now) {
  for (int i = 0; i < kControllers; ++i) {
    s.NovaStar.UpdateController(i, [&](NovaStarControllerState& c) {
      for (std::uint16_t b = 0; b < kCardsPerController; ++b) {
        c.UpdateCard(0, b, [&](NovaStarReceivingCardState& card) {
          card.ModulePresence = Presence(PS::kPresent, fmt::format("{:08x}", gen));
          card.ModulePresenceReadAt = now;
          card.ModulePresenceError.clear();
        });
      }
    });
  }
}

void Seed(Store& store) {
  store.Update([](Snapshot& s) {
    std::vector<NovaStarControllerState> controllers(kControllers);
    for (int i = 0; i < kControllers; ++i) controllers[i].ID = fmt::format("nova-{}", i);
    s.NovaStar.Controllers = SharedList<NovaStarControllerState>(std::move(controllers));
    Poll(s, 0, kT0);
    PresenceCheck(s, 0, kT0);
  });
}

// Everything a copy shows that the writers above change, flattened.
struct Marks {
  std::vector<double> poll;
  std::vector<std::string> presence;
  std::size_t controllers = 0;
  std::size_t cards = 0;

  bool operator==(const Marks&) const = default;
};

Marks MarksOf(const Snapshot& s) {
  Marks m;
  m.poll.push_back(s.MC300.Status ? s.MC300.Status->Temperature.at(0).Value : -1);
  m.poll.push_back(s.Host.Sample ? static_cast<double>(s.Host.Sample->Disk.TotalBytes) : -1);
  m.controllers = s.NovaStar.Controllers.size();
  for (const auto& c : s.NovaStar.Controllers) {
    m.poll.push_back(c.AmbientLight ? c.AmbientLight->Lux : -1);
    m.cards += c.ReceivingCards.size();
    for (const auto& card : c.ReceivingCards) {
      m.poll.push_back(card.TemperatureC.value_or(-1));
      for (const auto& v : card.ModuleVoltages) m.poll.push_back(v.Voltage1V.value_or(-1));
      for (const auto& p : card.ModulePresence) m.presence.push_back(p.RawHex);
    }
  }
  return m;
}

// A copy made in one piece shows one generation of each writer throughout.
bool Consistent(const Marks& m) {
  if (m.controllers != kControllers || m.cards != kControllers * kCardsPerController) return false;
  if (m.presence.size() != m.cards * 4) return false;
  for (double v : m.poll) {
    if (v != m.poll.front()) return false;
  }
  for (const auto& p : m.presence) {
    if (p != m.presence.front()) return false;
  }
  return true;
}

TEST(StoreCopyTest, CopyTakenBeforeAPollKeepsEverything) {
  base::Time now = kT0;
  auto store = NewStore("p", [&now] { return now; });
  Seed(*store);
  const Snapshot before = store->Snapshot();
  const Marks marks = MarksOf(before);
  ASSERT_TRUE(Consistent(marks));

  now += seconds(10);
  store->Update([&](Snapshot& s) { Poll(s, 1, now); });
  store->Update([&](Snapshot& s) { PresenceCheck(s, 1, now); });
  const Snapshot mid = store->Snapshot();
  // A presence failure on a card the configuration does not list adds it.
  store->Update([](Snapshot& s) {
    s.NovaStar.UpdateController(0, [](NovaStarControllerState& c) {
      c.UpdateCard(4, 9, [](NovaStarReceivingCardState& card) {
        card.ModulePresenceError = "trigger: timeout";
      });
    });
  });
  const Snapshot after = store->Snapshot();

  EXPECT_EQ(MarksOf(before), marks);
  EXPECT_EQ(before.At, kT0);
  EXPECT_EQ(before.NovaStar.Controllers[0].LastOK, kT0);
  EXPECT_EQ(before.NovaStar.Controllers[0].ReceivingCards.size(), 3u);
  EXPECT_EQ(mid.NovaStar.Controllers[0].ReceivingCards.size(), 3u);

  EXPECT_EQ(after.MC300.Status->Temperature[0].Value, 1.0f);
  EXPECT_EQ(after.NovaStar.Controllers[0].ReceivingCards.size(), 4u);
  EXPECT_EQ(after.NovaStar.Controllers[1].ReceivingCards[2].ModulePresence[3].RawHex, "00000001");
  EXPECT_EQ(after.NovaStar.Controllers[1].ReceivingCards[2].ModulePresenceReadAt, now);
  // Entries an Update did not touch are carried over by reference.
  EXPECT_TRUE(after.NovaStar.Controllers[1].ReceivingCards.SharesStorageWith(
      mid.NovaStar.Controllers[1].ReceivingCards));
  EXPECT_TRUE(after.NovaStar.Controllers[0].ReceivingCards[0].ModulePresence.SharesStorageWith(
      mid.NovaStar.Controllers[0].ReceivingCards[0].ModulePresence));
}

// Two writers (a poller and a module-presence check) and several readers
// that keep their copies for a while: each copy must be one consistent
// picture and must never change afterwards. Run under ThreadSanitizer, this
// also proves that no writer touches shared storage in place.
TEST(StoreConcurrencyTest, CopiesNeverSeeLaterUpdates) {
  constexpr int kUpdates = 1500;
  constexpr int kReaders = 3;
  constexpr std::size_t kHeld = 8;

  auto store = NewStore("p");
  Seed(*store);

  std::latch start(kReaders + 2);
  // The writers pause half-way until every reader holds a copy, so that on
  // a busy machine, where a reader may first run after the writers, each
  // reader still holds a copy across later Updates.
  std::latch each_reader_holds(kReaders);
  std::atomic<int> writers_left{2};
  int poll_gen = 0;      // guarded by the store's write lock
  int presence_gen = 0;  // likewise

  std::thread poller([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kUpdates; ++i) {
      if (i == kUpdates / 2) each_reader_holds.wait();
      store->Update([&](Snapshot& s) { Poll(s, ++poll_gen, std::chrono::system_clock::now()); });
    }
    writers_left.fetch_sub(1);
  });
  std::thread checker([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kUpdates; ++i) {
      if (i == kUpdates / 2) each_reader_holds.wait();
      store->Update(
          [&](Snapshot& s) { PresenceCheck(s, ++presence_gen, std::chrono::system_clock::now()); });
    }
    writers_left.fetch_sub(1);
  });

  struct ReaderResult {
    int inconsistent = 0;
    int changed = 0;
    int rechecks_after_change = 0;
  };
  std::vector<ReaderResult> results(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      struct Held {
        Snapshot snap;
        Marks marks;
      };
      std::vector<Held> held;
      std::size_t next = 0;
      start.arrive_and_wait();
      do {
        Snapshot snap = store->Snapshot();
        Marks marks = MarksOf(snap);
        if (!Consistent(marks)) ++results[r].inconsistent;
        for (const auto& h : held) {
          if (!(MarksOf(h.snap) == h.marks)) ++results[r].changed;
          if (!(h.marks == marks)) ++results[r].rechecks_after_change;
        }
        Held h{std::move(snap), std::move(marks)};
        if (held.size() < kHeld) {
          held.push_back(std::move(h));
        } else {
          held[next++ % kHeld] = std::move(h);
        }
        if (held.size() == 1) each_reader_holds.count_down();
        // Once the writers are done, a copy taken after the last Update
        // still differs from one held from before the pause.
      } while (writers_left.load() > 0 || results[r].rechecks_after_change == 0);
    });
  }

  poller.join();
  checker.join();
  for (auto& t : readers) t.join();

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(results[r].inconsistent, 0) << "reader " << r;
    EXPECT_EQ(results[r].changed, 0) << "reader " << r;
    // The readers really held copies across later Updates.
    EXPECT_GT(results[r].rechecks_after_change, 0) << "reader " << r;
  }
  const Marks final_marks = MarksOf(store->Snapshot());
  EXPECT_TRUE(Consistent(final_marks));
  EXPECT_EQ(final_marks.poll.front(), kUpdates);
  EXPECT_EQ(final_marks.presence.front(), fmt::format("{:08x}", kUpdates));
}

}  // namespace
}  // namespace pylar::core
