// A change refused in the approval dialog while the page was loaded again is
// answered from the operation's receipt (its reason as the code, a fixed
// English message): the page says the same words, with the same code, as for
// the refusal it saw itself.

import assert from "node:assert/strict";
import { test } from "node:test";

import { pageModule } from "./page_modules.mjs";

const { describeError, isCancellation } = await pageModule("error_text.js");

const replayed = (code) => ({
  code,
  message: "The exact native operation previously reached a durable failed state and was not repeated.",
});

test("a refusal replayed from the receipt reads as the refusal itself", () => {
  const cases = [
    // [the receipt's reason, the refusal as first given]
    ["user_rejected", { code: "native_approval_denied", message: "The operation was cancelled in the native approval dialog." }],
    ["cancelled_before_execution", { code: "command_cancelled_before_start", message: "The command was cancelled before it started." }],
    ["run_id_in_use", { code: "managed_run_id_in_use", message: "The managed run id is already in use." }],
    ["workspace_not_open", { code: "workspace_not_open", message: "The workspace is not open in this application session." }],
    ["permission_mode_blocked", { code: "permission_mode_blocked", message: "The permission mode blocks this action." }],
  ];
  for (const [reason, first] of cases) {
    assert.equal(describeError(replayed(reason)), describeError(first), reason);
    assert.match(describeError(first), /[А-Яа-яЁё]/, reason);
  }
  assert.equal(describeError(replayed("user_rejected")), "Действие отклонено в окне подтверждения. (native_approval_denied)");
  assert.equal(isCancellation(replayed("user_rejected")), true);
});

test("a replayed failure of no named refusal is said in Russian, with its reason", () => {
  for (const reason of ["pre_execution_failed", "operation_previously_failed"]) {
    const text = describeError(replayed(reason));
    assert.match(text, /^[^A-Za-z]*не повторялась[^A-Za-z]*\(/, text);
    assert.ok(text.endsWith(`(${reason})`), text);
  }
});

test("a code is translated only in a receipt's replay", () => {
  assert.equal(
    describeError({ code: "user_rejected", message: "Something else." }),
    "Something else. (user_rejected)",
  );
});

test("a rename refused without the risk of replacing says what such file systems cannot do", () => {
  const refused = {
    code: "atomic_commit_failed",
    message: "Unable to atomically rename the workspace object: Invalid argument (os error 22)",
    details: { kind: "InvalidInput" },
  };
  const text = describeError(refused);
  assert.match(text, /^Не удалось переименовать без риска/, text);
  assert.match(text, /NFS, 9p или FUSE/, text);
  assert.ok(text.endsWith(`${refused.message} (atomic_commit_failed)`), text);
  const move = describeError({ code: "move_failed", message: "The handle-rooted workspace move could not be committed." });
  assert.match(move, /жёстких ссылок/, move);
  assert.ok(move.endsWith("(move_failed)"), move);
});
