#pragma once
// A wake-up for a thread that waits on a descriptor some other process may
// hold open for ever (a pipe or a terminal an escaped process keeps): once
// the event is set, the wait ends, so the thread is joined rather than left
// behind.

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // false when the event could not be made: a thread that could not be
  // stopped is not started.
  bool valid() const { return fd_.valid(); }

  // Ends every wait, now and later. Only writes to the event, so a signal
  // handler may call it too.
  void set() const;
  bool is_set() const;

  // The event's descriptor, readable once set: for a caller's own poll set.
  int fd() const { return fd_.get(); }

  // Waits until `fd` is ready for `events` (or reports an error or its end)
  // or until the event is set. true when `fd` is ready, even with the event
  // set meanwhile, and when the wait itself fails (the caller's next call on
  // `fd` reports what is wrong); false when stopped first.
  bool wait_ready(int fd, short events) const;

 private:
  UniqueFd fd_;
};

}  // namespace zarim
