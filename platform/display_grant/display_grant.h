#pragma once
// The browser runner's connection to the X display: untrusted, in the sense
// of the X SECURITY extension. An untrusted client sees no extension but
// BIG-REQUESTS and XC-MISC (so no XTEST), cannot read or capture the windows
// of trusted clients (the application's own, its dialogs among them), nor
// send them input events; its own windows work as usual.
//
// The authorization is made by this process over a connection of its own
// (trusted, with its own XAUTHORITY), written as the only entry of a new
// authority file that the runner is given as XAUTHORITY, and revoked when
// the runner ends. The server forgets an authorization once the connection
// that made it has closed and no client uses it (a minute later at most), so
// that connection stays open until the revocation, and a crash leaves
// nothing usable for long.
//
// A server without access control takes a connection whose cookie it does not
// know as a trusted one: the grant is therefore proved, by connecting with it
// and finding XTEST hidden, before it is handed out.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

struct DisplayGrant {
  std::string display;
  unsigned long id = 0;                 // the server's authorization id
  std::shared_ptr<void> connection;     // the trusted connection that made it
};

// Fails (code "display_untrusted_unavailable") when the display cannot be
// opened, has no SECURITY extension, refuses the authorization, does not
// make a connection with it untrusted, or the file cannot be written (an
// existing file is never replaced). Nothing is left
// behind on failure.
// The entry names `shown_number` as its display number when given (the
// number under which the runner reaches the display), else the display's own.
Result<DisplayGrant> grant_untrusted_display(const std::string& display, const std::string& authority_file,
                                             const std::optional<std::string>& shown_number = std::nullopt);

// Writes a new authority file (0600; an existing file is never replaced)
// whose one entry gives `cookie` (MIT-MAGIC-COOKIE-1) for display `number` at
// any address. False, and nothing left behind, on failure.
bool write_display_cookie(const std::string& authority_file, const std::string& number,
                          std::span<const unsigned char> cookie);

// Revokes the authorization (the server disconnects every client using it)
// and closes the connection that made it. Failures are ignored; a second
// call does nothing. Call it from the thread that made the grant.
void revoke_display_grant(DisplayGrant& grant);

}  // namespace zarim
