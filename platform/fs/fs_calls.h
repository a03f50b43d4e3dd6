#pragma once
// Filesystem calls that the anchored filesystem needs and that differ from
// the system it was designed for: the kernel's path of a descriptor, the
// exclusive rename and the full flush. Each returns 0 or an errno value and
// never falls back to a weaker call.

#include <cstddef>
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

// Flushes a file or directory to stable storage; retried while interrupted.
int full_fsync(int fd);

}  // namespace zarim
