// The site address of the browser panel's form: which one belongs to the
// background run chosen beside it. A run's site says its address only in its
// output ("serving http://127.0.0.1:5173/", "Local: http://localhost:3000/"),
// and a session opens only on http://127.0.0.1:port of the run that listens
// there: an address kept from another run would be refused.

export const bareAddress = "http://127.0.0.1:";

// Colours and other terminal escapes split an address in two ("localhost:" in
// one colour, the port in another).
const escapes = /\x1b\[[0-9;?]*[A-Za-z]/g;
const loopbackAddress = /\bhttps?:\/\/(?:127\.0\.0\.1|localhost):(\d{1,5})(?![\d])/;

// The first loopback address the output names, as the session's origin; null
// when it names none (yet).
export function announcedAddress(output) {
  const found = loopbackAddress.exec(String(output ?? "").replace(escapes, ""));
  if (!found) return null;
  const port = Number(found[1]);
  return port >= 1 && port <= 65535 ? `${bareAddress}${port}` : null;
}

// The address the form shows once `chosen` is the run chosen, given what it
// showed (`shown`: { runId, address, typed }, typed meaning the user wrote
// it for that run) and what the chosen run's output announced. Returns the
// new { runId, address, typed }; the same object when nothing changes.
export function addressForRun(shown, chosen, announced) {
  // No run to choose: what is written stays for the next one to replace.
  if (chosen === null) return shown;
  // Written before any run could be chosen: it is for the first one.
  if (shown.runId === null && shown.typed) return { ...shown, runId: chosen };
  if (shown.runId !== chosen) return { runId: chosen, address: announced ?? bareAddress, typed: false };
  if (shown.typed || announced === null || shown.address === announced) return shown;
  return { ...shown, address: announced };
}
