// zarim-browser-runner: the isolated browser the application launches under
// its sandbox launcher (see runner_main.h).

#include <signal.h>

#include "native/zarim-browser-runner/app/runner_main.h"
#include "native/zarim-browser-runner/app/unbuilt_page.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return zarim::browser_runner::runner_main(argc, argv, [](GtkWindow*) {
    return std::make_unique<zarim::browser_runner::UnbuiltPage>();
  });
}
