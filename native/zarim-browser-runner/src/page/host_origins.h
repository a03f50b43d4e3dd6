#pragma once
// The one origin a browser session may reach, in the forms the runner needs:
// the start command's canonical text, the port, and the HTTP and websocket
// origins on 127.0.0.1 built from the port.

#include <cstdint>
#include <string>

namespace zarim::runner {

struct HostOrigins {
  std::string canonical_origin;
  std::uint16_t origin_port = 0;
  std::string http_origin;       // "http://127.0.0.1:<port>"
  std::string websocket_origin;  // "ws://127.0.0.1:<port>"
};

inline HostOrigins make_host_origins(std::string canonical_origin, std::uint16_t origin_port) {
  const std::string port = std::to_string(origin_port);
  return {std::move(canonical_origin), origin_port, "http://127.0.0.1:" + port, "ws://127.0.0.1:" + port};
}

}  // namespace zarim::runner
