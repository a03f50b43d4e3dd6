// Calls to the native side and the wording of their failures.

import { invoke } from "../assets/ipc.js";

// Commands take at most one argument, "request".
export function call(command, request) {
  return request === undefined ? invoke(command, {}) : invoke(command, { request });
}

// Audited commands answer {"data", "audit"}; the others answer bare.
export function dataOf(reply) {
  return reply !== null && typeof reply === "object" && "data" in reply ? reply.data : reply;
}

export { describeError, isCancellation } from "./error_text.js";
