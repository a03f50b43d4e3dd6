#pragma once
// The product's identity and the fixed names the shell and the permission list
// share: the private scheme's origin and the single window's label.

#include <string_view>

namespace zarim::config {

inline constexpr std::string_view kProductName = "zarim Code";
inline constexpr std::string_view kVersion = "0.2.31";
// Names the application data directory and the secret-store service.
inline constexpr std::string_view kIdentifier = "ai.zarim.code";

// The web interface is served under this private scheme, host "localhost"; a page
// counts as the application's own only when its URL begins with kAppOrigin.
inline constexpr std::string_view kAppScheme = "zarim";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "zarim://localhost";

// The one window; the permission list, the dialogs and the window hook find it by
// this label.
inline constexpr std::string_view kMainWindowLabel = "main";

// What the shell reports to the web interface as the package; the update check
// compares against `version`.
struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view program_name;
};

inline constexpr PackageInfo kPackageInfo{
    .name = kProductName,
    .version = kVersion,
    .authors = "zarim",
    .description = "Secure cross-platform desktop foundation for zarim Code",
    .program_name = "zarim-code",
};

}  // namespace zarim::config
