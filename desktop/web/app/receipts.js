// Signed receipts that need the user, and the support audit. A receipt whose
// operation may or may not have run (the program ended during it) blocks that
// operation for good until the user, having checked outside the application,
// reconciles it in the native dialog; the page only lists it and asks. The
// support audit goes, redacted, into a folder the native picker chooses.

import { h, formatTime } from "./dom.js";
import { call, dataOf, describeError, isCancellation } from "./native.js";

const operationNames = {
  write_file: "запись файла",
  import_artifact: "импорт файла",
  apply_full_file_change: "изменение файла",
  delete_file: "удаление файла",
  move_path: "перемещение",
  create_directory: "создание папки",
  delete_empty_directory: "удаление пустой папки",
  run_command: "запуск команды",
  start_managed_command: "фоновый запуск",
  start_shell_command: "команда оболочки",
  stop_command: "остановка запуска",
};

const reasonNames = {
  restart_dispatch_ambiguity: "приложение закрылось, пока операция ждала или шла",
  execution_outcome_unknown: "исход выполнения неизвестен",
  result_commit_failed: "результат не удалось записать в квитанцию",
};

function definition(term, value) {
  return [h("dt", { text: term }), h("dd", { text: value })];
}

// What a file operation left in its folder (its temporary files, whether the
// file itself is there) is in the program's output, not in the list.
const checkFirst =
  "Проверьте, выполнена ли операция, прежде чем отвечать: что изменение файла оставило в своей папке, " +
  "записано в выводе программы в терминале (строка «zarim: operation <номер> is in doubt …»).";

export function createReceipts() {
  const list = h("ul", { className: "receipts-list" });
  const note = h("p", { className: "note receipts-note" });
  const auditNote = h("p", { className: "note audit-note" });
  const refresh = h("button", { className: "button receipts-refresh", text: "Проверить квитанции" });
  const exportAudit = h("button", { className: "button audit-export", text: "Сохранить журнал поддержки…" });

  function say(node, text, error = false) {
    node.textContent = text;
    node.classList.toggle("note-error", error);
  }

  function entryItem(entry) {
    const status = h("p", { className: "note receipt-status" });
    const reconcile = h("button", {
      className: "button receipt-reconcile",
      text: "Операция не выполнялась…",
      title: "Подтвердите в системном окне, что вы проверили: операция не выполнена. Она больше не будет повторена.",
    });
    reconcile.addEventListener("click", async () => {
      reconcile.disabled = true;
      say(status, "Ответьте в системном окне…");
      try {
        await call("reconcile_operation_receipt", {
          operationId: entry.operationId,
          requestDigest: entry.requestDigest,
          resolution: "verifiedNotExecuted",
        });
        await load(`Квитанция ${entry.operationId} закрыта: операция отмечена как не выполненная.`);
      } catch (error) {
        say(status, describeError(error), !isCancellation(error));
        reconcile.disabled = false;
      }
    });
    return h(
      "li",
      { className: "receipt" },
      h(
        "dl",
        { className: "plan receipt-facts" },
        ...definition("Операция", entry.operationId),
        ...definition("Вид", operationNames[entry.operationClass] ?? entry.operationClass),
        ...definition("Папка (сеанс)", entry.workspaceId),
        ...(entry.runId ? definition("Запуск", entry.runId) : []),
        ...definition("Начата", formatTime(entry.preparedAt)),
        ...definition("Обновлена", formatTime(entry.updatedAt)),
        ...definition(
          "Причина",
          entry.reasonCode ? `${reasonNames[entry.reasonCode] ?? entry.reasonCode} (${entry.reasonCode})` : "исход неизвестен",
        ),
        ...definition("Запрос (SHA-256)", entry.requestDigest),
      ),
      h("div", { className: "receipt-actions" }, reconcile),
      status,
    );
  }

  async function load(told = "", tries = 30) {
    refresh.disabled = true;
    try {
      const entries = await call("list_operation_receipt_recovery", {});
      list.replaceChildren(...entries.map(entryItem));
      say(
        note,
        [told, entries.length === 0 ? "Неясных квитанций нет." : `Неясных квитанций: ${entries.length}. ${checkFirst}`]
          .filter(Boolean)
          .join(" "),
      );
    } catch (error) {
      // The store opens in the background after start-up: asked again shortly.
      if (error?.code === "operation_receipt_initializing" && tries > 0) {
        say(note, "Хранилище квитанций открывается…");
        setTimeout(() => load(told, tries - 1), 1000);
        return;
      }
      say(note, `Квитанции недоступны: ${describeError(error)}`, true);
    } finally {
      refresh.disabled = false;
    }
  }

  refresh.addEventListener("click", () => load());
  exportAudit.addEventListener("click", async () => {
    exportAudit.disabled = true;
    say(auditNote, "Выберите папку в системном окне…");
    try {
      const data = dataOf(await call("export_support_audit", {}));
      if (data.exported) say(auditNote, `Журнал сохранён: ${data.fileName} (событий: ${data.eventCount}).`);
      else say(auditNote, "Журнал не сохранён: папка не выбрана.");
    } catch (error) {
      say(auditNote, `Журнал не сохранён: ${describeError(error)}`, true);
    } finally {
      exportAudit.disabled = false;
    }
  });

  const node = h(
    "section",
    { className: "receipts" },
    h("header", { className: "packages-bar" }, h("h2", { text: "Квитанции" }), refresh),
    note,
    list,
    h("header", { className: "packages-bar" }, h("h2", { text: "Журнал поддержки" }), exportAudit),
    h("p", { className: "note", text: "Без путей и содержимого файлов: только действия, их исход и время." }),
    auditNote,
  );
  return { node, load };
}
