#pragma once
// Test support: an X client that holds an authority file connecting as its
// owner does (the runner to its nested display, say), for a test that plays
// that client from outside.

#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace zarim::testing {

using XcbConnection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// To the server listening at `socket`, reached through its folder's
// descriptor (the path may be longer than a socket address), with the first
// cookie of `authority`. Null when the file has no cookie or the socket
// refuses; a refused setup is the connection's error.
XcbConnection connect_with_cookie(const std::string& socket, const std::string& authority);

}  // namespace zarim::testing
