#include "desktop/app/app.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/app/web_view_runtime.h"
#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/packaged_runner_launch.h"
#include "desktop/src/git/git_config_identity.h"
#include "desktop/src/git/git_executable.h"
#include "desktop/assets/asset_server.h"
#include "desktop/assets/embedded_assets.h"
#include "desktop/config/app_identity.h"
#include "desktop/config/window_icon.h"
#include "desktop/src/api/dispatcher.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/process/own_children.h"
#include "desktop/src/state/setup.h"
#include "desktop/src/state/start_facts.h"
#include "desktop/src/updates/restart_request.h"
#include "desktop/src/updates/updater.h"
#include "desktop/src/workspaces/orderly_exit.h"
#include "desktop/src/workspaces/revocation.h"
#include "platform/gtk_shell/core_plugins.h"
#include "platform/gtk_shell/http_fetch.h"
#include "platform/link_opener/link_opener.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

namespace {

// Ends the program the way an unrecoverable start-up failure does.
[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::optional<CommandPermission> permission_for(const config::GeneratedContext& ctx,
                                                std::string_view command_key, std::string_view label,
                                                std::string_view page_uri) {
  config::PermissionDecision d = config::check_command_permission(ctx.authority, label, page_uri, command_key);
  if (!d.allowed) return std::nullopt;
  CommandPermission p;
  if (d.scope) {
    auto it = ctx.authority.scopes.find(*d.scope);
    // A grant naming a scope that does not exist admits nothing.
    p.scope_allow = it == ctx.authority.scopes.end() ? std::vector<Json>{} : it->second.allow;
    if (it != ctx.authority.scopes.end()) p.scope_deny = it->second.deny;
  }
  return p;
}

AssetResponse serve_from(const config::GeneratedContext& ctx, std::string_view uri) {
  assets::AssetServeOptions options;
  options.origin = std::string(config::kAppOrigin);
  options.content_security_policy = ctx.production_csp;
  assets::AssetResponse served = assets::serve_asset(ctx.assets, uri, options);
  AssetResponse r;
  r.status = served.status;
  r.content_type = served.content_type;
  for (auto& [name, value] : served.headers) {
    if (name == "Content-Type") continue;  // set as the response's own type
    r.headers.emplace_back(name, value);
  }
  r.body.assign(served.body.begin(), served.body.end());
  return r;
}

// The "updater" plugin: the process's signed self-updater, configured with
// the update endpoint and the signature key; the update commands reach it
// through the platform services. The page has no updater commands.
class UpdaterPlugin : public ShellPlugin {
 public:
  explicit UpdaterPlugin(std::shared_ptr<UpdaterService> service) : service_(std::move(service)) {}
  std::string_view name() const override { return "updater"; }
  bool invoke(std::string_view, ShellInvocation&) override { return false; }
  const std::shared_ptr<UpdaterService>& service() const { return service_; }

 private:
  std::shared_ptr<UpdaterService> service_;
};

}  // namespace

ShellConfig shell_config_from_context(std::shared_ptr<const config::GeneratedContext> context) {
  ShellConfig c;
  if (!context->windows.empty()) {
    const config::WindowConfig& w = context->windows.front();
    c.window.label = w.label;
    c.window.title = w.title;
    c.window.width = static_cast<int>(w.width);
    c.window.height = static_cast<int>(w.height);
    c.window.min_width = static_cast<int>(w.min_width);
    c.window.min_height = static_cast<int>(w.min_height);
    c.window.centered = !w.position.has_value();
    c.window.resizable = w.resizable;
    c.window.developer_tools = w.devtools;
    c.window.start_path = "/" + w.page;
  }
  c.assets = [context](std::string_view uri) { return serve_from(*context, uri); };
  c.permissions = [context](std::string_view key, std::string_view label, std::string_view page) {
    return permission_for(*context, key, label, page);
  };
  if (context->default_window_icon.size() == config::kWindowIconBytes) {
    c.icon = WindowIcon{static_cast<int>(config::kWindowIconSide), static_cast<int>(config::kWindowIconSide),
                        context->default_window_icon.data()};
  }
  // The webview keeps its storage where the platform's own applications keep
  // theirs: beside the application data, never inside it.
  if (auto home = resolve_home_directory(); home.ok()) {
    c.webview_data_dir = (*home / "Library" / "WebKit" / std::string(config::kIdentifier)).string();
    c.webview_cache_dir = (*home / "Library" / "Caches" / std::string(config::kIdentifier) / "WebKit").string();
  }
  return c;
}

Status setup_app(ShellApp& app, AppServices& services) {
  ZARIM_ASSIGN_OR_RETURN(SetupResult setup, setup_app_state());
  if (setup.app_data_dir_failure) {
    std::fprintf(stderr, "zarim-code: %s\n", setup.app_data_dir_failure->message.c_str());
  }
  if (auto dialogs = std::dynamic_pointer_cast<DialogPlugin>(app.plugin("dialog"))) {
    services.platform->dialogs = dialogs->provider();
    services.platform->main_window = dialogs->window_control();
  }
  if (auto updater = std::dynamic_pointer_cast<UpdaterPlugin>(app.plugin("updater"))) {
    services.platform->updater = updater->service();
  }
  services.platform->link_opener = std::make_shared<XdgLinkOpener>();
  // The launcher beside the program, owned by root; nothing else is trusted.
  if (auto launcher = SandboxLauncher::beside_executable()) {
    services.platform->sandbox_launcher = std::make_shared<const SandboxLauncher>(*launcher);
  }
  setup.state.browser_sessions->launch = packaged_runner_launch_settings(services.platform->sandbox_launcher);
  // What only start-up knows, for the page's words about the browser.
  app.set_page_facts(json_dump(
      page_start_facts(setup.state.browser_sessions->runner_path, private_place_path(), setup.private_place)));
  services.platform->git_executable = std::make_shared<GitExecutable>();
  services.platform->git_unreadable_configs = std::make_shared<GitUnreadableConfigs>();
  if (!services.runtime) services.runtime = std::make_shared<AsyncRuntime>();
  auto state = std::make_shared<AppState>(std::move(setup.state));
  services.state = state;
  app.manage(std::move(setup.packages));
  app.manage(std::move(state));
  return ok_status();
}

void on_main_window_event(ShellApp& app, std::string_view label, WindowEvent event) {
  if (label != config::kMainWindowLabel || event != WindowEvent::kDestroyed) return;
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  // No reply, no audit event. The window's thread waits for no running
  // operation: the orderly exit, after the loop, waits for each.
  HeldRoots held;
  revoke_all_local_authorities(*state, &held);
}

void invoke_application_command(ShellApp& app, const AppServices& services, ShellInvocation inv) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) {  // set-up always runs first; kept as an answer rather than a crash
    inv.resolver.reject_text(command_not_found_text(inv.command));
    return;
  }
  Call call;
  call.name = std::move(inv.command);
  call.args = std::move(inv.args);
  call.resolver = std::move(inv.resolver);
  call.app = AppHandle{*state, app.state<InstructionPackageStore>(), services.platform, services.runtime};
  handle_invoke(application_command_table(), std::move(call));
}

