#include "desktop/tools/ipc_driver/driver.h"

#include <future>

#include "desktop/config/app_identity.h"
#include "desktop/config/permissions.h"
#include "desktop/src/api/runtime.h"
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
  install_driver_services(d->app_);
  return d;
}

IpcDriver::~IpcDriver() {
  if (app_.runtime) app_.runtime->shutdown();
}

namespace {
std::string driver_error(std::string_view reason) {
  Json out = Json::object();
  out["driverError"] = std::string(reason);
  return json_dump(out);
}
}  // namespace

std::optional<std::string> IpcDriver::handle_line(std::string_view line) {
  JsonParseFailure failure;
  auto parsed = json_parse_keeping_duplicates(line, &failure);
  if (!parsed || !parsed->is_object()) {
    return driver_error(parsed ? "a line must be a JSON object" : failure.reason);
  }
  if (auto script = parsed->find("script"); script != parsed->end()) {
    if (!script->is_object()) return driver_error("\"script\" must be an object");
    if (auto d = script->find("dialogs"); d != script->end() && d->is_array()) {
      for (const auto& a : *d) dialogs_->queue_dialog_answer(a == "accept");
    }
    if (auto p = script->find("picker"); p != script->end() && p->is_array()) {
      for (const auto& a : *p) {
        dialogs_->queue_picker_answer(a.is_string() ? std::optional<std::string>(a.get<std::string>())
                                                    : std::nullopt);
      }
    }
    return std::nullopt;
  }
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return driver_error("\"cmd\" must be a string");

  std::promise<CallAnswer> answered;
  auto future = answered.get_future();
  Call call;
  call.name = cmd->get<std::string>();
  if (auto args = parsed->find("args"); args != parsed->end()) call.args = *args;
  call.app = app_;
  call.resolver = Resolver([&answered](CallAnswer a) { answered.set_value(std::move(a)); });
  // As the shell does: the permission list first, for window "main" on the app's own page.
  auto permission = config::check_command_permission(
      config::kMainWindowLabel, std::string(config::kAppOrigin) + "/index.html", call.name);
  if (permission.allowed) {
    handle_invoke(application_command_table(), std::move(call));
  } else {
    call.resolver.reject_text(permission.refusal);
  }
  CallAnswer answer = future.get();

  // Built by hand so the reply text is embedded exactly as it was written.
  std::string out = answer.ok ? "{\"ok\":" : "{\"error\":";
  out += answer.json;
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
