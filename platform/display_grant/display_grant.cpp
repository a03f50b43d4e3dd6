#include "platform/display_grant/display_grant.h"

#include <X11/Xauth.h>
#include <X11/extensions/secur.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarim {

namespace {

// The SECURITY extension's requests, which no xcb library of this system
// binds. Sent on the extension's major opcode in the connection's byte order;
// lengths count 4-byte units of the whole request:
//   GenerateAuthorization (minor 1), 12 bytes then the lists:
//     CARD8 major, CARD8 1, CARD16 length,
//     CARD16 n = protocol name length, CARD16 d = protocol data length,
//     CARD32 value-mask,
//     the name padded to 4, the data padded to 4 (empty: the server makes it),
//     one CARD32 per bit of the mask, lowest bit first:
//       Timeout (1<<0, seconds unused before the server forgets it; 0 never,
//       and the server's default when left out is 60), TrustLevel (1<<1,
//       1 = untrusted), Group, EventMask.
//   its reply, 32 bytes then the data:
//     CARD8 1, pad, CARD16 sequence, CARD32 length (4-byte units after the
//     32 bytes), CARD32 authorization id, CARD16 data length, pad to 32.
//   RevokeAuthorization (minor 2), 8 bytes: CARD8 major, CARD8 2, CARD16 2,
//     CARD32 authorization id; no reply.
//   errors: the extension's first error + 0 BadAuthorization (an id the server
//     does not know), + 1 BadAuthorizationProtocol.
constexpr std::uint8_t kGenerateAuthorization = 1;
constexpr std::uint8_t kRevokeAuthorization = 2;
constexpr std::size_t kGenerateReplyHeader = 32;
constexpr std::size_t kGenerateRequestHeader = 12;
constexpr std::uint32_t kNoTimeout = 0;

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

ApiError unavailable(std::string reason) {
  return api_error_from_message("display_untrusted_unavailable", std::move(reason));
}

struct Security {
  std::uint8_t major_opcode = 0;
  std::uint8_t first_error = 0;
};

using Connection = std::shared_ptr<xcb_connection_t>;

Connection connect(const std::string& display, const xcb_auth_info_t* auth) {
  xcb_connection_t* connection = auth != nullptr
                                     ? xcb_connect_to_display_with_auth_info(display.c_str(),
                                                                             const_cast<xcb_auth_info_t*>(auth), nullptr)
                                     : xcb_connect(display.c_str(), nullptr);
  return Connection(connection, xcb_disconnect);
}

std::optional<Security> query_security(xcb_connection_t* connection) {
  constexpr std::string_view kName = SECURITY_EXTENSION_NAME;
  std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
      xcb_query_extension_reply(connection, xcb_query_extension(connection, kName.size(), kName.data()), nullptr),
      &std::free);
  if (!reply || reply->present == 0) return std::nullopt;
  return Security{reply->major_opcode, reply->first_error};
}

template <typename T>
void put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Sends a SECURITY request whose bytes are `request` (its first two bytes and
// length are filled here); its sequence number, 0 when it could not be sent.
unsigned int send_security_request(xcb_connection_t* connection, const Security& security,
                                   std::span<std::uint8_t> request, bool has_reply) {
  request[0] = security.major_opcode;
  put<std::uint16_t>(request.data() + 2, static_cast<std::uint16_t>(request.size() / 4));
  // xcb needs two iovecs of its own before the request's.
  std::array<iovec, 3> parts{};
  parts[2].iov_base = request.data();
  parts[2].iov_len = request.size();
  // No extension record: the major opcode is already in place and the minor
  // opcode is the second byte, as written by the caller.
  xcb_protocol_request_t description{};
  description.count = 1;
  description.ext = nullptr;
  description.opcode = security.major_opcode;
  description.isvoid = has_reply ? 0 : 1;
  return xcb_send_request(connection, XCB_REQUEST_CHECKED, parts.data() + 2, &description);
}

// Whether the server accepted the revocation; a refusal is logged.
bool revoke(xcb_connection_t* connection, std::uint32_t id) {
  const auto security = query_security(connection);
  if (!security) {
    log_display_grant("the authorization " + std::to_string(id) + " could not be revoked: the display is gone");
    return false;
  }
  std::array<std::uint8_t, 8> request{};
  request[1] = kRevokeAuthorization;
  put<std::uint32_t>(&request[4], id);
  const unsigned int sequence = send_security_request(connection, *security, request, false);
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
      sequence == 0 ? nullptr : xcb_request_check(connection, xcb_void_cookie_t{sequence}), &std::free);
  if (sequence != 0 && !error && xcb_connection_has_error(connection) == 0) return true;
  std::string why = "the display is gone";
  if (error && error->error_code == security->first_error + XSecurityBadAuthorization) {
    why = "the server no longer knows it";
  } else if (error) {
    why = "X error " + std::to_string(error->error_code);
  }
  log_display_grant("the authorization " + std::to_string(id) + " could not be revoked: " + why);
  return false;
}

struct GeneratedAuthorization {
  std::uint32_t id = 0;
  SecretBytes cookie;
};

