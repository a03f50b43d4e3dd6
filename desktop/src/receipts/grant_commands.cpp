/*
 * Carries out the create, recover and revoke commands on the table of mission grants, each ending
 * in an AuditedOutcome. A request is first decoded from JSON, then checked, and refusals by those
 * checks are not recorded. Creation goes on to a blocking worker, which shows the dialog, checks
 * again that the workspace is still the same opening, sweeps overdue grants and inserts the new
 * one. The table is shared, so work on it happens under its mutex, taken after the registry's
 * where both are needed. Waiting for a removed grant's operations comes after those locks are let
 * go.
 */
#include "desktop/src/receipts/grant_commands.h"

#include <set>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/dialog_field.h"
#include "desktop/src/state/workspace_registry.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

namespace {

// How long a revocation waits for an operation its grant authorises: the same
// bound a close gives a write of its folder.
std::chrono::steady_clock::duration stuck_operation_bound(const AppState& state) {
  // Read at each call rather than kept, so a bound changed on the state applies to the next
  // revocation; a state without root locks falls back to the constant.
  return state.root_locks ? state.root_locks->stuck_write_bound : kStuckWriteBound;
}

// For a request refused before it could have any effect: the error goes to the caller, and record
// = false keeps it out of the audit.
AuditedOutcome unaudited(ApiError error) {
  AuditedOutcome outcome{Result<Json>(std::move(error))};
  outcome.record = false;
  return outcome;
}

// The audit's workspace and resource for a grant command.
AuditedOutcome audited(Result<Json> result, const std::string& workspace_id, const std::string& mission_id) {
  // Leaves record at its default, so the outcome is audited whether the result is a value or an
  // error. A mission id of white space alone leaves the resource unset.
  AuditedOutcome outcome{std::move(result)};
  outcome.workspace_id = workspace_id;
  if (!trim_unicode_white_space(mission_id).empty()) outcome.resource = mission_id;
  return outcome;
}

// A text as a double-quoted literal: quotes, backslashes and control
// characters escaped.
std::string argv_literal(std::string_view text) {
  // Works byte by byte. Bytes from 0x80 up fall through to the plain copy, so UTF-8 text keeps its
  // sequences whole. The argument --all "x" becomes "--all \"x\"", which keeps an argument holding
  // spaces apart from two arguments.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Shared by the check before the dialog and the checks under the registry lock, so a closed
// workspace reads the same at whichever point it is noticed.
ApiError deactivated() {
  return new_api_error("workspace_not_open", "The workspace is no longer active in this application session.");
}

// Under the registry lock the caller holds: the id still names the opening
// the command started with, and it is active.
bool still_same_opening(const OpenWorkspaceRegistry& registry, const WorkspaceSession& session) {
  // Finding the id is not enough: the entry's active flag and root lock must be the very objects
  // the session was copied with, compared by pointer. An entry put back under the same id with new
  // objects is therefore another opening, and an approval given for the earlier one does not carry
  // over.
  auto it = registry.entries.find(session.info.id);
  if (it == registry.entries.end() || !it->second) return false;
  if (it->second->active != session.active || it->second->root_lock != session.root_lock) return false;
  return session.active && session.active->load(std::memory_order_acquire);
}

// Keeps the nanoseconds, so the upper limit for a deadline is exact and not rounded to a second.
UtcInstant plus_seconds(UtcInstant t, std::int64_t seconds) { return {t.seconds + seconds, t.nanosecond}; }

// Steps on the blocking worker: dialog, then the table update.
Result<MissionGrant> approve_and_create_grant(const AppHandle& app, const WorkspaceSession& session,
                                              const CreateMissionGrantRequest& request, UtcInstant deadline,
                                              const std::vector<MissionOperationClass>& classes,
                                              const std::vector<std::string>& presets,
                                              const std::vector<std::string>& preset_lines, const MissionClock& now) {
  // With no way to ask the user there is no approval, so this ends in an error and never in a
  // grant.
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kMissionGrantDialogTitle);
  spec.body = mission_grant_dialog_body(request.mission_id, session.info.name, session.info.id, deadline, classes,
                                        preset_lines);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(kMissionGrantAcceptLabel);
  spec.cancel_label = "Cancel";
  // A dialog that fails returns its error here, before the table is touched; it is not taken for a
  // yes or a no.
  ZARIM_ASSIGN_OR_RETURN(bool accepted, app.platform->dialogs->show_message(spec));
  if (!accepted) {
    // The details repeat the scope as it was shown, after repeats were dropped and presets
    // resolved, not as the request spelled it.
    return api_error_with_details("native_mission_grant_denied",
                                  "The bounded Dararoviz mission grant was cancelled in the native dialog.",
                                  Json{{"missionId", request.mission_id},
                                       {"workspaceId", request.workspace_id},
                                       {"deadlineAt", mission_deadline_display(deadline)},
                                       {"allowedOperationClasses", mission_operation_classes_json(classes)},
                                       {"allowedCommandPresetIds", mission_command_presets_json(presets)}});
  }
  // The clock is read anew because the dialog may have stood open for long. This time drives the
  // sweep only: the new grant's own deadline is not compared again, so one approved too late is
  // still created, but is already expired for whoever tries to use it.
  const UtcInstant current = now ? now() : utc_now();
  const AppState& state = app.state;
  // Declared outside the block so that the removed grants outlive both locks; finishing them may
  // wait for a running operation, which must not hold up other users of the registry or the table.
  std::vector<std::shared_ptr<MissionGrant>> swept;
  // Only a starting value for the Result; both branches below replace it.
  Result<MissionGrant> created = deactivated();
  {
    // Held until the grant is inserted, so the registry entry cannot be taken out between the
    // check and the insertion. The table's mutex comes second here and in recover_mission_grant;
    // taking them the other way round somewhere could deadlock.
    std::lock_guard registry_lock(state.open_workspaces->mutex);
    if (!still_same_opening(*state.open_workspaces, session)) return deactivated();
    std::lock_guard table_lock(state.mission_grants->mutex);
    auto& entries = state.mission_grants->entries;
    // Runs over the grants of all workspaces, and a deadline equal to the current time already
    // counts as overdue. It comes before the search below, so that a mission's own expired grant
    // does not block its new one.
    swept = remove_mission_grants_locked(entries, [&](const MissionGrant& g) { return g.deadline <= current; });
    bool exists = false;
    // One active grant for each pair of workspace and mission: another mission of the same
    // workspace does not collide, nor does an entry whose active flag is already off.
    for (const auto& [id, grant] : entries) {
      exists = exists || (grant && grant->workspace_id == request.workspace_id &&
                          grant->mission_id == request.mission_id && grant->active->load(std::memory_order_acquire));
    }
    if (exists) {
      created = new_api_error("mission_grant_already_exists",
                              "This mission already has an active native grant. Revoke it before requesting "
                              "another grant.");
    } else {
      MissionGrant grant = new_mission_grant(request.workspace_id, request.mission_id, deadline, classes, presets);
      // The table gets a copy of its own, while the local one becomes the answer. The active flag
      // is held by pointer, so ending the table's grant shows in the copies too.
      entries[grant.grant_id] = std::make_shared<MissionGrant>(grant);
      created = std::move(grant);
    }
  }
  // An overdue grant's operation stuck in the kernel (a write on a mount that
  // stopped answering) holds the new grant's answer only within the bound.
  finish_mission_grant_revocation(*state.processes, std::move(swept), stuck_operation_bound(state));
  // Reached for a refused duplicate as well, so the sweep's removals are finished in either case.
  return created;
}

}  // namespace

