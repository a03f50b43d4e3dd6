#include "native/zarim-browser-runner/serving/main_loop.h"

#include <glib.h>

#include "native/zarim-browser-runner/host/host_commands.h"

namespace zarim::browser_runner {
namespace {

struct LoopState {
  RunnerHostState* host;
  HostEventQueue* events;
  bool* parent_lost;
  GMainLoop* loop;
  bool active = true;  // cleared once the loop has returned
  bool handling = false;
  bool exiting = false;
};

// Drains the queue. A wake-up that arrives while a handler pumps the loop
// finds `handling` set and leaves the event to the outer drain.
void drain(LoopState& state) {
  if (!state.active || state.handling) return;
  state.handling = true;
  while (!state.exiting) {
    auto event = state.events->take();
    if (!event) break;
    if (handle_ui_event(*state.host, std::move(*event), *state.parent_lost) == LoopAction::kExit) {
      state.exiting = true;
      g_main_loop_quit(state.loop);
    }
  }
  state.handling = false;
}

gboolean drain_source(gpointer data) {
  drain(**static_cast<std::shared_ptr<LoopState>*>(data));
  return G_SOURCE_REMOVE;
}

void release_source_state(gpointer data) { delete static_cast<std::shared_ptr<LoopState>*>(data); }

}  // namespace

LoopAction handle_ui_event(RunnerHostState& host, HostEvent event, bool& parent_lost) {
  if (auto* command = std::get_if<HostCommand>(&event)) {
    HostReply reply = handle_host_command(host, command->envelope);
    const bool ends = reply_ends_session(command->envelope, reply);
    command->reply.send(std::move(reply));
    return ends ? LoopAction::kExit : LoopAction::kContinue;
  }
  if (std::holds_alternative<ParentLost>(event)) parent_lost = true;
  return LoopAction::kExit;
}

void run_main_event_loop(RunnerHostState& host, const std::shared_ptr<HostEventQueue>& events, bool& parent_lost) {
  GMainContext* context = g_main_context_default();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  auto state = std::make_shared<LoopState>(LoopState{&host, events.get(), &parent_lost, loop});
  // Runs on the posting thread. Each wake-up source keeps the state alive, so
  // one that fires after the loop has returned finds it inactive.
  events->set_wakeup([state, context] {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, drain_source, new std::shared_ptr<LoopState>(state), release_source_state);
    g_source_attach(source, context);
    g_source_unref(source);
  });
  drain(*state);  // events posted before the wake-up was installed
  if (!state->exiting) g_main_loop_run(loop);
  state->active = false;
  events->close();
  g_main_loop_unref(loop);
}

}  // namespace zarim::browser_runner
