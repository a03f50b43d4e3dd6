/*
 * Writes the two sandbox profiles and reads them back into rules. Writer and reader share the same
 * text constants, and only the quoted paths between them vary, so the reader needs no general
 * parser: it matches a constant, unquotes a path and goes on, carrying one position through the
 * text. Both sides apply the same check to the unescaped path.
 */
#include "platform/sandbox/sandbox_profile.h"

#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

// Ends just before the first quoted path. A change to any of these constants changes what is
// written and what is accepted together, so a writer and a reader built from different texts
// refuse each other's profiles.
constexpr std::string_view kCommandHead =
    "(version 1)\n(deny default)\n(allow file-read*)\n(allow process*)\n(allow network*)\n"
    "(allow sysctl-read)\n(allow mach-lookup)\n(allow file-write* (literal \"/dev/null\") (subpath ";
constexpr std::string_view kCommandMiddle = ") (subpath ";
constexpr std::string_view kCommandTail = "))";

constexpr std::string_view kRunnerHead =
    "(version 1)\n(deny default)\n(allow file-read*)\n(allow file-write* (subpath ";
constexpr std::string_view kRunnerTail =
    "))\n(allow process*)\n(allow network*)\n(allow sysctl-read)\n(allow mach-lookup)\n"
    "(allow ipc-posix-shm)\n(allow iokit-open)";

constexpr std::string_view kDevNull = "/dev/null";

std::optional<ApiError> profile_path_problem(std::string_view path) {
  // Comes first because the loop below decodes the path character by character.
  if (!is_valid_utf8(path)) {
    return new_api_error("macos_execution_workspace_invalid",
                         "The macOS execution workspace is not valid UTF-8.");
  }
  // An empty path is reported with the same message as one holding a control character.
  bool bad = path.empty();
  for (std::size_t pos = 0; !bad && pos < path.size();) bad = is_c0_or_c1_control(utf8_next(path, pos));
  if (bad) {
    return new_api_error("macos_execution_workspace_invalid",
                         "The macOS execution workspace contains an unsupported character.");
  }
  return std::nullopt;
}

// Reads one quoted path at `pos` (which must hold the opening quote), leaving
// `pos` after the closing quote. Only the two escapes the writer makes exist.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      // The path check refuses an empty path, so front() has a character to look at. Relative
      // paths are refused here, not by the writer.
      if (profile_path_problem(out) || out.front() != '/') return std::nullopt;
      return out;
    }
    if (c == '\\') {
      // A backslash must be followed by a backslash or a double quote; anything else, or the end
      // of the text, refuses the whole profile.
      if (++pos >= text.size() || (text[pos] != '\\' && text[pos] != '"')) return std::nullopt;
      c = text[pos];
    }
    out.push_back(c);
  }
  return std::nullopt;
}

// Moves the position only on a match, so a failed attempt leaves it where it was.
bool take(std::string_view text, std::size_t& pos, std::string_view expected) {
  if (text.substr(pos, expected.size()) != expected) return false;
  pos += expected.size();
  return true;
}

}  // namespace

Result<std::string> quote_profile_path(std::string_view path) {
  if (auto problem = profile_path_problem(path)) return *problem;
  std::string out = "\"";
  // Going byte by byte is enough, since no byte of a multi-byte UTF-8 character equals a backslash
  // or a quote. The path /a"b is written as "/a\"b".
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> command_sandbox_profile(std::string_view working_dir, std::string_view private_dir) {
  ZARIM_ASSIGN_OR_RETURN(std::string w, quote_profile_path(working_dir));
  ZARIM_ASSIGN_OR_RETURN(std::string d, quote_profile_path(private_dir));
  std::string out(kCommandHead);
  out += w;
  out += kCommandMiddle;
  out += d;
  out += kCommandTail;
  return out;
}

Result<std::string> runner_sandbox_profile(std::string_view sandbox_dir) {
  ZARIM_ASSIGN_OR_RETURN(std::string s, quote_profile_path(sandbox_dir));
  return std::string(kRunnerHead) + s + std::string(kRunnerTail);
}

std::optional<SandboxRules> parse_sandbox_profile(std::string_view profile) {
  std::size_t pos = 0;
  if (take(profile, pos, kCommandHead)) {
    auto w = read_quoted(profile, pos);
    if (!w || !take(profile, pos, kCommandMiddle)) return std::nullopt;
    auto d = read_quoted(profile, pos);
    // The position must end exactly at the end of the text, so even one extra line feed is
    // refused.
    if (!d || !take(profile, pos, kCommandTail) || pos != profile.size()) return std::nullopt;
    return SandboxRules{{*w, *d}, {std::string(kDevNull)}, false};
  }
  pos = 0;
  if (take(profile, pos, kRunnerHead)) {
    auto s = read_quoted(profile, pos);
    if (!s || !take(profile, pos, kRunnerTail) || pos != profile.size()) return std::nullopt;
    // Unlike the command profile, this one grants no single file, not even /dev/null, but does
    // grant shared memory.
    return SandboxRules{{*s}, {}, true};
  }
  return std::nullopt;
}

}  // namespace zarim
