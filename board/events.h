// One queue of timed events for the whole board, ordered by virtual time (CPU cycles). Device
// models own their Event objects and (re)schedule them; the run loop runs each round up to the
// earliest event and fires what is due. Events due at the same cycle fire in the order they were
// scheduled, so every run fires them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>

namespace vxb {

class EventQueue;

class Event {
 public:
  explicit Event(std::function<void(uint64_t now)> fire = {}) : fire(std::move(fire)) {}
  ~Event();
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  bool queued() const { return queue_ != nullptr; }
  uint64_t when() const { return at_; }  // UINT64_MAX when not queued

  std::function<void(uint64_t now)> fire;

 private:
  friend class EventQueue;
  EventQueue *queue_ = nullptr;
  uint64_t at_ = UINT64_MAX;
  uint64_t seq_ = 0;
};

class EventQueue {
 public:
  EventQueue() = default;
  ~EventQueue();
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  // Puts `e` on the queue at cycle `at`, replacing any earlier schedule of it (the same cycle
  // again keeps its place among events of that cycle). An event for a
  // cycle before now() is a model bug: it is refused, reported through on_error, and false is
  // returned. UINT64_MAX cancels.
  bool schedule(Event &e, uint64_t at);
  void cancel(Event &e);
  // The cycle of the earliest event, UINT64_MAX when the queue is empty.
  uint64_t next() const { return q_.empty() ? UINT64_MAX : std::get<0>(*q_.begin()); }
  // Fires, in order, every event due at or before `now`, and moves now() up to it. An event
  // scheduled by a handler for a cycle <= now fires in the same call.
  void run_due(uint64_t now);
  uint64_t now() const { return now_; }
  size_t size() const { return q_.size(); }
  // Board reset: drops every event and starts the clock again at cycle 0.
  void clear();

  std::function<void(const std::string &)> on_error;

 private:
  using Key = std::tuple<uint64_t, uint64_t, Event *>;
  std::set<Key> q_;
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace vxb
