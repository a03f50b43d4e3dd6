// The Russian sentence the page shows for a failure of the native side; its
// code stays beside it so that a report can name the exact failure.

const keyringFix =
  "Системное хранилище ключей (Secret Service) недоступно или заблокировано. " +
  "Запустите приложение командой scripts/run: без дисплея она сама запускает сеанс D-Bus и хранилище ключей.";

const sentences = {
  operation_receipt_anchor_store_failed: keyringFix,
  operation_receipt_anchor_read_failed: keyringFix,
  operation_receipt_anchor_missing:
    "Ключ квитанций пропал из системного хранилища ключей; подписанные квитанции недоступны. " +
    "Если приложение запущено без scripts/run, его хранилище ключей не то, в котором ключ был сохранён: запустите приложение командой scripts/run.",
  operation_receipt_initializing:
    "Подписанные квитанции ещё не готовы: приложение ждёт системное хранилище ключей (Secret Service). " +
    "Если это не проходит, хранилище заблокировано или не запущено: запустите приложение командой scripts/run.",
  operation_receipts_unavailable: "Хранилище подписанных квитанций ещё не открыто или не открылось. " + keyringFix,
  workspace_not_open: "Папка уже закрыта. Откройте её снова.",
  workspace_root_changed: "Папка проекта изменилась на диске после открытия. Откройте её снова.",
  local_authority_revoked: "Разрешения отозваны. Откройте папку снова.",
  authority_revoked: "Разрешения отозваны. Откройте папку снова.",
  native_approval_denied: "Действие отклонено в окне подтверждения.",
  command_cancelled_before_start: "Команда отменена до запуска.",
  pre_execution_failed: "Операция уже завершилась ошибкой до выполнения и не повторялась. Начните её заново.",
  operation_previously_failed: "Операция уже завершилась ошибкой и не повторялась. Начните её заново.",
  native_shell_approval_denied: "Команда отклонена в окне подтверждения.",
  native_workspace_consent_denied: "Доступ к папке не подтверждён.",
  native_mission_grant_denied: "Разрешение не подтверждено.",
  full_access_denied: "Полный доступ не подтверждён.",
  full_access_not_granted: "Для этого режима нужен полный доступ к папке.",
  permission_mode_blocked: "Выбранный режим разрешений не позволяет это действие.",
  selection_cancelled: "Выбор отменён.",
  operation_receipt_reconciliation_cancelled: "Квитанция оставлена неясной: операция по-прежнему не будет повторена.",
  operation_receipt_not_ambiguous: "Квитанция уже не ждёт решения.",
  operation_receipt_state_conflict: "Квитанция изменилась, пока окно подтверждения было открыто. Обновите список.",
  operation_receipt_not_found: "Квитанции больше нет. Обновите список.",
  skill_confirmation_cancelled: "Действие отменено.",
  file_not_found: "Файл не найден.",
  directory_not_found: "Папка не найдена.",
  parent_directory_missing: "Родительской папки нет.",
  destination_exists: "По этому пути уже есть файл или папка.",
  directory_not_empty: "Папка не пуста.",
  file_changed: "Файл изменился после того, как был прочитан. Откройте его снова.",
  source_identity_changed: "Файл изменился или был заменён после проверки. Проверьте действие снова.",
  parent_directory_changed: "Папка изменилась после проверки. Проверьте действие снова.",
  destination_parent_changed: "Папка назначения изменилась после проверки. Проверьте действие снова.",
  expected_hash_required: "Нужна проверенная версия файла: откройте его снова.",
  unexpected_expected_hash: "Файла по этому пути нет: для нового файла версия не указывается.",
  invalid_workspace_path: "Недопустимый путь внутри папки проекта.",
  invalid_relative_path: "Недопустимый относительный путь.",
  reparse_point_or_file_rejected: "Путь ведёт через ссылку: такие пути не открываются.",
  file_too_large: "Файл слишком большой.",
  existing_file_too_large: "Существующий файл слишком большой для замены.",
  write_too_large: "Текст слишком большой для записи.",
  secret_content_rejected: "Текст похож на секрет (ключ или пароль) и не записан.",
  invalid_regex_pattern: "Недопустимое регулярное выражение.",
  git_unavailable: "Git недоступен: он запускается только в песочнице приложения.",
  git_revision_rejected: "Недопустимая ревизия git.",
  git_failed: "Git завершился с ошибкой.",
  command_program_unavailable: "Программа этой команды не найдена.",
  system_shell_unavailable: "Оболочка не найдена.",
  managed_command_not_found: "Фоновый запуск не найден.",
  managed_run_id_in_use: "Запуск с таким идентификатором уже есть.",
  shell_command_not_found: "Команда оболочки не найдена.",
  shell_command_too_large: "Команда слишком длинная.",
  terminal_session_not_found: "Терминал уже закрыт.",
  terminal_session_exists: "Такой терминал уже открыт.",
  project_index_unavailable: "Индекс проекта недоступен.",
  project_index_too_large: "Проект слишком велик для индекса.",
  browser_runtime_unavailable: "Изолированный браузер недоступен на этом компьютере.",
  browser_operation_failed: "Браузер не выполнил действие.",
  skill_store_unavailable: "Хранилище инструкций недоступно.",
  skill_revision_changed: "Пакет изменился. Обновите список и повторите.",
  skill_package_not_found: "Пакет не найден.",
  computer_task_not_open: "Задача на компьютере уже закрыта.",
  computer_location_read_only: "Эта папка открыта только для чтения.",
  io_error: "Ошибка ввода-вывода.",
};