// Checks the shape only; the meaning of ids, deadline and scope is left to create_mission_grant.
// The field list given to the decoder is also its limit: a record with a further field is refused.
std::optional<CreateMissionGrantRequest> decode_create_mission_grant_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "CreateMissionGrantRequest",
                  {"workspaceId", "missionId", "deadlineAt", "allowedOperationClasses", "allowedCommandPresetIds"});
  CreateMissionGrantRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.mission_id = d.required_string("missionId");
  r.deadline_at = d.required_string("deadlineAt");
  const Json classes = d.required_value("allowedOperationClasses");
  // Skipped once a required field has failed, since the value in classes may then not be the
  // request's.
  if (!d.failed()) {
    if (!classes.is_array()) {
      d.fail("invalid type: " + describe_unexpected(classes) + ", expected a sequence");
    } else {
      for (const Json& element : classes) {
        std::string why;
        auto c = deserialize_mission_operation_class(element, why);
        if (!c) {
          d.fail(why);
          break;
        }
        // Repeats and order are kept as given; create_mission_grant sorts them and drops the
        // repeats.
        r.classes.push_back(*c);
      }
    }
  }
  if (!d.failed()) {
    // Absent means none; null is refused like any other non-sequence.
    if (const Json* presets = d.get("allowedCommandPresetIds")) {
      if (!presets->is_array()) {
        d.fail("invalid type: " + describe_unexpected(*presets) + ", expected a sequence");
      } else {
        for (const Json& element : *presets) {
          // One element of the wrong type refuses the whole request, rather than being left out of
          // the scope the user is asked about.
          if (!element.is_string()) {
            d.fail("invalid type: " + describe_unexpected(element) + ", expected a string");
            break;
          }
          r.preset_ids.push_back(element.get<std::string>());
        }
      }
    }
  }
  return finished(d, std::move(r), reason);
}

