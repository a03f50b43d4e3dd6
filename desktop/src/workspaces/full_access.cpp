/*
 * Builds the warning dialog for full access, shows it through the platform's dialog provider and
 * takes ids out of the grant set. The confirmation returns only a yes or no and never touches the
 * set, so a caller has to record the grant itself. The removal needs no dialog, just the set's own
 * mutex.
 */
#include "desktop/src/workspaces/full_access.h"

#include "desktop/src/security/dialog_field.h"

namespace zarim {

MessageDialogSpec full_access_dialog(std::string_view workspace_name) {
  MessageDialogSpec spec;
  spec.title = "zarim Code — полный доступ";
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = "Включить полный доступ";
  spec.cancel_label = "Отмена";
  // The name comes from the folder: rendered, so that a crafted name cannot
  // add lines to the text the user decides on.
  spec.body = "Включить полный доступ для «" + render_dialog_field(workspace_name) +
              "»?\n\n"
              "zarim Code сможет без дополнительных вопросов изменять файлы подключённых папок и "
              "запускать произвольные команды через системную оболочку. Такие команды выполняются "
              "с правами вашей текущей учётной записи: они технически могут обращаться к другим "
              "локальным файлам, программам и интернету. Это не изолированная OS-песочница.\n\n"
              "Журнал действий, ограничение и скрытие вывода, таймауты, аварийная остановка и "
              "завершение всего дерева процессов останутся активны. Структурированные файловые "
              "инструменты по-прежнему ограничены подключёнными папками.\n\n"
              "Полномочие действует только до закрытия этой рабочей области, выхода из аккаунта или "
              "приложения.";
  return spec;
}

bool confirm_full_access_blocking(const AppHandle& app, std::string_view workspace_name) {
  if (!app.platform || !app.platform->dialogs) return false;
  // Blocks until the provider returns. An error result is turned into a refusal, and ok() is
  // tested first because the answer may be read only when there is one.
  auto answer = app.platform->dialogs->show_message(full_access_dialog(workspace_name));
  return answer.ok() && *answer;
}

void remove_full_access_grant(FullAccessGrants& grants, std::string_view workspace_id) {
  // Held until return, so the erase cannot interleave with other holders of this mutex.
  std::lock_guard lock(grants.mutex);
  grants.workspace_ids.erase(std::string(workspace_id));
}

}  // namespace zarim
