#pragma once
// SIGTERM, SIGINT and SIGHUP close the driver as closing the window closes
// the application. The handler sets a stop event, which the driver's loop
// polls beside its input before it ends through the one orderly exit, and
// puts the default actions back: another of them ends the driver at once.

#include "desktop/src/lib/stop_event.h"

namespace zarim {

class ExitSignals {
 public:
  // Installs the handlers; valid() false when they could not be.
  ExitSignals();
  // The handlers removed (the default actions back).
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  bool valid() const { return installed_; }
  // Set once one of the signals has arrived.
  const StopEvent& received() const { return received_; }
  // The exit has begun: another of the signals ends the process at once.
  void restore_defaults() const;

 private:
  StopEvent received_;
  bool installed_ = false;
};

}  // namespace zarim