std::optional<RecoverMissionGrantRequest> decode_recover_mission_grant_request(const Json& value,
                                                                              std::string& reason) {
  RecordDecoder d(value, "RecoverMissionGrantRequest", {"workspaceId", "missionId"});
  RecoverMissionGrantRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.mission_id = d.required_string("missionId");
  return finished(d, std::move(r), reason);
}

// The grant id is required beside workspace and mission, so that a late request cannot end a newer
// grant of the same mission.
std::optional<RevokeMissionGrantRequest> decode_revoke_mission_grant_request(const Json& value,
                                                                            std::string& reason) {
  RecordDecoder d(value, "RevokeMissionGrantRequest", {"workspaceId", "missionId", "grantId"});
  RevokeMissionGrantRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.mission_id = d.required_string("missionId");
  r.grant_id = d.required_string("grantId");
  return finished(d, std::move(r), reason);
}

// With the arguments test and --all the line ends in argv: "test" "--all". A preset without
// arguments ends right after "argv: ".
std::string mission_preset_dialog_line(const MissionPresetStatus& preset) {
  std::string args;
  for (const auto& a : preset.argv) {
    if (!args.empty()) args.push_back(' ');
    args += argv_literal(a);
  }
  return preset.id + " => " + preset.display + " | argv: " + args;
}

// Relies on rfc3339_shortest ending in exactly one "Z", which is cut off and replaced. A deadline
// given as 2027-01-15T11:30:00.5+02:00 comes out as 2027-01-15T09:30:00.500+00:00.
std::string mission_deadline_display(const UtcInstant& deadline) {
  std::string text = rfc3339_shortest(deadline);
  text.pop_back();  // "Z"
  return text + "+00:00";
}

