#pragma once
// Row providers of the command table, one per subsystem.

#include <vector>

#include "desktop/src/api/dispatcher.h"

namespace zarim {

// get_client_platform.
void append_core_commands(std::vector<CommandRow>& rows);
// list_workspace_files, scan_workspace, search_workspace, regex_search_workspace.
void append_search_commands(std::vector<CommandRow>& rows);
// open_external_link, open_gitlab_oauth_authorization.
void append_external_link_commands(std::vector<CommandRow>& rows);
// check_app_update, install_app_update, restart_after_app_update.
void append_update_commands(std::vector<CommandRow>& rows);
// get_zarim_bearer, store_zarim_bearer, delete_zarim_bearer.
void append_vault_commands(std::vector<CommandRow>& rows);
// pick_and_open_workspace, reopen_workspace, inspect_workspace,
// enable/disable_workspace_full_access, close_workspace, describe_workspace_path,
// revoke_local_authorities.
void append_workspace_commands(std::vector<CommandRow>& rows);
// get_command_execution_capability, get_windows_sandbox_foundation_status,
// get_windows_execution_authority_challenge/_status, clear_windows_execution_authority.
void append_process_commands(std::vector<CommandRow>& rows);
// list_command_presets, inspect_workspace_runtimes, inspect_command, run_command.
void append_command_preset_commands(std::vector<CommandRow>& rows);
// start_managed_command, managed_command_status.
void append_managed_command_commands(std::vector<CommandRow>& rows);
// stop_command.
void append_stop_command(std::vector<CommandRow>& rows);
// open_computer_task, pick_computer_location, list_computer_locations,
// close_computer_task, revoke_computer_location.
void append_computer_task_commands(std::vector<CommandRow>& rows);
// read_computer_path.
void append_computer_read_commands(std::vector<CommandRow>& rows);
// refresh_project_index, project_index_status, search_project_index.
void append_project_index_commands(std::vector<CommandRow>& rows);
// list_skill_packages, read_skill_resource, set_skill_package_enabled,
// remove_skill_package, pick_and_install_skill_package.
void append_skill_package_commands(std::vector<CommandRow>& rows);
// git_status, git_diff, git_log.
void append_git_commands(std::vector<CommandRow>& rows);
// list_operation_receipt_recovery, receipt_device_capability,
// reconcile_operation_receipt, sign_remote_operation_attestation,
// confirm_and_sign_remote_mcp_approval, create/recover/revoke_mission_grant.
void append_receipt_commands(std::vector<CommandRow>& rows);
// list_audit_events, export_support_audit.
void append_support_audit_commands(std::vector<CommandRow>& rows);
// open_terminal_session, write_terminal_session, resize_terminal_session,
// terminal_session_status, close_terminal_session.
void append_terminal_commands(std::vector<CommandRow>& rows);
// The file mutations with their inspect commands, and read_workspace_file,
// read_workspace_artifact, read_workspace_image.
void append_file_mutation_commands(std::vector<CommandRow>& rows);
// get_browser_runner_foundation_status, inspect_browser_tool, execute_browser_tool.
void append_browser_tool_commands(std::vector<CommandRow>& rows);

}  // namespace zarim
