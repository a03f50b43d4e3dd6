#pragma once
// The answer of a sync command that closed workspaces (a close, a revocation)
// once the operations still running in them, reads excepted (RootLock), have
// let go of their folders. The
// command's effects all take place on the thread that delivered it, in the
// order the calls came; only its answer, with the audit event it records,
// waits. Nothing held: answered at once, on that thread. Otherwise from a
// task of the runtime, so that the delivering thread (the window's) goes on
// answering every other call meanwhile: a folder on a mount that never
// answers can be held as long as that mount is silent.

#include <functional>

#include "desktop/src/api/call.h"
#include "desktop/src/workspaces/workspace_teardown.h"

namespace zarim {

void answer_after_release(Call& call, HeldRoots held, std::function<void(Call&)> answer);

}  // namespace zarim
