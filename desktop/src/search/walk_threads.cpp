/*
 * Turns a requested worker count into one a walk can start: an explicit request is only capped,
 * while 0 is answered from the calling thread's affinity mask, with the machine's count as the
 * fallback.
 */
#include "desktop/src/search/walk_threads.h"

#include <sched.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace zarim {
namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

std::size_t usable_cpu_count() {
  // The kernel refuses a mask smaller than its own with EINVAL: grow until
  // it fits.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    // Only EINVAL speaks of the mask's size, so any other error ends the growth from 1024 towards
    // 1048576 at once.
    if (errno != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

std::size_t effective_walk_threads(std::size_t requested) {
  const std::size_t n = requested != 0 ? requested : usable_cpu_count();
  return n > 64 ? 64 : n;
}

}  // namespace zarim