std::optional<GeneratedAuthorization> generate_untrusted(xcb_connection_t* connection, const Security& security) {
  const std::size_t name_padded = (kCookieName.size() + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> request(kGenerateRequestHeader + name_padded + 2 * 4, 0);
  request[1] = kGenerateAuthorization;
  put<std::uint16_t>(&request[4], static_cast<std::uint16_t>(kCookieName.size()));
  put<std::uint16_t>(&request[6], 0);
  put<std::uint32_t>(&request[8], XSecurityTimeout | XSecurityTrustLevel);
  std::memcpy(&request[kGenerateRequestHeader], kCookieName.data(), kCookieName.size());
  put<std::uint32_t>(&request[kGenerateRequestHeader + name_padded], kNoTimeout);
  put<std::uint32_t>(&request[kGenerateRequestHeader + name_padded + 4], XSecurityClientUntrusted);
  const unsigned int sequence = send_security_request(connection, security, request, true);
  if (sequence == 0) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<std::uint8_t*>(xcb_wait_for_reply(connection, sequence, &error));
  std::free(error);
  if (reply == nullptr) return std::nullopt;
  std::uint32_t words = 0;
  std::memcpy(&words, reply + 4, sizeof words);
  const std::size_t total = kGenerateReplyHeader + std::size_t{words} * 4;
  GeneratedAuthorization out;
  std::memcpy(&out.id, reply + 8, sizeof out.id);
  std::uint16_t data_length = 0;
  std::memcpy(&data_length, reply + 12, sizeof data_length);
  if (data_length > 0 && kGenerateReplyHeader + data_length <= total) {
    out.cookie.append(reply + kGenerateReplyHeader, data_length);
  }
  explicit_bzero(reply, total);
  std::free(reply);
  if (out.cookie.size() == 0) {
    revoke(connection, out.id);  // an authorization without its cookie is of no use
    return std::nullopt;
  }
  return out;
}

// A connection made with this cookie alone when it is untrusted (XTEST,
// which every server here has, is hidden from untrusted clients); null
// otherwise.
Connection untrusted_connection(const std::string& display, const SecretBytes& cookie) {
  xcb_auth_info_t auth{};
  auth.namelen = static_cast<int>(kCookieName.size());
  auth.name = const_cast<char*>(kCookieName.data());
  auth.datalen = static_cast<int>(cookie.size());
  auth.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(cookie.data()));
  Connection connection = connect(display, &auth);
  if (xcb_connection_has_error(connection.get()) != 0) return nullptr;
  constexpr std::string_view kTest = "XTEST";
  std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
      xcb_query_extension_reply(connection.get(), xcb_query_extension(connection.get(), kTest.size(), kTest.data()),
                                nullptr),
      &std::free);
  return reply && reply->present == 0 ? connection : nullptr;
}

}  // namespace

void log_display_grant(const std::string& what) { std::fprintf(stderr, "zarim: display grant: %s\n", what.c_str()); }

bool write_display_cookie(const std::string& authority_file, const std::string& number,
                          std::span<const unsigned char> cookie) {
  // Any address: a client reaches the display by this number, by socket.
  std::string name(kCookieName);
  Xauth entry{};
  entry.family = FamilyWild;
  entry.address = const_cast<char*>("");
  std::string number_text = number;
  entry.number = number_text.data();
  entry.number_length = static_cast<unsigned short>(number_text.size());
  entry.name = name.data();
  entry.name_length = static_cast<unsigned short>(name.size());
  entry.data = reinterpret_cast<char*>(const_cast<unsigned char*>(cookie.data()));
  entry.data_length = static_cast<unsigned short>(cookie.size());
  const int fd = ::open(authority_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (file == nullptr && fd >= 0) ::close(fd);
  bool written = file != nullptr && XauWriteAuth(file, &entry) == 1;
  if (file != nullptr) written = (::fflush(file) == 0) & (::fclose(file) == 0) && written;
  if (!written && fd >= 0) ::unlink(authority_file.c_str());
  return written;
}

Result<DisplayGrant> grant_untrusted_display(const std::string& display) {
  Connection connection = connect(display, nullptr);
  if (xcb_connection_has_error(connection.get()) != 0) return unavailable("the display cannot be opened");
  const auto security = query_security(connection.get());
  if (!security) return unavailable("the display has no SECURITY extension");
  auto generated = generate_untrusted(connection.get(), *security);
  if (!generated) return unavailable("the display refused an untrusted authorization");
  Connection in_use = untrusted_connection(display, generated->cookie);
  if (!in_use) {
    revoke(connection.get(), generated->id);
    return unavailable("a connection with the authorization is not untrusted");
  }
  return DisplayGrant{display, generated->id, std::move(generated->cookie), std::move(connection), std::move(in_use)};
}

bool revoke_display_grant(DisplayGrant& grant) {
  grant.cookie = SecretBytes();
  if (!grant.connection) return false;
  const bool revoked = revoke(grant.connection.get(), grant.id);
  grant.connection.reset();
  grant.in_use.reset();
  return revoked;
}

}  // namespace zarim
