#pragma once
// The runner's serving stage, after its hello: the hidden window, the host
// state, the transport and watchdog threads, the main loop, and the ordered
// shutdown that decides how the runner exits.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

#include "native/zarim-browser-runner/host/page_work.h"
#include "native/zarim-browser-runner/startup/runner_link.h"
#include "native/zarim-browser-runner/startup/serve_arguments.h"

namespace zarim::browser_runner {

inline constexpr const char* kWindowTitle = "zarim Code Browser Inspector";

// The page work for a session, built on the runner's window.
using PageFactory = std::function<std::unique_ptr<PageWork>(GtkWindow* window)>;

struct ServingOptions {
  PageFactory make_page;
  OriginCheck origin_owned;  // default: the process tables
};

// Runs the session to its end. None: a clean end (exit status 0, nothing
// printed); a code: the exit report's. GTK must be usable on this thread.
std::optional<BrowserErrorCode> run_serving_stage(ConnectedRunner runner, const ServeArguments& arguments,
                                                  const ServingOptions& options);

}  // namespace zarim::browser_runner