// A rename that could not be made without the risk of replacing another
// name: its native message (the system's reason) follows these words.
const exclusiveRenameRefused =
  "Не удалось переименовать без риска заменить другой файл. Если папка лежит на NFS, 9p или FUSE, " +
  "её файловая система может не уметь так переименовывать: тогда папки там не перемещаются и не удаляются, " +
  "а без жёстких ссылок не сохраняются, не удаляются и не перемещаются и файлы (причина — в журнале приложения).";

// Families of codes the table does not name one by one.
const families = [
  [/^(atomic_commit_failed|move_failed)$/, exclusiveRenameRefused],
  [/^operation_receipt/, "Не удалось записать подписанную квитанцию операции."],
  [/^native_.*_denied$/, "Действие отклонено в окне подтверждения."],
  [/_cancelled$/, "Действие отменено."],
  [/_not_found$/, "Не найдено."],
  [/_too_large$/, "Слишком большой объём."],
  [/_changed$/, "Данные изменились после проверки. Повторите действие."],
  [/_unavailable$/, "Недоступно на этом компьютере."],
  [/^invalid_/, "Недопустимый запрос."],
  [/^update_/, "Обновление не выполнено."],
  [/^browser_/, "Браузер не выполнил действие."],
  [/^git_/, "Git не выполнил действие."],
];

export function errorSentence(code) {
  return ownSentence(code) ?? "Действие не выполнено.";
}

// The page's own words for a code: its table, then the families.
function ownSentence(code) {
  if (Object.hasOwn(sentences, code)) return sentences[code];
  for (const [pattern, sentence] of families) if (pattern.test(code)) return sentence;
  return null;
}

// A request sent again with its operation id (a page loaded again while the
// approval dialog was open) is answered from the operation's receipt: a
// refusal comes back as the receipt's reason with this message. It is the same
// refusal, so it is worded and coded as it was when first given.
const durableFailure = "The exact native operation previously reached a durable failed state and was not repeated.";
const refusalOfReason = {
  user_rejected: "native_approval_denied",
  cancelled_before_execution: "command_cancelled_before_start",
  run_id_in_use: "managed_run_id_in_use",
};

// The error as first given, for a receipt's replay of it; any other as it is.
export function originalFailure(error) {
  if (!error || typeof error !== "object" || error.message !== durableFailure) return error;
  if (!Object.hasOwn(refusalOfReason, error.code)) return error;
  return { code: refusalOfReason[error.code], message: "" };
}

// An ApiError object, or the shell's refusal text (which has no code).
export function describeError(reported) {
  if (typeof reported === "string") return reported;
  const error = originalFailure(reported);
  if (error && typeof error === "object" && typeof error.code === "string") {
    const message = typeof error.message === "string" ? error.message.trim() : "";
    // A code this page words one by one keeps the page's sentence; otherwise
    // the native side's own message is the most exact text there is, and a
    // family sentence only introduces it.
    if (Object.hasOwn(sentences, error.code)) return `${sentences[error.code]} (${error.code})`;
    if (message === "") return `${errorSentence(error.code)} (${error.code})`;
    const family = /[А-Яа-яЁё]/.test(message) ? null : ownSentence(error.code);
    return `${family ? `${family} ` : ""}${message} (${error.code})`;
  }
  return String(error?.message ?? error);
}

// A user's own "no" (a cancelled dialog or picker) is no failure.
export function isCancellation(error) {
  const code = originalFailure(error)?.code;
  return typeof code === "string" && (code.endsWith("_cancelled") || code.endsWith("_denied") || code === "selection_cancelled");
}
