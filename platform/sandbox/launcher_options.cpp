/*
 * Turns the launcher's command line into LauncherOptions or a usage error. The launcher first runs
 * find_status_fd over the raw arguments, so that an error from the full parse already has a
 * descriptor to be reported on. The parse then takes the profile, the options up to "--", and the
 * program with its arguments, and checks last the rules that join several options, since options
 * may come in any order. It looks at the text alone: whether a path exists or a descriptor is open
 * is not tested here.
 */
#include "platform/sandbox/launcher_options.h"

#include <algorithm>
#include <charconv>

namespace zarim {

namespace {

ApiError usage(std::string reason) { return api_error_from_message("launcher_usage", std::move(reason)); }

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The whole text must be the number: "12x" stops at the x and is refused, as are 0, negative
// numbers and values too large for pid_t.
std::optional<pid_t> group_number(std::string_view text) {
  pid_t group = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), group);
  if (ec != std::errc() || end != text.data() + text.size() || group <= 0) return std::nullopt;
  return group;
}

// Takes plain decimal digits without a unit: "512M" is refused because parsing stops before the M.
// A value beyond 64 bits fails in from_chars instead of wrapping round.
std::optional<std::uint64_t> byte_count(std::string_view text) {
  std::uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec != std::errc() || end != text.data() + text.size() || bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<int> descriptor_number(std::string_view text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // 0, 1 and 2 are the standard streams, so a descriptor named on the command line starts at 3.
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
  return fd;
}

}  // namespace

// Judges the spelling alone and follows no links. Each part between slashes is checked in turn: in
// "/a//b" the part after "a" is empty, so it fails, while "/a/..b" passes because "..b" is an
// ordinary name.
bool is_plain_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = next + 1;
  }
  return true;
}

// Stops at "--", so a --status-fd among the program's own arguments is not taken for the
// launcher's. The first one found decides: if its number is unusable the result is none, and the
// search does not go on.
std::optional<int> find_status_fd(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--status-fd") return descriptor_number(args[i + 1]);
  }
  return std::nullopt;
}

