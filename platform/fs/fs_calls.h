#pragma once
// Filesystem calls that differ from the system the program was designed
// for: the kernel's path of a descriptor, the exclusive rename, the full
// flush and the open beneath a folder. Each returns 0 or an errno value (the
// open, a descriptor or -1 with errno) and never falls back to a weaker call.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarim {

// Room for the kernel's path of a descriptor, terminator included.
inline constexpr std::size_t kDescriptorPathBufferSize = 4096;  // PATH_MAX

struct DescriptorPath {
  int error = 0;            // errno of the failed lookup; 0 on success
  bool terminated = false;  // false when the path did not fit the buffer
  std::string path;         // the bytes before the terminator
};

// The kernel's current path of an open descriptor (the link target of
// /proc/self/fd/N), as a buffer of kDescriptorPathBufferSize bytes would hold it.
DescriptorPath descriptor_path(int fd);

// Renames one name between two directory handles, failing with EEXIST when
// the destination exists. Only single names are passed, so no link on the way
// is followed.
int rename_exclusive_at(int from_dir, const char* from_name, int to_dir, const char* to_name);

// openat2(2) of `name` beneath the folder `dir` holds: RESOLVE_BENEATH is
// added to `resolve` and O_CLOEXEC to `flags`. Where the walk passes a "..",
// the kernel refuses it with EAGAIN when anything on the machine was renamed
// or mounted meanwhile, and leaves the retry to the caller: that, and an
// interruption, are retried up to kOpenBeneathTries times, so that a busy
// machine is no failure while a rename loop elsewhere still cannot hold the
// caller. The descriptor, or -1 with errno set.
inline constexpr int kOpenBeneathTries = 1000;
int open_beneath(int dir, const char* name, int flags, std::uint64_t resolve);

// Flushes a file or directory to stable storage; retried while interrupted.
int full_fsync(int fd);

}  // namespace zarim