// Each line the user reads must come from this function. Names and ids pass through
// render_dialog_field, which shows a line break as \n, so a workspace name cannot add a line that
// looks like part of the question.
std::string mission_grant_dialog_body(std::string_view mission_id, std::string_view workspace_name,
                                      std::string_view workspace_id, const UtcInstant& deadline,
                                      const std::vector<MissionOperationClass>& classes,
                                      const std::vector<std::string>& preset_lines) {
  std::string class_text;
  for (auto c : classes) {
    if (!class_text.empty()) class_text += ", ";
    class_text += mission_operation_class_name(c);
  }
  std::string preset_text;
  for (const auto& line : preset_lines) {
    if (!preset_text.empty()) preset_text += "\n";
    // Rendered one at a time, before joining; rendering the joined text would escape the line
    // breaks between presets as well.
    preset_text += "- " + render_dialog_field(line);
  }
  if (preset_text.empty()) preset_text = "none";

  std::string body = "Grant one bounded Dararoviz mission native authority?\n\n";
  body += "Mission: " + render_dialog_field(mission_id) + "\n";
  body += "Workspace: " + render_dialog_field(workspace_name) + "\n";
  body += "Workspace generation: " + render_dialog_field(workspace_id) + "\n";
  body += "Deadline: " + mission_deadline_display(deadline) + "\n";
  body += "Operation classes: " + render_dialog_field(class_text) + "\n";
  body += "Exact command presets: " + preset_text + "\n\n";
  body +=
      "Until the deadline, Trusted-mode requests carrying this native-generated grant may perform only the listed "
      "operations without another dialog. Ask mode still asks for every exact action; Review remains read-only. "
      "File replacement/deletion keeps SHA-256 compare-and-swap, moves never overwrite, directory deletion is "
      "EMPTY-only, and recursive deletion is unavailable.\n\n";
  body +=
      "IMPORTANT: if shellCommand is listed, the agent may run arbitrary platform shell text without another "
      "prompt. Such commands can execute project-controlled code, modify files, install software, access "
      "credentials available to child processes, and use the network with your current OS user authority. This is "
      "not an OS sandbox. Every process remains inside the app process-tree boundary and exact workspace/deadline "
      "grant; closing this workspace, signing out, pausing/stopping the mission through grant revocation, app "
      "restart, or the deadline revokes this authority and terminates its process tree.\n\n";
  body += "Create this exact mission grant?";
  return body;
}

