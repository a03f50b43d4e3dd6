#include <sys/prctl.h>

#include "desktop/app/app.h"

int main() {
  // Programs started under the sandbox launcher without Landlock (the browser
  // runner) run as the same user; a non-dumpable process keeps its memory,
  // environment and /proc entries from them.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  zarim::run_app();
}
