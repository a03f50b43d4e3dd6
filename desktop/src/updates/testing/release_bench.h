#pragma once
// Everything an updater test needs, made fresh in a temporary directory: a
// trust anchor and an HTTPS server on 127.0.0.1, two minisign keys, an
// installed program directory, and releases published on demand. Test
// support only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/updates/testing/test_https_server.h"
#include "desktop/src/updates/testing/test_pki.h"
#include "desktop/src/updates/testing/test_release.h"
#include "desktop/src/updates/updater.h"

namespace zarim::testing {

class ReleaseBench {
 public:
  static constexpr const char* kManifestPath = "/code/desktop/preview/updates/latest.json";

  ReleaseBench();
  ~ReleaseBench();

  std::filesystem::path root;         // the temporary directory (a real path)
  std::filesystem::path program_dir;  // <root>/opt/zarim-code, holding an old "zarim-code"
  TestPki pki;
  std::unique_ptr<TestHttpsServer> server;
  TestSigningKey key;        // the release key the settings trust
  TestSigningKey other_key;  // a key nobody trusts

  std::string endpoint() const { return server->url(kManifestPath); }
  // Settings for the bench: its endpoint, key, trust anchor and program directory.
  UpdaterSettings settings() const;

  struct Release {
    std::string version = "0.2.32";
    std::string target = "linux-x86_64";
    std::optional<std::vector<TarEntry>> entries{};   // default: program_entries(version)
    std::optional<std::string> trusted_comment{};     // default: binds version and target
    const TestSigningKey* signer = nullptr;           // default: key
    bool legacy = false;
    std::optional<std::string> notes{};
    std::optional<std::string> pub_date{};
    std::function<void(std::string&)> edit_signature{};  // changes the signature file's text
  };
  // Builds, signs and serves the artifact, and serves a manifest offering it.
  void publish(const Release& release);
  // Serves a manifest offering `version` with no artifact behind it.
  void publish_manifest_only(const std::string& version);

  // A main executable that prints "restarted into <version> with <n> arguments".
  static std::vector<TarEntry> program_entries(const std::string& version);
  std::string installed_main() const;
  // Names beside the program directory other than the directory itself.
  std::vector<std::string> leftovers() const;
  // How many requests asked for an artifact.
  std::size_t artifact_requests() const;
};

}  // namespace zarim::testing
