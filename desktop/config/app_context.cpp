/*
 * Assembles the application context from compiled-in constants and an asset table supplied by the
 * caller, either directly or on a pthread with its own stack size. build_context_on_config_thread
 * gives the thread the asset table and a shared slot, the thread body fills the slot under its
 * mutex, and the caller joins before it moves the context out. A failure comes back as a pthread
 * error code or as a slot left empty, because exceptions are stopped at the thread's entry
 * function.
 */
#include "desktop/config/app_context.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "desktop/config/content_security_policy.h"
#include "desktop/config/updater_settings.h"
#include "desktop/config/window_icon.h"

namespace zarim::config {

namespace {

constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:1420/";

// The development URL is a constant of the form scheme://host:port/path.
ParsedUrl parse_development_url() {
  ParsedUrl url;
  url.text = std::string(kDevelopmentUrl);
  std::string_view rest = kDevelopmentUrl;
  auto scheme_end = rest.find("://");
  url.scheme = std::string(rest.substr(0, scheme_end));
  rest.remove_prefix(scheme_end + 3);
  auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  url.path = std::string(rest.substr(path_start));
  auto colon = authority.rfind(':');
  url.host = std::string(authority.substr(0, colon));
  // Builds the number digit by digit: 1, 14, 142, 1420. The result is cut to 16 bits, so the
  // constant's port must not exceed 65535.
  for (char c : authority.substr(colon + 1)) url.port = static_cast<std::uint16_t>(url.port * 10 + (c - '0'));
  return url;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.width = 1440;
  w.height = 920;
  w.min_width = 980;
  w.min_height = 680;
  return w;
}

}  // namespace

GeneratedContext generate_app_context(assets::AssetTableData assets) {
  GeneratedContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = std::string(kIdentifier);
  ctx.windows.push_back(main_window());
  ctx.production_csp = production_csp();
  ctx.development_csp = development_csp();
  ctx.capabilities = {std::string(kMainCapability)};
  ctx.build.development_url = parse_development_url();
  ctx.build.web_source_folder = "desktop/web";
  ctx.packaging.icons = {"icons/zarim-icon-1024.png"};
  ctx.packaging.companion_programs = {"binaries/zarim-browser-runner"};
  ctx.packaging.minimum_macos_version = "10.13";
  ctx.plugins.emplace("updater", updater_plugin_settings());
  ctx.authority = build_permission_authority();
  ctx.package = kPackageInfo;
  ctx.default_window_icon = default_window_icon_rgba();
  ctx.assets = assets::EmbeddedAssets(assets);
  return ctx;
}

void build_generated_context(assets::AssetTableData assets, std::shared_ptr<ContextSlot> slot) {
  GeneratedContext ctx = generate_app_context(assets);
  {
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->value = std::move(ctx);
  }
  // Released only after the guard's scope has closed, since the guard still uses the mutex that
  // lives inside the slot.
  slot.reset();
}

namespace {

struct ThreadInput {
  assets::AssetTableData assets;
  std::shared_ptr<ContextSlot> slot;
};

void* config_thread_main(void* arg) {
  // Takes ownership at once, so the input is freed on the normal path and after an exception
  // alike.
  std::unique_ptr<ThreadInput> input(static_cast<ThreadInput*>(arg));
  try {
    build_generated_context(input->assets, std::move(input->slot));
  } catch (...) {
    // Leaves the slot empty; the caller reports the abnormal end.
  }
  return nullptr;
}

}  // namespace

Result<GeneratedContext> build_context_on_config_thread(assets::AssetTableData assets) {
  auto slot = std::make_shared<ContextSlot>();
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return io_api_error_errno("configuration thread", rc);
  }
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStackBytes);
  pthread_t thread;
  auto input = std::make_unique<ThreadInput>(ThreadInput{assets, slot});
  // The thread is created only if the stack size was accepted. Until creation succeeds the input
  // stays owned here, so a failed start frees it on return.
  if (rc == 0) rc = pthread_create(&thread, &attr, &config_thread_main, input.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return io_api_error_errno("configuration thread", rc);
  // The thread may already have deleted the input by now; release() merely forgets the pointer and
  // does not touch the object.
  input.release();  // owned by the thread now
  pthread_join(thread, nullptr);

  std::lock_guard<std::mutex> guard(slot->lock);
  if (!slot->value) {
    return new_api_error("config_thread_failed",
                         "The configuration thread ended without building the context.");
  }
  GeneratedContext ctx = std::move(*slot->value);
  slot->value.reset();
  return ctx;
}

}  // namespace zarim::config
