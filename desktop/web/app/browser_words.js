// The page's words for the isolated browser: what its foundation status says
// and what to do about it, and why a browser call was refused. The native side
// answers with codes only (its replies have no room for more); the exact cause
// of a refusal (the runner file's owner, mode and digest, the obstacle that
// stopped a start) is in the program's log, its output in the terminal.

import { describeError } from "./error_text.js";

const logHint = "Точная причина — в выводе программы в терминале (строка «zarim: …»).";
const rebuild = "Соберите программу заново командой scripts/run.";

// Every status code of the foundation status.
export const statusWords = {
  ready: "готов",
  browser_runtime_unavailable:
    "нет WebKitGTK. Установите пакет WebKitGTK (scripts/install-deps) и перезапустите программу.",
  packaged_runner_unbound: "сборка без отпечатка исполнителя, сессии не открываются. Соберите программу командой scripts/run.",
  packaged_runner_missing: `исполнитель (zarim-browser-runner) не найден рядом с программой. ${rebuild}`,
  packaged_runner_mismatch:
    "исполнитель (zarim-browser-runner рядом с программой) не прошёл проверку: его содержимое изменилось после сборки, " +
    "он принадлежит другому пользователю, или в него могут писать группа или другие пользователи. " +
    "Соберите программу под своим пользователем (scripts/run в своей копии исходников) или заберите файл себе: " +
    "sudo chown $USER build/release/desktop/app/zarim-browser-runner, затем chmod go-w на нём " +
    "(путь — для сборки scripts/run; иначе файл рядом с программой). " +
    logHint,
  packaged_runner_signature_invalid: `подпись исполнителя (zarim-browser-runner.sig) не подтверждена. ${rebuild}`,
  release_gate_closed:
    "песочница недоступна: zarim-sandbox-exec рядом с программой должен принадлежать root и быть недоступен для записи группе и остальным (см. README).",
};

export function foundationStatusText(statusCode) {
  return Object.hasOwn(statusWords, statusCode) ? statusWords[statusCode] : `неизвестное состояние (${statusCode})`;
}

// Every refusal of the browser tools, by its code.
export const refusalWords = {
  browser_operation_failed:
    "Браузер не выполнил действие. Сессия не открывается, если уже открыты четыре (остановите одну), " +
    "если выбранный фоновый запуск не работает или не слушает этот адрес, или если исполнитель или песочница не готовы " +
    `(см. строку состояния выше). ${logHint}`,
  browser_release_gate_closed:
    "Изолированный браузер на этом компьютере не готов: причина и что делать — в строке состояния выше.",
  browser_binding_mismatch:
    "Сессия больше не относится к открытой папке (папку закрыли, сессию остановили или фоновый запуск перезапустили). Откройте сессию заново.",
  browser_deadline_expired: "Исполнитель не ответил вовремя. Повторите.",
  browser_origin_process_unavailable:
    "Выбранный фоновый запуск уже не работает. Запустите его снова на вкладке «Команды».",
  browser_approval_unavailable:
    "Действие нельзя проверить: адрес должен быть вида http://127.0.0.1:порт, размеры окна — в допустимых пределах, фоновый запуск — работающим.",
  browser_arguments_invalid: "Параметры действия неверны. Проверьте адрес и размеры окна.",
  browser_approval_changed: "Действие изменилось после показа. Покажите его снова.",
  browser_decline_invalid: "Отклонить можно только действие, которое что-то меняет.",
  browser_tool_invalid: "Такого действия браузера нет. Обновите страницу.",
  browser_result_serialization_failed: `Ответ браузера не удалось записать. Повторите. ${logHint}`,
  browser_screenshot_binding_invalid: "Снимок экрана не совпал с тем, что сообщил исполнитель, и не показан. Повторите.",
  remote_browser_tool_invalid: "Такого действия браузера нет. Обновите страницу.",
  remote_browser_screenshot_shape_invalid: "Снимок экрана вне допустимых размеров и не показан.",
  receipt_request_invalid: "Запрос к браузеру сформирован неверно. Обновите страницу.",
};

// The codes with which a call on a session can say that the session is over:
// the native side removes a session whose answer to a call was a refusal, and
// a session that ended between calls is refused as gone. The same codes also
// come from refusals before the session is asked, which leave it running.
const sessionEndCodes = new Set(["browser_operation_failed", "browser_deadline_expired", "browser_binding_mismatch"]);

export function endsSession(error) {
  return sessionEndCodes.has(error?.code);
}

const runPhaseWords = {
  completed: "завершился",
  failed: "завершился с ошибкой",
  timed_out: "достиг своего предела времени (у «npm run dev» и других запусков сайта — 30 минут) и был остановлен",
  stopped: "был остановлен",
};

