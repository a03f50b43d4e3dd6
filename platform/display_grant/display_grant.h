#pragma once
// The browser runner's connection to the X display: untrusted, in the sense
// of the X SECURITY extension. An untrusted client sees no extension but
// BIG-REQUESTS and XC-MISC (so no XTEST), cannot read or capture the windows
// of trusted clients (the application's own, its dialogs among them), nor
// send them input events; its own windows work as usual.
//
// The authorization is made by this process over a connection of its own
// (trusted, with its own XAUTHORITY) and handed out as its cookie; it is
// revoked when the runner ends. It has no timeout: one that lapsed while no
// client used it (the nested server between connections) would leave its
// cookie unknown, and a server that admits the user's processes by host, or
// one without access control, takes a connection with an unknown cookie as
// a trusted one. The server forgets it once the connection that made it has
// closed, so that connection stays open until the revocation and a crash
// leaves nothing usable.
//
// A server without access control takes a connection whose cookie it does not
// know as a trusted one: the grant is therefore proved, by connecting with it
// and finding XTEST hidden, before it is handed out. That connection is kept
// open (`in_use`): the server keeps an authorization a client uses, and
// closes the connection once the authorization is gone (revoked, forgotten,
// or the display itself gone), which the display relay watches for.
//
// The connection is an xcb one: an X error on it (a revocation the server no
// longer knows, a window that has gone with its client) is a value returned
// to the caller, never a handler that ends the process.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/secret_buffer.h"

namespace zarim {

struct DisplayGrant {
  std::string display;
  std::uint32_t id = 0;                          // the server's authorization id
  SecretBytes cookie;                            // MIT-MAGIC-COOKIE-1 data of the untrusted authorization
  std::shared_ptr<xcb_connection_t> connection;  // the trusted connection that made it
  std::shared_ptr<xcb_connection_t> in_use;      // an untrusted one made with the cookie, kept open
};

// Fails (code "display_untrusted_unavailable") when the display cannot be
// opened, has no SECURITY extension, refuses the authorization, or does not
// make a connection with it untrusted. Nothing is left behind on failure.
Result<DisplayGrant> grant_untrusted_display(const std::string& display);

// Writes a new authority file (0600; an existing file is never replaced)
// whose one entry gives `cookie` (MIT-MAGIC-COOKIE-1) for display `number` at
// any address. False, and nothing left behind, on failure.
bool write_display_cookie(const std::string& authority_file, const std::string& number,
                          std::span<const unsigned char> cookie);

// Revokes the authorization (the server disconnects every client using it),
// cleanses the cookie and closes the connection that made it (and `in_use`). A refusal (an
// authorization the server has already forgotten) is logged on standard
// error. Whether the server revoked it; a second call does nothing (false).
bool revoke_display_grant(DisplayGrant& grant);

// "zarim: display grant: <what>" on standard error: what could not be undone
// on the user's display, which nobody else would hear of.
void log_display_grant(const std::string& what);

}  // namespace zarim
