/*
 * Turns a libseccomp context into a vector of BPF instructions by exporting it to an anonymous
 * memory file and reading that back; a failing step becomes an error that starts with the caller's
 * description.
 */
#include "platform/sandbox/seccomp_export.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

Result<std::vector<sock_filter>> export_seccomp_program(scmp_filter_ctx ctx, int rc, const char* what) {
  auto failure = [&](int error_number) {
    // libseccomp returns negated errno values while errno is positive, so both signs are accepted.
    return api_error_from_message("seccomp_filter_failed",
                                  std::string(what) + ": " + std::strerror(error_number < 0 ? -error_number : error_number));
  };
  if (ctx == nullptr) return failure(ENOMEM);
  if (rc != 0) return failure(rc);
  UniqueFd out(::memfd_create("zarim-seccomp-program", MFD_CLOEXEC));
  if (!out) return failure(errno);
  if (int e = seccomp_export_bpf(ctx, out.get()); e != 0) return failure(e);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return failure(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  // An instruction takes 8 bytes: 80 bytes give 10, and a remainder is refused.
  if (size == 0 || size % sizeof(sock_filter) != 0) return failure(EINVAL);
  std::vector<sock_filter> program(size / sizeof(sock_filter));
  // The export leaves the file offset at the end, hence pread from 0.
  if (::pread(out.get(), program.data(), size, 0) != static_cast<ssize_t>(size)) return failure(EIO);
  return program;
}

}  // namespace zarim
