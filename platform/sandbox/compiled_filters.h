#pragma once
// The launcher's system-call filters as BPF programs, compiled by libseccomp
// from the rules of syscall_filter.h and process_target_filter.h when the
// launcher is built (tools/compile_filters.cpp): a launch installs them as
// they are, with no filter to build and no kernel to probe at each start.

#include <linux/filter.h>

#include <span>

namespace zarim {

std::span<const sock_filter> compiled_syscall_filter(bool no_network, bool narrow_surface = false);
std::span<const sock_filter> compiled_process_target_filter();

// Installs `program` on the calling thread (no_new_privs must be set). 0, or
// the errno of the refusal.
int install_filter_program(std::span<const sock_filter> program);

}  // namespace zarim
