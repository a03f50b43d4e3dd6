#include "platform/display_grant/display_grant.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/security.h>
#include <fcntl.h>
#include <xcb/xcb.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace zarim {

namespace {

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";
// Seconds the server keeps an authorization once no client uses it.
constexpr unsigned int kUnusedTimeout = 60;

ApiError unavailable(std::string reason) {
  return api_error_from_message("display_untrusted_unavailable", std::move(reason));
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The display number of "[host]:N[.S]", which the authority entry names.
std::string display_number(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return std::string(number);
}

// Whether a connection made with this cookie alone is untrusted: XTEST,
// which every server here has, is hidden from untrusted clients.
bool connects_untrusted(const std::string& display, const Xauth& cookie) {
  xcb_auth_info_t auth{};
  auth.namelen = cookie.name_length;
  auth.name = cookie.name;
  auth.datalen = cookie.data_length;
  auth.data = cookie.data;
  xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  bool untrusted = false;
  if (xcb_connection_has_error(connection) == 0) {
    constexpr std::string_view kTest = "XTEST";
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, kTest.size(), kTest.data()), nullptr);
    untrusted = reply != nullptr && reply->present == 0;
    std::free(reply);
  }
  xcb_disconnect(connection);
  return untrusted;
}

}  // namespace

bool write_display_cookie(const std::string& authority_file, const std::string& number,
                          std::span<const unsigned char> cookie) {
  // Any address: a client reaches the display by this number, by socket.
  Xauth entry{};
  entry.family = FamilyWild;
  entry.address = const_cast<char*>("");
  std::string number_text = number;
  entry.number = number_text.data();
  entry.number_length = static_cast<unsigned short>(number_text.size());
  entry.name = const_cast<char*>(kCookieName);
  entry.name_length = static_cast<unsigned short>(std::strlen(kCookieName));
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

Result<DisplayGrant> grant_untrusted_display(const std::string& display, const std::string& authority_file,
                                             const std::optional<std::string>& shown_number) {
  std::string number = display_number(display);
  if (number.empty()) return unavailable("the display name has no display number");
  if (shown_number) number = *shown_number;
  DisplayPtr connection(XOpenDisplay(display.c_str()));
  if (!connection) return unavailable("the display cannot be opened");
  int major = 0;
  int minor = 0;
  if (!XSecurityQueryExtension(connection.get(), &major, &minor)) {
    return unavailable("the display has no SECURITY extension");
  }
  Xauth* request = XSecurityAllocXauth();
  if (request == nullptr) return unavailable("out of memory");
  request->name = const_cast<char*>(kCookieName);
  request->name_length = static_cast<unsigned short>(std::strlen(kCookieName));
  XSecurityAuthorizationAttributes attributes{};
  attributes.trust_level = XSecurityClientUntrusted;
  attributes.timeout = kUnusedTimeout;
  XSecurityAuthorization id = 0;
  Xauth* granted = XSecurityGenerateAuthorization(connection.get(), request, XSecurityTrustLevel | XSecurityTimeout,
                                                  &attributes, &id);
  request->name = nullptr;
  XSecurityFreeXauth(request);
  if (granted == nullptr) return unavailable("the display refused an untrusted authorization");
  const auto forget = [&] {
    if (granted->data != nullptr) explicit_bzero(granted->data, granted->data_length);
    XSecurityFreeXauth(granted);
  };
  const auto revoke = [&] {
    XSecurityRevokeAuthorization(connection.get(), id);
    XSync(connection.get(), False);
  };
  Xauth cookie{};
  cookie.name = const_cast<char*>(kCookieName);
  cookie.name_length = static_cast<unsigned short>(std::strlen(kCookieName));
  cookie.data = granted->data;
  cookie.data_length = granted->data_length;
  if (!connects_untrusted(display, cookie)) {
    forget();
    revoke();
    return unavailable("a connection with the authorization is not untrusted");
  }

  const bool written = write_display_cookie(
      authority_file, number,
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(granted->data), granted->data_length));
  forget();
  if (!written) {
    revoke();
    return unavailable("the authority file cannot be written");
  }
  Display* kept = connection.release();
  return DisplayGrant{display, id, std::shared_ptr<void>(kept, [](void* d) { XCloseDisplay(static_cast<Display*>(d)); })};
}

void revoke_display_grant(DisplayGrant& grant) {
  if (!grant.connection) return;
  auto* connection = static_cast<Display*>(grant.connection.get());
  XSecurityRevokeAuthorization(connection, grant.id);
  XSync(connection, False);
  grant.connection.reset();
}

}  // namespace zarim