// The first bad argument ends the parse with an error, so a caller never gets half-filled options.
// Options that name paths to mask, expose, read or run, and --keep-fd, may be repeated and add up
// in the order given.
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
    // Steps i onto the option's value, so the loop's own ++i then moves past it. At the end of the
    // arguments i stays put and the result is none, which the callers turn into a usage error.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--probe") {
      // --probe takes the place of "--" and the program, so it must be the last argument and
      // options.program stays empty.
      if (i + 1 != args.size()) return usage("nothing may follow --probe");
      options.probe = true;
      return options;
    }
    if (arg == "--mask") {
      auto path = value();
      if (!path || !is_absolute(*path)) return usage("--mask needs an absolute path");
      options.masks.emplace_back(*path);
    } else if (arg == "--mask-own") {
      auto path = value();
      if (!path || !is_plain_absolute_path(*path)) {
        return usage("--mask-own needs a plain absolute path (no . or .., no doubled or trailing /)");
      }
      options.own_masks.emplace_back(*path);
    } else if (arg == "--made") {
      auto path = value();
      if (!path || !is_plain_absolute_path(*path)) {
        return usage("--made needs a plain absolute path (no . or .., no doubled or trailing /)");
      }
      options.made.emplace_back(*path);
    } else if (arg == "--expose") {
      auto path = value();
      if (!path || !is_absolute(*path)) return usage("--expose needs an absolute path");
      // The same as --expose-as with one path given twice: the thing is shown where it already is.
      options.exposed.push_back({std::string(*path), std::string(*path)});
    } else if (arg == "--expose-as") {
      // The two calls must stay separate statements in this order, as each one moves i: first the
      // path, then where it is shown.
      auto path = value();
      auto shown_at = value();
      if (!path || !shown_at || !is_absolute(*path) || !is_absolute(*shown_at)) {
        return usage("--expose-as needs two absolute paths");
      }
      options.exposed.push_back({std::string(*path), std::string(*shown_at)});
    } else if (arg == "--nested-display") {
      auto path = value();
      if (!path || !is_absolute(*path) || options.nested_display_tmp) {
        return usage("--nested-display needs one absolute path");
      }
      options.nested_display_tmp = std::string(*path);
    } else if (arg == "--read" || arg == "--exec") {
      auto path = value();
      if (!path || !is_plain_absolute_path(*path)) {
        return usage(std::string(arg) + " needs a plain absolute path (no . or .., no doubled or trailing /)");
      }
      (arg == "--read" ? options.readable : options.executable).emplace_back(*path);
    } else if (arg == "--memory-limit") {
      auto text = value();
      if (!text || options.memory_limit) return usage("--memory-limit needs one number of bytes");
      options.memory_limit = byte_count(*text);
      if (!options.memory_limit) return usage("--memory-limit needs a number of bytes above 0");
    } else if (arg == "--no-network" || arg == "--in-place") {
      // The reference lets both switches share one check for repeats.
      bool& flag = arg == "--no-network" ? options.no_network : options.in_place;
      if (flag) return usage(std::string(arg) + " given twice");
      flag = true;
    } else if (arg == "--origin-broker") {
      auto text = value();
      if (!text || options.origin_broker_group) return usage("--origin-broker needs one process group");
      options.origin_broker_group = group_number(*text);
      if (!options.origin_broker_group) return usage("--origin-broker needs a process group number above 0");
    } else if (arg == "--keep-fd") {
      auto text = value();
      auto fd = text ? descriptor_number(*text) : std::nullopt;
      if (!fd) return usage("--keep-fd needs a descriptor number above 2");
      options.kept_fds.push_back(*fd);
    } else if (arg == "--cwd") {
      auto path = value();
      if (!path || !is_plain_absolute_path(*path) || options.cwd) {
        return usage("--cwd needs one plain absolute path (no . or .., no doubled or trailing /)");
      }
      options.cwd = std::string(*path);
    } else if (arg == "--status-fd") {
      auto text = value();
      if (!text || seen_status_fd) return usage("--status-fd needs one descriptor number");
      options.status_fd = descriptor_number(*text);
      if (!options.status_fd) return usage("--status-fd needs a descriptor number above 2");
      seen_status_fd = true;
    } else {
      // Cut to 64 characters so that a very long argument does not fill the message.
      return usage("unknown option " + std::string(arg.substr(0, 64)));
    }
  }
  // The launcher clears close-on-exec on the descriptors it keeps. Doing so to the status
  // descriptor would leave it open in the program, and the reader would not see end of file when
  // the exec succeeds. Checked after the loop because either option may come first.
  if (options.status_fd && std::find(options.kept_fds.begin(), options.kept_fds.end(), *options.status_fd) !=
                                options.kept_fds.end()) {
    return usage("--keep-fd cannot pass on the status descriptor");
  }
  if (options.origin_broker_group && !options.in_place) return usage("--origin-broker needs --in-place");
  // The profile's writable list must be exactly this one path: a second entry, a different path or
  // a writable file fails the comparison.
  if (options.nested_display_tmp &&
      (options.in_place || options.no_network ||
       options.rules.writable_subpaths != std::vector<std::string>{*options.nested_display_tmp} ||
       !options.rules.writable_files.empty())) {
    return usage("--nested-display needs its path as the profile's one writable path, without --in-place or --no-network");
  }
  if (options.in_place && options.limits_reading()) return usage("--read and --exec cannot be used with --in-place");
  // Tells a loop that met "--" from one that ran out of arguments. A "--" standing where an
  // option's value belongs does not get this far, since it is neither an absolute path nor a
  // number.
  if (i > args.size() || args[i - 1] != "--") return usage("the program must follow --");
  // The launcher starts the program with execve, which does no PATH search, so a bare name such as
  // "ls" is refused here.
  if (i >= args.size() || !is_absolute(args[i])) return usage("the program must be an absolute path");
  options.program = std::string(args[i]);
  // What follows the program is copied unread, so "--mask" here belongs to the program. The path
  // itself is not among the arguments; the launcher puts it in front as argv[0].
  for (++i; i < args.size(); ++i) options.arguments.emplace_back(args[i]);
  return options;
}

}  // namespace zarim
