// zarim-browser-runner: the isolated browser the application launches under
// its sandbox launcher (see runner_main.h).

#include <signal.h>

#include "native/zarim-browser-runner/app/runner_main.h"
#include "native/zarim-browser-runner/src/webview/live_page_operations.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return zarim::browser_runner::runner_main(argc, argv, [](GtkWindow* window) {
    return std::make_unique<zarim::browser_runner::WebviewPage>(
        window, std::make_unique<zarim::browser_runner::LivePageOperations>());
  });
}
