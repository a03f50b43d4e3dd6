// The page's words for the isolated browser: what its foundation status says
// and what to do about it, and why a browser call was refused. The native side
// answers with codes only (its replies have no room for more); the exact cause
// of a refusal (the runner file's owner, mode and digest, the obstacle that
// stopped a start) is in the program's log, its output in the terminal.

import { describeError } from "./error_text.js";

const logHint = "Точная причина — в выводе программы в терминале (строка «zarim: …»).";
const rebuild = "Соберите программу заново командой scripts/run.";

// What only the program's start knows, handed to the page by the shell as a
// frozen object (see the shell's start facts): this build's runner path, and
// what stands at the private place when it was refused. Absent elsewhere.
export function startFacts() {
  return globalThis.__ZARIM_START_FACTS__ ?? null;
}

// A path as a shell takes it: quoted when it holds anything but plain
// characters.
function shellWord(path) {
  return /^[A-Za-z0-9_\/.+:=@%-]+$/.test(path) ? path : `'${path.replaceAll("'", "'\\''")}'`;
}

// This build's runner, as a command names it; without the facts, where it is.
function runnerFile(facts) {
  return typeof facts?.runnerPath === "string" ? shellWord(facts.runnerPath) : "<zarim-browser-runner рядом с программой>";
}

function runnerMismatchText(facts) {
  const file = runnerFile(facts);
  return (
    "исполнитель (zarim-browser-runner рядом с программой) не прошёл проверку: его содержимое изменилось после сборки, " +
    "он принадлежит другому пользователю, или в него могут писать группа или другие пользователи. " +
    "Соберите программу под своим пользователем (scripts/run в своей копии исходников) или заберите файл себе: " +
    `sudo chown $USER ${file}, затем chmod go-w ${file}. ` +
    logHint
  );
}

// Every status code of the foundation status.
export const statusWords = {
  ready: "готов",
  browser_runtime_unavailable:
    "нет WebKitGTK. Установите пакет WebKitGTK (scripts/install-deps) и перезапустите программу.",
  packaged_runner_unbound: "сборка без отпечатка исполнителя, сессии не открываются. Соберите программу командой scripts/run.",
  packaged_runner_missing: `исполнитель (zarim-browser-runner) не найден рядом с программой. ${rebuild}`,
  packaged_runner_mismatch: runnerMismatchText(null),
  packaged_runner_signature_invalid: `подпись исполнителя (zarim-browser-runner.sig) не подтверждена. ${rebuild}`,
  release_gate_closed:
    "песочница недоступна: zarim-sandbox-exec рядом с программой должен принадлежать root и быть недоступен для записи группе и остальным (см. README).",
};

// `facts` (startFacts()) put this build's runner in the fix, and a refused
// private place before any status: no session starts then, whatever else
// is ready.
export function foundationStatusText(statusCode, facts = null) {
  if (facts?.privatePlace) return `не может открыть сессию: ${privatePlaceText(facts.privatePlace)}`;
  if (statusCode === "packaged_runner_mismatch") return runnerMismatchText(facts);
  return Object.hasOwn(statusWords, statusCode) ? statusWords[statusCode] : `неизвестное состояние (${statusCode})`;
}

const placeKinds = {
  link: "символическая ссылка",
  file: "файл",
  fifo: "именованный канал (FIFO)",
  socket: "сокет",
  device: "файл устройства",
  folder: "папка",
};

function placeErrorText(error) {
  return error === "ENOSPC" ? "во /tmp нет свободного места" : `ошибка ${error}`;
}