// Checks run from cheap to costly and all come before the dialog, so the user is never asked about
// a request that would be refused anyway. A refusal up to that point is unaudited; from the dialog
// on, outcomes are recorded, apart from a lost worker.
AuditedOutcome create_mission_grant(const AppHandle& app, const CreateMissionGrantRequest& request,
                                    const MissionPresetCatalog& catalog, const MissionClock& now) {
  const AppState& state = app.state;
  auto session = require_open_workspace(*state.open_workspaces, request.workspace_id);
  if (!session.ok()) return unaudited(session.error());
  if (!session->active || !session->active->load(std::memory_order_acquire)) return unaudited(deactivated());
  if (auto valid = validate_mission_id(request.mission_id); !valid.ok()) return unaudited(valid.error());

  const std::string& text = request.deadline_at;
  // The length is limited before parsing. A fraction of 45 digits makes 19 + 1 + 45 + 1 = 66
  // characters and is refused, although its form would be right. Surrounding white space is
  // refused, not trimmed.
  if (text.size() > 64 || trim_unicode_white_space(text) != text) {
    return unaudited(new_api_error("invalid_mission_deadline", "deadlineAt must be one canonical RFC 3339 timestamp."));
  }
  auto parsed = parse_rfc3339(text);
  if (!parsed) {
    return unaudited(new_api_error("invalid_mission_deadline", "deadlineAt must be one valid RFC 3339 timestamp."));
  }
  // The offset is resolved here, so the comparisons below and the stored deadline are in UTC.
  const UtcInstant deadline = utc_instant(*parsed);
  const UtcInstant current = now ? now() : utc_now();
  // Now itself is out, two hours exactly is in. At 08:00:00 a deadline of 10:00:00 passes, while
  // 10:00:00.000000001 does not.
  if (deadline <= current || deadline > plus_seconds(current, kMaxMissionGrantSeconds)) {
    return unaudited(new_api_error(
        "mission_deadline_out_of_range",
        "The native mission grant deadline must be in the future and no more than two hours away."));
  }

  // The set drops repeats and puts the classes in the enumeration's order: movePath, writeFile,
  // writeFile, runCommand becomes writeFile, movePath, runCommand, and dialog, grant and audit all
  // list them so.
  std::set<MissionOperationClass> class_set(request.classes.begin(), request.classes.end());
  if (class_set.empty()) {
    return unaudited(new_api_error("mission_grant_scope_empty",
                                   "At least one exact operation class is required for a native mission grant."));
  }
  const std::vector<MissionOperationClass> classes(class_set.begin(), class_set.end());

  std::set<std::string, std::less<>> preset_set;
  for (const auto& id : request.preset_ids) {
    // A catalog without an exists function refuses every id, so a missing table never widens a
    // grant.
    if (!catalog.exists || !catalog.exists(id)) {
      return unaudited(api_error_with_details("mission_command_preset_not_allowlisted",
                                              "A native mission grant only accepts exact native command preset "
                                              "identifiers.",
                                              Json{{"presetId", id}}));
    }
    // Unlike a repeated class, a repeated preset is an error.
    if (!preset_set.insert(id).second) {
      return unaudited(api_error_with_details("duplicate_mission_command_preset",
                                              "A command preset may appear only once in a native mission grant.",
                                              Json{{"presetId", id}}));
    }
  }
  // The runCommand class and presets go together: either without the other is refused, so no grant
  // allows commands without naming which.
  const bool run_command = class_set.contains(MissionOperationClass::kRunCommand);
  if (run_command && preset_set.empty()) {
    return unaudited(new_api_error("mission_command_scope_empty",
                                   "runCommand grants require at least one exact native command preset identifier."));
  }
  if (!run_command && !preset_set.empty()) {
    return unaudited(new_api_error("mission_command_scope_without_operation",
                                   "Command preset identifiers require the runCommand operation class."));
  }

  std::vector<std::string> presets;
  std::vector<std::string> preset_lines;
  // Lists the presets in the catalog's order, not the request's: cargoTest, npmTest may come out
  // as npmTest, cargoTest. The same loop fills ids and dialog lines, so what is shown is what is
  // granted.
  if (!preset_set.empty() && catalog.describe) {
    for (const auto& status : catalog.describe(*session)) {
      if (!status.available || !preset_set.contains(status.id)) continue;
      presets.push_back(status.id);
      preset_lines.push_back(mission_preset_dialog_line(status));
    }
  }
  // Ids that are unavailable or missing from describe were skipped above and show up as a
  // shortfall: two asked for and one resolved refuses the whole request. A catalog without
  // describe resolves none and ends here too.
  if (run_command && presets.size() < preset_set.size()) {
    return unaudited(new_api_error("mission_command_preset_unavailable",
                                   "Every command preset in a native mission grant must resolve to an available "
                                   "host executable at approval time."));
  }

  // Everything is captured by value, the session included, so the worker reads no local of this
  // function. The session copy shares its active flag and root lock with the registry entry, which
  // the check after the dialog needs.
  auto created = app.runtime->run_blocking(
      [app, session = *session, request, deadline, classes, presets, preset_lines, now]() {
        return approve_and_create_grant(app, session, request, deadline, classes, presets, preset_lines, now);
      });
  // The one failure after the checks that is not recorded; a cancelled dialog, a closed workspace
  // or an existing grant goes on to the audited return.
  if (!created.ok() && created.error().code == "worker_join_failed") return unaudited(created.error());

  if (!created.ok()) return audited(created.error(), request.workspace_id, request.mission_id);
  const MissionGrant& grant = *created;
  AuditedOutcome outcome = audited(write_mission_grant(grant), request.workspace_id, request.mission_id);
  // The workspace is left out of the details because the outcome already carries it as
  // workspace_id.
  outcome.details = Json{{"grantId", grant.grant_id},
                         {"missionId", grant.mission_id},
                         {"deadlineAt", grant.deadline_text},
                         {"allowedOperationClasses", mission_operation_classes_json(grant.classes)},
                         {"allowedCommandPresetIds", mission_command_presets_json(grant.presets)}};
  return outcome;
}

