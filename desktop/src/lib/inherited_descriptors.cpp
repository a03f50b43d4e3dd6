#include "desktop/src/lib/inherited_descriptors.h"

#include <errno.h>
#include <unistd.h>

#include <climits>

namespace zarim {

int keep_inherited_descriptors_from_programs(std::span<const int> kept) {
  // The gaps between the kept descriptors, lowest first, without sorting
  // (no allocation): each round marks up to the next kept one above `from`.
  unsigned from = 3;
  while (true) {
    unsigned next = UINT_MAX;
    for (const int fd : kept) {
      if (fd >= 0 && static_cast<unsigned>(fd) >= from && static_cast<unsigned>(fd) < next) {
        next = static_cast<unsigned>(fd);
      }
    }
    if (next > from && ::close_range(from, next - 1, CLOSE_RANGE_CLOEXEC) != 0) return errno;
    if (next == UINT_MAX) return 0;
    from = next + 1;
  }
}

}  // namespace zarim