void run_app(const AppOptions& options) {
  const auto trace = [&options](std::string_view step) {
    if (options.start_trace) options.start_trace(step);
  };
  trace("main");
  signal(SIGPIPE, SIG_IGN);
  // 0. Before GTK, GLib or WebKit read it: a runtime folder the web view's
  // sandbox can use, or a plain refusal instead of WebKit's abort.
  WebViewRuntime runtime = prepare_web_view_runtime();
  if (runtime.note) std::fprintf(stderr, "%s\n", runtime.note->c_str());
  if (runtime.refusal) {
    std::fprintf(stderr, "%s\n", runtime.refusal->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 1. The builder draws the invoke key.
  Result<ShellBuilder> created = ShellBuilder::create();
  if (!created.ok()) die("zarim-code: the IPC invoke key could not be made: " + created.error().message);
  ShellBuilder builder = std::move(created).value();
  auto services = std::make_shared<AppServices>();

  // 2-4. Plugins and the set-up hook, in the order the shell expects them.
  // A restart into an installed update closes the window, as the user would;
  // the new program replaces this one once the exit below has run.
  auto restart = std::make_shared<RestartRequest>();
  builder.plugin(std::make_shared<UpdaterPlugin>(
      std::make_shared<UpdaterService>(default_updater_settings(), restart->restarter())));
  builder.setup([services](ShellApp& app) { return setup_app(app, *services); });
  builder.plugin(std::make_shared<DialogPlugin>());
  builder.plugin(std::make_shared<HttpFetchPlugin>());
  builder.plugin(std::make_shared<AppInfoPlugin>(PackageFacts{std::string(config::kPackageInfo.name),
                                                              std::string(config::kPackageInfo.version),
                                                              std::string(config::kIdentifier)}));
  // 5. The window-event hook.
  builder.on_window_event(&on_main_window_event);
  // 6. The invoke handler.
  builder.invoke_handler([services](ShellApp& app, ShellInvocation inv) {
    invoke_application_command(app, *services, std::move(inv));
  });
  for (const auto& hook : options.window_created) builder.on_window_created(hook);
  trace("builder-ready");

  // 7. The generated configuration, on its own thread with a large stack.
  Result<config::GeneratedContext> built = config::build_context_on_config_thread(assets::embedded_asset_table_data());
  if (!built.ok()) {
    if (built.error().code == "config_thread_failed") {
      die("zarim-code: creating the generated configuration failed");
    }
    die("zarim-code: the configuration thread could not be started: " + built.error().message);
  }
  auto context = std::make_shared<const config::GeneratedContext>(std::move(built).value());
  trace("config-built");
  ShellConfig shell_config = shell_config_from_context(context);
  shell_config.start_trace = options.start_trace;
  if (options.adjust_config) options.adjust_config(shell_config);

  // 8. Build the application and run it.
  Result<std::unique_ptr<ShellApp>> app = builder.build(std::move(shell_config));
  if (!app.ok()) die("error while running zarim Code: " + app.error().message);
  trace("gtk-ready");
  // Asked from a command on the main thread: the window closes once that
  // command has returned.
  restart->set_session_ender([shell = app->get()] {
    shell->main_thread()->post([shell] { shell->close_main_window(); });
  });
  Status ran = (*app)->run();
  if (!ran.ok()) die("error while running zarim Code: " + ran.error().message);
  restart->set_session_ender({});
  app->reset();
  // Nothing may use a child, a runner, OpenSSL or the store once the exit
  // handlers run.
  if (services->state) run_orderly_exit(*services->state, services->runtime.get());
  // A read or a write the exit left waiting in the kernel keeps every
  // descriptor of the program open until it returns, so that children which
  // end once their channel to the program closes (the web view's helpers,
  // and what they started) would live on: ended now instead.
  if (services->state && exit_left_work_behind(*services->state, services->runtime.get())) {
    const std::size_t ended = end_own_descendants();
    std::fprintf(stderr, "zarim: a read or write waits in the kernel past the exit; %zu processes it started ended\n",
                 ended);
  }
  services.reset();
  // The web view's processes are gone with the shell: what they left in the
  // runtime folder goes with it.
  release_web_view_runtime(runtime);
  if (auto executable = restart->take()) replace_process_with(*executable);
  std::exit(0);
}

}  // namespace zarim