// Finding no live grant is a success with a null value, not an error. An overdue grant is passed
// over but stays in the table, since this command removes nothing.
AuditedOutcome recover_mission_grant(const AppState& state, const RecoverMissionGrantRequest& request,
                                     const MissionClock& now) {
  if (auto valid = validate_mission_id(request.mission_id); !valid.ok()) return unaudited(valid.error());
  auto session = require_open_workspace(*state.open_workspaces, request.workspace_id);
  if (!session.ok()) return unaudited(session.error());

  const UtcInstant current = now ? now() : utc_now();
  std::optional<MissionGrant> found;
  {
    std::lock_guard registry_lock(state.open_workspaces->mutex);
    // The lookup above ran before this lock was taken, so the workspace may have been closed in
    // between.
    if (!still_same_opening(*state.open_workspaces, *session)) {
      return audited(deactivated(), request.workspace_id, request.mission_id);
    }
    std::lock_guard table_lock(state.mission_grants->mutex);
    for (const auto& [id, grant] : state.mission_grants->entries) {
      // Strictly before the deadline, the exact complement of the test creation's sweep uses: no
      // instant finds a grant both live here and overdue there.
      if (grant && grant->workspace_id == request.workspace_id && grant->mission_id == request.mission_id &&
          grant->active->load(std::memory_order_acquire) && current < grant->deadline) {
        // Copied under the table's lock, so the answer can be built after it is let go.
        found = *grant;
        break;
      }
    }
  }
  AuditedOutcome outcome =
      audited(found ? write_mission_grant(*found) : Json(nullptr), request.workspace_id, request.mission_id);
  outcome.details = Json{{"recovered", found.has_value()}};
  return outcome;
}

// Does not ask for an open workspace, so a grant can still be ended after its workspace has gone
// from the registry. Repeating the call is harmless: the second time the grant is no longer found
// and the answer is revoked = false.
AuditedOutcome revoke_mission_grant(const AppState& state, const RevokeMissionGrantRequest& request) {
  if (auto valid = validate_mission_id(request.mission_id); !valid.ok()) return unaudited(valid.error());
  if (auto valid = validate_mission_grant_id(request.grant_id); !valid.ok()) return unaudited(valid.error());

  std::vector<std::shared_ptr<MissionGrant>> removed;
  {
    std::lock_guard lock(state.mission_grants->mutex);
    auto& entries = state.mission_grants->entries;
    auto it = entries.find(request.grant_id);
    if (it != entries.end() && it->second) {
      // Both owners are compared before anything is removed, so a request naming the wrong
      // workspace or mission gets an error and leaves the grant in force.
      if (it->second->workspace_id != request.workspace_id) {
        return audited(new_api_error("mission_grant_workspace_mismatch",
                                     "The native mission grant belongs to a different workspace generation."),
                       request.workspace_id, request.mission_id);
      }
      if (it->second->mission_id != request.mission_id) {
        return audited(new_api_error("mission_grant_mission_mismatch",
                                     "The native mission grant belongs to a different mission."),
                       request.workspace_id, request.mission_id);
      }
      // Goes through the same helper as the sweep, which hands the entry over to removed;
      // finishing it, with a possible wait, then happens after this lock.
      removed = remove_mission_grants_locked(
          entries, [&](const MissionGrant& g) { return g.grant_id == request.grant_id; });
    }
  }
  // Taken now because removed is moved from below.
  const bool revoked = !removed.empty();
  // Runs on the window's thread: an operation of the grant that waits in the
  // kernel past the bound is waited for no longer. The grant is already
  // inactive, so nothing else starts or registers under it.
  const std::uint64_t stopped =
      finish_mission_grant_revocation(*state.processes, std::move(removed), stuck_operation_bound(state));
  Json result = Json::object();
  result["grantId"] = request.grant_id;
  result["revoked"] = revoked;
  result["stoppedProcesses"] = stopped;
  AuditedOutcome outcome = audited(result, request.workspace_id, request.mission_id);
  outcome.details = result;
  return outcome;
}

}  // namespace zarim
