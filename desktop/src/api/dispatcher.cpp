/*
 * Looks a command up by its exact name and runs its handler, either on the calling thread or as a
 * spawned task. handle_invoke passes the call to dispatch_invoke, which finds the row in the
 * sorted table and runs the handler through run_guarded, so a thrown exception becomes a
 * rejection. A name without a row is answered by handle_invoke itself.
 */
#include "desktop/src/api/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "desktop/src/api/runtime.h"

namespace zarim {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  std::sort(rows_.begin(), rows_.end(),
            [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
  for (size_t i = 1; i < rows_.size(); ++i) {
    if (rows_[i].name == rows_[i - 1].name) {
      std::fprintf(stderr, "fatal: command %.*s registered twice\n",
                   static_cast<int>(rows_[i].name.size()), rows_[i].name.data());
      std::abort();
    }
  }
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow& r, std::string_view n) { return r.name < n; });
  // lower_bound stops at the first name not less than the wanted one, which may be a longer name,
  // hence the equality check.
  if (it == rows_.end() || it->name != name) return nullptr;
  return &*it;
}

namespace {
void run_guarded(const CommandRow& row, Call& call) {
  try {
    row.handler(call);
  } catch (const std::exception& e) {
    call.resolver.reject(AsyncRuntime::worker_join_failed(std::string("task panicked: ") + e.what()));
  } catch (...) {
    call.resolver.reject(AsyncRuntime::worker_join_failed("task panicked"));
  }
}
}  // namespace

bool dispatch_invoke(const CommandTable& table, Call& call) {
  const CommandRow* row = table.find(call.name);
  if (row == nullptr) return false;
  if (row->kind == CommandKind::kSync) {
    run_guarded(*row, call);
    return true;
  }
  // The runtime pointer is copied first because the next line moves from call. The task can
  // outlive this frame, so it owns the call on the heap, but it keeps only a raw row pointer: the
  // table must outlive it.
  auto runtime = call.app.runtime;
  auto task = std::make_shared<Call>(std::move(call));
  runtime->spawn([row, task] { run_guarded(*row, *task); });
  return true;
}

std::string command_not_found_text(std::string_view name) {
  std::string s = "Command ";
  s += name;
  s += " not found";
  return s;
}

void handle_invoke(const CommandTable& table, Call call) {
  // False means the call was not moved from, so its name and resolver are still usable here.
  if (!dispatch_invoke(table, call)) call.resolver.reject_text(command_not_found_text(call.name));
}

}  // namespace zarim
