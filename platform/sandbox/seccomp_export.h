#pragma once
// The BPF program of a libseccomp filter context, as libseccomp would load it.

#include <linux/filter.h>
#include <seccomp.h>

#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

// `rc` is the result of building `ctx` (0, or a negated errno): a failure is
// reported as the step `what`.
Result<std::vector<sock_filter>> export_seccomp_program(scmp_filter_ctx ctx, int rc, const char* what);

}  // namespace zarim
