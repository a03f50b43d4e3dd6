#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "desktop/app/app.h"
#include "desktop/src/lib/inherited_descriptors.h"

int main() {
  // First, before any thread: what the program was started with beyond its
  // standard streams (a terminal's leftovers, a wrapper's lock) stays its
  // own and reaches none of its runs, full-access runs and terminals
  // included.
  if (int e = zarim::keep_inherited_descriptors_from_programs()) {
    std::fprintf(stderr, "zarim-code: the inherited descriptors could not be kept from its runs: %s\n",
                 std::strerror(e));
    return 1;
  }
  // Programs started under the sandbox launcher without Landlock (the browser
  // runner) run as the same user; a non-dumpable process keeps its memory,
  // environment and /proc entries from them.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  zarim::run_app();
}
