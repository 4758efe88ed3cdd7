/*
 * Keeps each Event's queue_, at_ and seq_ equal to its key in the ordered set, so cancel can erase
 * by key. Destroying either side unlinks the other. run_due unhooks each event before firing it,
 * so a handler may reschedule it.
 */
#include "events.h"

#include <cstdio>

namespace vxb {

Event::~Event() {
  if (queue_) queue_->cancel(*this);
}

EventQueue::~EventQueue() {
  for (auto &k : q_) std::get<2>(k)->queue_ = nullptr;
}

void EventQueue::clear() {
  for (auto &k : q_) {
    Event *e = std::get<2>(k);
    e->queue_ = nullptr;
    e->at_ = UINT64_MAX;
  }
  q_.clear();
  now_ = 0;
  seq_ = 0;
}

void EventQueue::cancel(Event &e) {
  if (e.queue_ != this) return;
  q_.erase({e.at_, e.seq_, &e});
  e.queue_ = nullptr;
  e.at_ = UINT64_MAX;
}

bool EventQueue::schedule(Event &e, uint64_t at) {
  if (e.queue_ == this && e.at_ == at) return true;  // unchanged: keeps its place in line
  // An event moves between queues by leaving the old one first.
  if (e.queue_ && e.queue_ != this) e.queue_->cancel(e);
  cancel(e);
  if (at == UINT64_MAX) return true;
  if (at < now_) {
    char b[112];
    std::snprintf(b, sizeof b, "event scheduled for cycle %llu, before the current cycle %llu",
                  static_cast<unsigned long long>(at), static_cast<unsigned long long>(now_));
    if (on_error) on_error(b);
    return false;
  }
  e.queue_ = this;
  e.at_ = at;
  e.seq_ = seq_++;
  q_.insert({at, e.seq_, &e});
  return true;
}

void EventQueue::run_due(uint64_t now) {
  if (now > now_) now_ = now;
  // Rereads the front each pass, so events a handler schedules for a cycle <= now_ fire in this
  // call.
  while (!q_.empty() && std::get<0>(*q_.begin()) <= now_) {
    Event *e = std::get<2>(*q_.begin());
    q_.erase(q_.begin());
    e->queue_ = nullptr;
    e->at_ = UINT64_MAX;
    if (e->fire) e->fire(now_);
  }
}

}  // namespace vxb
