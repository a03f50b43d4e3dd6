#pragma once
// Test support: keeps every event record_audit_event returns, in order, with
// the caller's full details, whether the durable audit took it or not.

#include <mutex>
#include <vector>

#include "desktop/src/state/app_state.h"

namespace zarim::testing {

class AuditRecorder {
 public:
  // Installs the recorder on `buffer`; the buffer must not outlive it unless
  // detached first.
  void attach(AuditBuffer& buffer) {
    buffer.on_recorded = [this](const AuditEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::vector<AuditEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The most recent event; an empty event when none was recorded.
  AuditEvent last() const {
    std::lock_guard lock(mutex_);
    return events_.empty() ? AuditEvent{} : events_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AuditEvent> events_;
};

}  // namespace zarim::testing