// Why a session is over, in the page's words. `run`, when the page knows
// that the session's background run is no longer running: { display, phase }.
// The native side logs the exact cause in a line that begins with
// "zarim: browser session <id> ended".
export function sessionEndedText(sessionId, error, run = null) {
  const code = error?.code;
  const logLine = `Точная причина — в выводе программы в терминале (строка «zarim: browser session ${sessionId} ended …»).`;
  const reopen = "Откройте новую сессию.";
  let text;
  if (run) {
    const how = runPhaseWords[run.phase] ?? "больше не работает";
    text =
      `Сессия браузера закончилась: фоновый запуск «${run.display}», который обслуживал её сайт, ${how}. ` +
      `Запустите его снова на вкладке «Команды» и откройте новую сессию.`;
  } else if (code === "browser_deadline_expired") {
    text = `Сессия браузера закончилась: исполнитель не ответил вовремя. ${logLine} ${reopen}`;
  } else if (code === "browser_binding_mismatch") {
    text =
      "Сессии больше нет: её остановили, папку закрыли, или она закончилась раньше " +
      `(тогда причина — в строке «zarim: browser session ${sessionId} ended …» вывода программы в терминале). ${reopen}`;
  } else {
    text =
      "Сессия браузера закончилась: закрылся исполнитель или его окно, фоновый запуск сайта перестал его обслуживать, " +
      `или действие не удалось. ${logLine} ${reopen}`;
  }
  return code ? `${text} (${code})` : text;
}

// A refused browser call: the words for its code, else the usual ones.
export function browserErrorText(error) {
  const code = error?.code;
  if (typeof code === "string" && Object.hasOwn(refusalWords, code)) return `${refusalWords[code]} (${code})`;
  return describeError(error);
}

// A session's tool that the runner could not carry out, with the code of its
// result. The session goes on, and the snapshot shown is no longer the one the
// runner holds: it acts only on an element of its latest snapshot, still where
// that snapshot saw it, so a scroll, a followed link or the page's own change
// in between leaves the snapshot stale.
const interactions = new Set(["browser_click", "browser_fill"]);
const goesOn = "Сессия продолжается.";

export function operationFailedText(toolName, code) {
  let text;
  if (code === "BROWSER_INVALID_TRANSITION" && interactions.has(toolName)) {
    text =
      "Страница изменилась после снимка (её прокрутили, перешли по ссылке в её окне или она обновилась сама): " +
      `элемента нет там, где его видел снимок, и действие не выполнено. Сделайте новый снимок страницы и выберите элемент в нём. ${goesOn}`;
  } else if (code === "BROWSER_INVALID_TRANSITION") {
    text = `Страница ещё загружается или переходит на другую: действие не выполнено. Повторите через мгновение. ${goesOn}`;
  } else if (code === "BROWSER_REQUEST_INVALID") {
    text = `Браузер не смог разобрать страницу (она слишком велика или менялась во время действия). Сделайте новый снимок страницы и повторите. ${goesOn}`;
  } else {
    text = `Браузер не выполнил действие. Сделайте новый снимок страницы и повторите. ${goesOn}`;
  }
  return `${text} (${code})`;
}

// A refused call on a session that is still running: the native side checked
// the snapshot, the element or the session's page before asking the runner.
export function sessionRefusalText(toolName, error) {
  const code = error?.code;
  const interaction = interactions.has(toolName);
  let text = null;
  if (code === "browser_operation_failed" && interaction) {
    text =
      "Этот снимок страницы устарел (после действия, перехода или неудачной попытки нужен новый) " +
      `или элемента в нём уже нет. Сделайте новый снимок страницы и выберите элемент в нём. ${goesOn}`;
  } else if (code === "browser_approval_changed" && interaction) {
    text = `Страница изменилась, пока действие ждало подтверждения. Сделайте новый снимок страницы и повторите. ${goesOn}`;
  } else if (code === "browser_operation_failed" && toolName === "browser_stop") {
    text = `Сессия не остановлена. Повторите или закройте папку: её сессии останавливаются вместе с ней. ${logHint} ${goesOn}`;
  } else if (code === "browser_operation_failed") {
    text = `Браузер не выполнил действие. Повторите; если не выйдет, остановите сессию и откройте новую. ${logHint} ${goesOn}`;
  } else if (code === "browser_deadline_expired") {
    text = `Исполнитель не ответил вовремя. Повторите. ${goesOn}`;
  }
  return text === null ? browserErrorText(error) : `${text} (${code})`;
}

// Whether a refusal of `toolName` says that the snapshot shown can no longer
// be acted on.
export function refusalStalesSnapshot(toolName, error) {
  return interactions.has(toolName) && (error?.code === "browser_operation_failed" || error?.code === "browser_approval_changed");
}
