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

// An ApiError object, or the shell's refusal text.
export function describeError(error) {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof error.code === "string") {
    return `${error.message} (${error.code})`;
  }
  return String(error?.message ?? error);
}
