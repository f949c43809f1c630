#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cwlogs/api.hpp"

namespace cwlogs {
namespace {

// A message of `size` bytes that differs from its neighbours, so an event
// reading another one's bytes shows.
std::string Message(size_t i, size_t size) {
  std::string m(size, static_cast<char>('a' + i % 26));
  const std::string tag = std::to_string(i);
  m.replace(0, std::min(tag.size(), m.size()), tag.substr(0, m.size()));
  return m;
}

TEST(EventArena, EventsKeepTheirBytesAcrossManyBlocks) {
  std::vector<EventPtr> events;
  std::vector<std::string> messages;
  {
    EventArena arena;
    for (size_t i = 0; i < 5000; ++i) {
      // Sizes that are not multiples of 8, empty ones, and some too large
      // for a block share.
      const size_t size = i % 97 == 0 ? 20000 + i : (i * 37) % 300;
      messages.push_back(Message(i, size));
      events.push_back(InputLogEvent::Make(messages.back(), -5 - static_cast<int64_t>(i), &arena));
    }
  }  // the arena goes before its events
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i]->text(), messages[i]) << i;
    ASSERT_EQ(events[i]->timestamp(), -5 - static_cast<int64_t>(i)) << i;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(events[i].get()) % alignof(InputLogEvent), 0u);
  }
}

TEST(EventArena, EventsFreedInAnyOrderWhileTheArenaGoesOn) {
  EventArena arena;
  std::mt19937 rng(7);
  std::vector<EventPtr> live;
  std::vector<std::string> messages;
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < 400; ++i) {
      messages.push_back(Message(messages.size(), 100 + i % 150));
      live.push_back(InputLogEvent::Make(messages.back(), round, &arena));
    }
    std::shuffle(live.begin(), live.end(), rng);
    live.resize(live.size() / 3);  // frees two thirds, blocks of all ages
    for (const EventPtr& e : live) {
      const std::string_view m = e->text();
      ASSERT_GE(m.size(), 100u);
      // Past the numeric tag, only the event's own fill letter.
      ASSERT_EQ(m.find_first_not_of(m.back(), 6), std::string::npos);
    }
  }
}

TEST(EventArenaConcurrency, EventsMadeOnOneThreadAndFreedOnAnother) {
  constexpr size_t kEvents = 200'000;
  std::vector<EventPtr> made(kEvents);
  std::atomic<size_t> ready{0};
  std::thread freer([&] {
    for (size_t i = 0; i < kEvents; ++i) {
      while (ready.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      ASSERT_EQ(made[i]->timestamp(), static_cast<int64_t>(i));
      ASSERT_EQ(made[i]->text(), Message(i, 60 + i % 200));
      made[i].reset();
    }
  });
  {
    EventArena arena;
    for (size_t i = 0; i < kEvents; ++i) {
      made[i] = InputLogEvent::Make(Message(i, 60 + i % 200), static_cast<int64_t>(i), &arena);
      ready.store(i + 1, std::memory_order_release);
    }
  }
  freer.join();
}

// Blocks a burst left in the pool go back to the system at the second trim
// after it; blocks an arena took in between are not counted as unused.
TEST(EventArena, TrimGivesBackWhatABurstLeftOver) {
  EventArena::TrimSpares();
  EventArena::TrimSpares();  // the pool is empty now
  std::vector<EventPtr> burst;
  {
    EventArena arena;
    for (size_t i = 0; i < 3000; ++i)
      burst.push_back(InputLogEvent::Make(Message(i, 100), 0, &arena));
  }
  burst.clear();                            // some 6 blocks back in the pool
  EXPECT_EQ(EventArena::TrimSpares(), 0u);  // the pool was empty since the last trim
  {
    EventArena arena;  // takes one block of the pool
    EventPtr e = InputLogEvent::Make("x", 0, &arena);
    const size_t given = EventArena::TrimSpares();
    EXPECT_GE(given, 4u);
    EXPECT_EQ(EventArena::TrimSpares(), 0u);
  }
  EXPECT_EQ(EventArena::TrimSpares(), 0u);  // the block came back since the last trim
  EXPECT_EQ(EventArena::TrimSpares(), 1u);
}

// Freeing a list at once counts one release per run of events from the
// same block: whatever the order (runs broken up, blocks revisited), with
// heap events and null slots among them, every block goes back to the pool
// once, exactly as when the events are freed one by one.
TEST(EventArena, FreeAllGivesEveryBlockBackOnce) {
  auto blocks_given_back = [](bool all_at_once) {
    EventArena::TrimSpares();
    EventArena::TrimSpares();  // the pool is empty now
    std::vector<EventPtr> events;
    {
      EventArena arena;
      for (size_t i = 0; i < 3000; ++i) {
        events.push_back(InputLogEvent::Make(Message(i, i % 50 == 0 ? 9000 : 100), 0, &arena));
        if (i % 101 == 0) events.emplace_back();  // a slot already freed
      }
    }
    // Runs broken up and blocks met again later.
    std::mt19937 rng(3);
    for (size_t i = 0; i + 64 < events.size(); i += 64) {
      std::shuffle(events.begin() + static_cast<std::ptrdiff_t>(i),
                   events.begin() + static_cast<std::ptrdiff_t>(i + 64), rng);
    }
    std::swap(events.front(), events.back());
    const std::span<EventPtr> all(events);
    if (all_at_once) {
      InputLogEvent::FreeAll(all.first(1000));
      InputLogEvent::FreeAll(all.subspan(1000));
      for (const EventPtr& e : events) EXPECT_EQ(e, nullptr);
    } else {
      for (EventPtr& e : events) e.reset();
    }
    EXPECT_EQ(EventArena::TrimSpares(), 0u);
    return EventArena::TrimSpares();
  };
  const size_t one_by_one = blocks_given_back(false);
  EXPECT_GE(one_by_one, 5u);
  EXPECT_EQ(blocks_given_back(true), one_by_one);
}

TEST(EventArena, HeapEventsStillWork) {
  EventPtr e = InputLogEvent::Make("plain", 42);
  EXPECT_EQ(e->text(), "plain");
  EXPECT_EQ(e->timestamp(), 42);
  EventPtr empty = InputLogEvent::Make("", 0, nullptr);
  EXPECT_EQ(empty->text(), "");
}

}  // namespace
}  // namespace cwlogs
