#include "platform/sandbox/launcher_options.h"

#include <charconv>

namespace zarim {

namespace {

ApiError usage(std::string reason) { return api_error_from_message("launcher_usage", std::move(reason)); }

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<int> descriptor_number(std::string_view text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
  return fd;
}

}  // namespace

std::optional<int> find_status_fd(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--status-fd") return descriptor_number(args[i + 1]);
  }
  return std::nullopt;
}

Result<LauncherOptions> parse_launcher_arguments(std::span<const std::string_view> args) {
  if (args.size() < 2 || args[0] != "-p") return usage("the profile (-p <profile>) must come first");
  auto rules = parse_sandbox_profile(args[1]);
  if (!rules) return usage("the profile is not one the application writes");
  LauncherOptions options;
  options.rules = std::move(*rules);
  bool seen_status_fd = false;
  std::size_t i = 2;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--probe") {
      if (i + 1 != args.size()) return usage("nothing may follow --probe");
      options.probe = true;
      return options;
    }
    if (arg == "--mask") {
      auto path = value();
      if (!path || !is_absolute(*path)) return usage("--mask needs an absolute path");
      options.masks.emplace_back(*path);
    } else if (arg == "--no-network" || arg == "--no-landlock") {
      bool& flag = arg == "--no-network" ? options.no_network : options.no_landlock;
      if (flag) return usage(std::string(arg) + " given twice");
      flag = true;
    } else if (arg == "--status-fd") {
      auto text = value();
      if (!text || seen_status_fd) return usage("--status-fd needs one descriptor number");
      options.status_fd = descriptor_number(*text);
      if (!options.status_fd) return usage("--status-fd needs a descriptor number above 2");
      seen_status_fd = true;
    } else {
      return usage("unknown option " + std::string(arg.substr(0, 64)));
    }
  }
  if (i > args.size() || args[i - 1] != "--") return usage("the program must follow --");
  if (i >= args.size() || !is_absolute(args[i])) return usage("the program must be an absolute path");
  options.program = std::string(args[i]);
  for (++i; i < args.size(); ++i) options.arguments.emplace_back(args[i]);
  return options;
}

}  // namespace zarim
