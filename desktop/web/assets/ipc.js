// The page's only way to the native side: the bridge the shell injects into every
// page of the application. Without it (the page opened anywhere else) every call
// fails with a clear message instead of hanging.

const bridge = () => globalThis.__ZARIM_IPC__;

export function bridgeAvailable() {
  return typeof bridge()?.invoke === "function";
}

export async function invoke(command, args = {}) {
  if (!bridgeAvailable()) {
    throw new Error("Мост к приложению недоступен: страница открыта вне zarim Code.");
  }
  return bridge().invoke(command, args);
}