// What start-up found at the private place, and what to do: who may remove
// what stands there (in /tmp only its owner and root may).
export function privatePlaceText(place) {
  const path = place.path;
  const restart = "затем перезапустите программу";
  switch (place.problem) {
    case "not_made":
    case "unopenable":
    case "folder_not_made": {
      const what =
        place.problem === "not_made" ? `папку ${path} не удалось создать` :
        place.problem === "unopenable" ? `папку ${path} не удалось открыть` :
        `в папке ${path} не удалось создать папку этого запуска`;
      const fix = place.error === "ENOSPC" ? `Освободите место во /tmp, ${restart}.` : `Устраните причину, ${restart}.`;
      return `${what} (${placeErrorText(place.error)}). В ней сессия браузера держит свои сокеты и ключ своего дисплея. ${fix}`;
    }
    default: {
      const kind = placeKinds[place.kind] ?? "не папка";
      let what;
      if (place.problem === "link") {
        what = `${path} — символическая ссылка на ${place.linkTarget} (владелец ссылки — ${place.owner}), а не папка`;
      } else if (place.problem === "not_folder") {
        what = `${path} — ${kind} (владелец — ${place.owner}, права ${place.mode}), а не папка`;
      } else if (place.problem === "other_owner") {
        what = `${path} — папка другого пользователя: ${place.owner} (права ${place.mode})`;
      } else {
        what = `${path} — ваша папка, но с правами ${place.mode} вместо 0700: другие могли читать её или что-то в неё положить`;
      }
      const remove = `${place.kind === "folder" ? "rm -r" : "rm"} ${shellWord(path)}`;
      // In /tmp only the owner of a name and root may remove it: root removes
      // what another user planted there itself.
      let fix;
      if (place.ownedByUser && place.problem === "wrong_mode" && !place.userIsRoot) {
        // What another user put in a folder others could write stays theirs:
        // a plain rm -r stops at it.
        fix =
          `Удалите её (${remove}; если rm ответит «Permission denied», в ней есть чужое, что удалить может только ` +
          `его владелец или администратор: sudo ${remove}), ${restart}: программа создаст папку заново.`;
      } else if (place.ownedByUser) {
        fix = `Удалите её (${remove}), ${restart}: программа создаст папку заново.`;
      } else if (place.userIsRoot) {
        fix =
          "Её мог создать другой пользователь, чтобы перехватить файлы программы. Посмотрите, что там " +
          `(ls -la ${shellWord(path)}), и удалите её (${remove}), ${restart}: программа создаст папку заново.`;
      } else {
        fix =
          "Её мог создать другой пользователь, чтобы перехватить файлы программы. Попросите его или администратора " +
          `удалить её (во /tmp удалить чужое может только владелец и root), например: sudo ${remove}; ${restart}.`;
      }
      return `личная папка программы не годится: ${what}. ${fix}`;
    }
  }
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

const startLogHint = "Точная причина — в строке «zarim: a browser session did not start …» вывода программы в терминале.";

// A refused start (browser_start), with the cause where the page can tell
// it; the reply names none. `context`: `facts` (startFacts()), `sessionsOpen`
// (the sessions this page has open), `run` (the chosen background run as the
// runs list shows it: { display, phase }, or null when it is not listed),
// `foundation` (the foundation status, asked again after the refusal),
// `origin`, `width` and `height` (as asked). A refusal whose cause the page
// cannot tell keeps the usual words.
export function startRefusalText(error, context = {}) {
  const code = error?.code;
  const { facts = null, sessionsOpen = 0, run, foundation = null, origin = "" } = context;
  const said = (text) => `Сессия не открылась: ${text} (${code})`;
  // Checked again once the native dialog was answered: the same words as
  // before it (`context` then carries `width` and `height` too).
  if (code === "browser_approval_unavailable" || code === "browser_arguments_invalid") {
    return startPreviewRefusalText(error, context);
  }
  if (code === "browser_origin_process_unavailable" && run) {
    const how = run.phase === "running" ? "больше не работает" : (runPhaseWords[run.phase] ?? "не работает");
    return said(`фоновый запуск «${run.display}» ${how}. Запустите его снова на вкладке «Команды» и откройте сессию.`);
  }
  if (code !== "browser_operation_failed" && code !== "browser_release_gate_closed") return browserErrorText(error);
  if (facts?.privatePlace) return said(privatePlaceText(facts.privatePlace));
  if (sessionsOpen >= 4) {
    return said(
      "уже открыты четыре сессии браузера, больше не бывает. Остановите одну из них («Остановить…» в её разделе ниже) и откройте снова.",
    );
  }
  if (run === null) return said("выбранного фонового запуска больше нет. Запустите его снова на вкладке «Команды».");
  if (run && run.phase !== "running") {
    const how = runPhaseWords[run.phase] ?? "не работает";
    return said(`фоновый запуск «${run.display}» ${how}. Запустите его снова на вкладке «Команды» и откройте сессию.`);
  }
  if (foundation) {
    const file = runnerFile(facts);
    if (!foundation.packagedRunnerPresent) {
      return said(`исполнителя ${file} нет. ${rebuild}`);
    }
    if (!foundation.packagedRunnerHashVerified) return said(runnerMismatchText(facts));
    if (!foundation.signedPublisherVerified) {
      return said(`подпись исполнителя ${file} (файл .sig рядом с ним) не подтверждена. ${rebuild}`);
    }
    if (!foundation.sandboxCapabilityReady) return said(statusWords.release_gate_closed);
  }
  // What is left the page cannot tell apart: the log line names it, by the
  // reason in its parentheses, and says the runner's and its display's last
  // words under it.
  const where = origin ? `адрес ${origin}` : "этот адрес";
  return said(
    "выбранный фоновый запуск работает, исполнитель и песочница готовы. Причину называет строка " +
      "«zarim: a browser session did not start (…, причина): …» вывода программы в терминале: " +
      `origin_not_served — запуск не слушает ${where} (проверьте порт в его выводе); ` +
      "runner_launch_failed, display_start_failed, runner_handshake_failed, runner_start_failed — исполнитель " +
      "или его дисплей не запустились или не показали страницу (как они завершились и что сказали — в строках " +
      "под ней); start_timed_out — исполнитель не успел; session_limit — сессий уже столько, сколько можно: " +
      "остановите одну. Повторите, когда причина устранена.",
  );
}

// Whether `text` is an address a session can be opened on, as the native side
// reads it: http://127.0.0.1:port and nothing after the port.
export function isSessionAddress(text) {
  const found = /^http:\/\/127\.0\.0\.1:([1-9][0-9]{0,4})$/.exec(String(text ?? ""));
  return found !== null && Number(found[1]) <= 65535;
}

const viewportLimits = { width: [640, 1600], height: [480, 1200] };

function inLimits(value, [low, high]) {
  return Number.isInteger(value) && value >= low && value <= high;
}

// A start whose preview was refused, with the cause the page can tell: the
// native side says only that the start cannot be checked. `context`:
// `origin`, `width` and `height` as asked, and `run`, the chosen background
// run as the runs list shows it ({ display, phase }, or null when it is no
// longer listed).
export function startPreviewRefusalText(error, context = {}) {
  const code = error?.code;
  const checked = new Set(["browser_approval_unavailable", "browser_arguments_invalid", "browser_operation_failed"]);
  if (!checked.has(code)) return browserErrorText(error);
  const { origin = "", width, height, run } = context;
  const said = (text) => `Сессию нельзя открыть: ${text} (${code})`;
  if (!isSessionAddress(origin)) {
    const shown = origin === "" ? "пуст" : `«${origin}» не годится`;
    return said(`адрес ${shown}: нужен адрес вида http://127.0.0.1:порт без пути, например http://127.0.0.1:5173 (порт — в выводе фонового запуска).`);
  }
  if (!inLimits(width, viewportLimits.width) || !inLimits(height, viewportLimits.height)) {
    return said(`размер окна ${width} × ${height} вне пределов: ширина от 640 до 1600, высота от 480 до 1200.`);
  }
  if (code === "browser_approval_unavailable") {
    if (run === null) return said("выбранного фонового запуска больше нет. Запустите его снова на вкладке «Команды».");
    if (run && run.phase !== "running") {
      const how = runPhaseWords[run.phase] ?? "не работает";
      return said(`фоновый запуск «${run.display}» ${how}. Запустите его снова на вкладке «Команды» и откройте сессию.`);
    }
    const which = run ? `фоновый запуск «${run.display}»` : "выбранный фоновый запуск";
    return said(
      `${which} больше не работает в этой папке или ещё не запустил свою программу. ` +
        "Подождите секунду и повторите; если он остановился, запустите его снова на вкладке «Команды».",
    );
  }
  return browserErrorText(error);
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

// How long a page may stay not ready before the panel stops asking to try
// again in a moment: as long as the runner waits for a session's first page,
// after which its log says what holds the page.
export const pageLoadPatienceMs = 15000;

// `notReady`, for a snapshot or screenshot refused while the page is not
// ready: { sessionId, ms } — how long this page has seen it refused so.
export function operationFailedText(toolName, code, notReady = null) {
  let text;
  if (code === "BROWSER_INVALID_TRANSITION" && !interactions.has(toolName) && notReady?.ms >= pageLoadPatienceMs) {
    text =
      `Страница так и не загрузилась: она не готова уже ${Math.floor(notReady.ms / 1000)} с. ` +
      "Сайт не ответил на её запрос, оборвал соединение или ответил так, что страница не загрузилась. " +
      `Причина — в выводе программы в терминале (строка «zarim: browser session ${notReady.sessionId}: the page …»); ` +
      "загляните и в вывод фонового запуска на вкладке «Команды». Если сайт ответит или обновит страницу сам, она загрузится; " +
      `иначе остановите сессию («Остановить…») и откройте новую. ${goesOn}`;
  } else if (code === "BROWSER_INVALID_TRANSITION" && interactions.has(toolName)) {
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
