#pragma once
// The seam to the requests a dialog makes of the application's main window
// (the window labelled "main"). The GTK shell performs them on its main
// thread; tests record them. Callers run on blocking workers.

#include <string_view>

#include "desktop/src/lib/result.h"

namespace zarim {

enum class MainWindowRequest {
  kUnminimize,
  kShow,
  kFocus,
  kKeepAbove,                 // always on top of other windows
  kRequestCriticalAttention,  // the critical level, not the informational one
  kClearAttention,
  kStopKeepingAbove,
};

inline std::string_view main_window_request_name(MainWindowRequest request) {
  switch (request) {
    case MainWindowRequest::kUnminimize: return "unminimize";
    case MainWindowRequest::kShow: return "show";
    case MainWindowRequest::kFocus: return "focus";
    case MainWindowRequest::kKeepAbove: return "keep_above";
    case MainWindowRequest::kRequestCriticalAttention: return "request_critical_attention";
    case MainWindowRequest::kClearAttention: return "clear_attention";
    case MainWindowRequest::kStopKeepingAbove: return "stop_keeping_above";
  }
  return "unknown";
}

class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  // Whether the main window exists now (it is gone once destroyed).
  virtual bool main_window_exists() = 0;
  // Performs one request; fails when the window is gone or refuses it.
  virtual Status request(MainWindowRequest request) = 0;
};

}  // namespace zarim
