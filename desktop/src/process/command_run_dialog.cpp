/*
 * Builds the text a user must approve before a preset run and turns the dialog's answer into a
 * status. The body is assembled from the prepared run itself, so program, arguments, limits and
 * digest shown are those of one PreparedRun. Arguments are quoted and escaped first, then the
 * joined text goes through render_dialog_field like the other outside values. confirm_command_run
 * passes that body to the platform's dialog provider, and success comes back only when the dialog
 * reports acceptance.
 */
#include "desktop/src/process/command_run_dialog.h"

#include <cstdio>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/process/command_run.h"
#include "desktop/src/security/dialog_field.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

namespace {

// A double-quoted argument with backslash, quote and control characters
// escaped.
std::string quoted_argument(std::string_view text) {
  // The quotes keep argument borders visible: one argument holding a space reads differently from
  // two, and an empty argument still shows as a pair of quotes.
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // utf8_next moves pos past the character, so begin must be saved first for the default case to
    // copy the character's original bytes.
    const std::size_t begin = pos;
    const char32_t cp = utf8_next(text, pos);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_c0_or_c1_control(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(begin, pos - begin));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The launch test comes first and so wins for a preset that met both tests. A preset of neither
// class falls through to the tests and build wording, so some warning is given for whatever id
// arrives.
std::string_view class_sentence(std::string_view preset_id) {
  if (is_launch_preset(preset_id)) {
    return "This is a launch preset. Project-controlled application code may keep running, listen on network "
           "ports, make outbound network requests, and access files using your current OS user authority. Stop "
           "and timeout terminate the contained platform process tree, but this is not an OS sandbox.";
  }
  if (is_dependency_bootstrap_preset(preset_id)) {
    return "This is a dependency bootstrap preset and may download packages from the network and modify the "
           "project dependency tree. npm lifecycle scripts are explicitly disabled for npm bootstrap presets; "
           "Cargo fetch downloads locked sources without compiling project build scripts. This still runs with "
           "your current OS user authority and is not an OS sandbox.";
  }
  return "Project-controlled tests/build scripts still run with your current OS user-level host filesystem and "
         "network privileges. This is not an OS sandbox.";
}

}  // namespace

std::string command_run_dialog_body(std::string_view workspace_name, const PreparedRun& run) {
  std::string argv;
  for (const auto& arg : run.argv) {
    if (!argv.empty()) argv.push_back(' ');
    argv += quoted_argument(arg);
  }
  // Unquoted, so it cannot be confused with an actual argument spelled (none), which would appear
  // in quotes.
  if (argv.empty()) argv = "(none)";
  const std::string lines[] = {
      "An allowlisted development command was requested.",
      "",
      "Mode: " + std::string(permission_mode_name(run.permission_mode)),
      "Workspace: " + render_dialog_field(workspace_name),
      "Preset: " + render_dialog_field(run.preset_id),
      "Working directory: " + render_dialog_field(run.plain_cwd()),
      "Program: " + render_dialog_field(path_text(run.executable)),
      "Argv: " + render_dialog_field(argv),
      "Timeout: " + std::to_string(run.timeout_ms) + " ms",
      "Output limit: " + std::to_string(run.max_output_bytes) + " bytes per stream",
      "Action SHA-256: " + run.action_sha256,
      "",
      "This does not use a shell command string. " + std::string(class_sentence(run.preset_id)),
      "",
      "Run this exact action?",
  };
  std::string body;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) body.push_back('\n');
    body += lines[i];
  }
  return body;
}

Status confirm_command_run(const AppHandle& app, std::string_view workspace_name, const PreparedRun& run) {
  // With no dialog provider nobody can be asked, so the run is refused with an error distinct from
  // a user's denial.
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kCommandRunDialogTitle);
  spec.body = command_run_dialog_body(workspace_name, run);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = "Run exact command";
  spec.cancel_label = "Cancel";
  // A failure to show the dialog returns here with its own error; native_approval_denied below is
  // left for a dialog that came back unaccepted.
  ZARIM_ASSIGN_OR_RETURN(bool accepted, app.platform->dialogs->show_message(spec));
  if (accepted) return ok_status();
  return api_error_with_details(
      "native_approval_denied", "The command was cancelled in the native approval dialog.",
      Json{{"presetId", run.preset_id},
           {"commandSha256", run.command_sha256},
           {"actionSha256", run.action_sha256},
           {"executionBoundary", std::string(execution_boundary_text(run.permission_mode))}});
}

}  // namespace zarim
