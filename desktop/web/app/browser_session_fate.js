// What a refused call on a browser session says of the session. The native
// side removes a session whose own answer to a call was a refusal, and
// refuses a session it no longer holds as gone (browser_binding_mismatch);
// the same codes also come from checks before the session is asked (a stale
// snapshot, an element no longer there), which leave it running. One status
// call after such a refusal tells which.

import { endsSession } from "./browser_words.js";

// Whether a refusal `error` calls for a status call to tell the session's fate.
export function needsStatusCheck(error) {
  return error?.code !== "browser_binding_mismatch" && endsSession(error);
}

// The session's fate after a call refused with `error`: "ended", "open" or
// "unknown". `check` is the status call's outcome when one was made
// ({ ok: true } or { ok: false, error }), else undefined. `confirmed`: the
// session is known to have been running before the call (a refusal that
// cannot have ended it leaves it "open"); without it (a session remembered
// from before a reload) such a refusal leaves it "unknown".
export function sessionFate(error, check, confirmed = true) {
  if (error?.code === "browser_binding_mismatch") return "ended";
  if (!endsSession(error)) return confirmed ? "open" : "unknown";
  if (check === undefined) return "unknown";
  if (check.ok) return "open";
  return check.error?.code === "browser_binding_mismatch" ? "ended" : "unknown";
}
