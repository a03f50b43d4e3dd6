#include "desktop/tools/ipc_driver/driver.h"

#include <poll.h>

#include <future>

#include "desktop/config/app_identity.h"
#include "desktop/config/permissions.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/workspaces/orderly_exit.h"
#include "desktop/src/workspaces/revocation.h"
#include "desktop/tools/ipc_driver/driver_line.h"
#include "desktop/tools/ipc_driver/driver_services.h"

namespace zarim {

Result<std::unique_ptr<IpcDriver>> IpcDriver::create() {
  ZARIM_ASSIGN_OR_RETURN(auto setup, setup_app_state());
  auto d = std::unique_ptr<IpcDriver>(new IpcDriver());
  d->dialogs_ = std::make_shared<ScriptedDialogProvider>();
  d->app_.state = std::move(setup.state);
  d->app_.packages = std::move(setup.packages);
  d->app_.platform = std::make_shared<PlatformServices>();
  d->app_.platform->dialogs = d->dialogs_;
  d->app_.runtime = std::make_shared<AsyncRuntime>();
  install_driver_services(d->app_, d->restart_);
  return d;
}

// As the application ends: everything revoked, every worker and the store's
// opening waited for.
IpcDriver::~IpcDriver() { run_orderly_exit(app_.state, app_.runtime.get()); }

namespace {
std::string driver_error(std::string_view reason) {
  Json out = Json::object();
  out["driverError"] = std::string(reason);
  return json_dump(out);
}
}  // namespace

std::optional<std::string> IpcDriver::handle_line(std::string_view line, const StopEvent* closing) {
  DriverLine read = read_driver_line(line);
  if (read.kind == DriverLine::Kind::kError) return driver_error(read.error);
  if (read.kind == DriverLine::Kind::kScript) {
    if (auto d = read.script.find("dialogs"); d != read.script.end() && d->is_array()) {
      for (const auto& a : *d) dialogs_->queue_dialog_answer(a == "accept");
    }
    if (auto p = read.script.find("picker"); p != read.script.end() && p->is_array()) {
      for (const auto& a : *p) {
        dialogs_->queue_picker_answer(a.is_string() ? std::optional<std::string>(a.get<std::string>())
                                                    : std::nullopt);
      }
    }
    return std::nullopt;
  }

  std::promise<CallAnswer> answered;
  auto future = answered.get_future();
  StopEvent answer_ready;
  Call call;
  call.name = std::move(read.cmd);
  call.args = std::move(read.args);
  call.app = app_;
  // The event first: once the value is set, this frame may be gone.
  call.resolver = Resolver([&answered, &answer_ready](CallAnswer a) {
    answer_ready.set();
    answered.set_value(std::move(a));
  });
  // As the shell does: the permission list first, for window "main" on the app's own page.
  std::string page(config::kAppOrigin);
  page.append("/index.html");
  auto permission = config::check_command_permission(config::kMainWindowLabel, page, call.name);
  if (permission.allowed && read.args_refusal) {
    call.resolver.reject_text(*read.args_refusal);
  } else if (permission.allowed) {
    handle_invoke(application_command_table(), std::move(call));
    if (restart_->requested()) return std::nullopt;
  } else {
    call.resolver.reject_text(permission.refusal);
  }
  if (closing && answer_ready.valid() && !closing->wait_ready(answer_ready.fd(), POLLIN)) {
    // No reply, no audit event; the command's answer is what is waited for.
    HeldRoots held;
    (void)revoke_all_local_authorities(app_.state, &held);
    // A read or a write waiting in the kernel (on a mount that never
    // answers) is given up: a read's command answers as one of a closed
    // workspace, a write's as one cancelled, its receipt left as it stands.
    if (app_.runtime) app_.runtime->give_up_waiting_work();
  }
  CallAnswer answer = future.get();
  // As the shell does with an answer no request of the page waits for.
  if (read.page_gone && answer.undelivered) answer.undelivered();

  // Built by hand so the reply text is embedded exactly as it was written.
  std::string out = answer.ok ? "{\"ok\":" : "{\"error\":";
  out += answer.json;
  if (read.page_gone) out += ",\"pageGone\":true";
  auto shown = dialogs_->take_shown();
  if (!shown.empty()) {
    out += ",\"dialogs\":";
    out += json_dump(Json(shown));
  }
  if (auto opened = take_opened_links(app_); !opened.empty()) {
    out += ",\"opened\":";
    out += json_dump(Json(opened));
  }
  out += "}";
  return out;
}

}  // namespace zarim
