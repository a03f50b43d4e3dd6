#pragma once

#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"

namespace zarim::config {

// Path of the update manifest under the service origin.
inline constexpr std::string_view kUpdaterManifestPath = "/code/desktop/preview/updates/latest.json";

// The update-signature public key: Base64 of a minisign public-key file (the
// untrusted-comment line and the Ed25519 key line, each ending in a newline), 152
// characters. The matching secret key is kept outside the repository; updates are
// signed with it at release time.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUQ5NDVBQzU1REEyODBEMQpSV1RSZ0tKZHhW"
    "cVVuWkxFTTlTSjNBME1wNnlyb3UwMUxEYmNsV3h4M0N1Sm8rY3BBdVN4cjVIZgo=";

// The platform this build runs on, as the update service names it: operating-system
// part, a hyphen, processor part ("linux-x86_64"). An artifact for any other target
// must never be installed, so this is fixed at compile time.
std::string_view update_target();

// The service origin followed by the manifest path.
std::string updater_endpoint();

// The settings handed to the "updater" plugin: {"endpoints": [endpoint], "pubkey": key},
// members in that order.
Json updater_plugin_settings();

}  // namespace zarim::config
