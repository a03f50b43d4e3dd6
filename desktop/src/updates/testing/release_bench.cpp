/*
 * Sets up a complete update scene on disk and on a local server, then publishes signed releases
 * into it. The constructor builds the directories, certificates, server, keys and old program in
 * that order, since later steps use earlier results. publish() writes an archive, signs it, and
 * hands both the archive and a manifest to the server, while settings() points an updater at the
 * same endpoint, key and directory. The remaining methods report what an update left on disk or
 * requested.
 */
#include "desktop/src/updates/testing/release_bench.h"

#include <stdlib.h>

#include <cstdio>

#include "desktop/src/lib/json.h"

namespace zarim::testing {

namespace fs = std::filesystem;

ReleaseBench::ReleaseBench() {
  char tmpl[] = "/tmp/zarim-update-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  root = fs::canonical(tmpl);
  fs::create_directories(root / "pki");
  fs::create_directories(root / "keys");
  fs::create_directories(root / "published");
  pki = make_test_pki(root / "pki");
  server = std::make_unique<TestHttpsServer>(pki.cert_file, pki.key_file);
  key = make_signing_key(root / "keys", "release");
  other_key = make_signing_key(root / "keys", "other");
  program_dir = root / "opt" / "zarim-code";
  fs::create_directories(program_dir);
  write_file(program_dir / "zarim-code", "#!/bin/sh\necho old\n");
  fs::permissions(program_dir / "zarim-code", fs::perms::owner_all);
  write_file(program_dir / "only-in-old", "old");
}

ReleaseBench::~ReleaseBench() {
  // Destroying the server joins its thread before the directory is taken down.
  server.reset();
  std::error_code ec;
  // A test may leave directories without owner permissions, which would stop remove_all from
  // emptying them. Each directory is opened up before the iterator descends into it. Symlinks are
  // skipped because changing permissions through one could reach outside root.
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

UpdaterSettings ReleaseBench::settings() const {
  UpdaterSettings s;
  s.endpoint = endpoint();
  s.public_key = key.public_key_base64;
  s.target = "linux-x86_64";
  s.current_version = "0.2.31";
  s.program_dir = program_dir;
  s.main_executable = "zarim-code";
  s.trust_anchor_file = pki.ca_file;
  return s;
}

std::vector<TarEntry> ReleaseBench::program_entries(const std::string& version) {
  return {
      {"./", TarEntry::Type::kDirectory, "", 0755},
      {"./zarim-code", TarEntry::Type::kFile,
       "#!/bin/sh\necho \"restarted into " + version + " with $# arguments\"\n", 0755},
      {"./lib/", TarEntry::Type::kDirectory, "", 0755},
      {"./lib/data", TarEntry::Type::kFile, "new data " + version, 0644},
  };
}

void ReleaseBench::publish(const Release& r) {
  // Shared by all benches in the process, so publishing the same version twice gives two file
  // names and two URLs. The earlier artifact stays served while the manifest is replaced.
  static int counter = 0;
  std::string name = "zarim-code-" + r.version + "-" + r.target + "-" + std::to_string(counter++) + ".tar.gz";
  fs::path artifact = root / "published" / name;
  write_tar(artifact, r.entries ? *r.entries : program_entries(r.version));
  std::string comment = r.trusted_comment ? *r.trusted_comment
                                          : "timestamp:1767225600\tfile:" + name + "\tversion:" + r.version +
                                                "\ttarget:" + r.target;
  std::string signature = sign_file(r.signer ? *r.signer : key, artifact, comment, r.legacy);
  // The edit comes after signing and touches just the copy that goes into the manifest, so a test
  // can serve a damaged signature for an intact artifact.
  if (r.edit_signature) r.edit_signature(signature);
  server->set("/artifacts/" + name, {200, read_file(artifact), {}, std::nullopt});

  Json manifest = Json::object();
  manifest["version"] = r.version;
  if (r.notes) manifest["notes"] = *r.notes;
  if (r.pub_date) manifest["pub_date"] = *r.pub_date;
  manifest["platforms"] = Json::object();
  // The signature field holds the base64 of the whole signature file text, not of the bare
  // signature bytes.
  manifest["platforms"][r.target] = {{"url", server->url("/artifacts/" + name)}, {"signature", base64(signature)}};
  server->set(kManifestPath, {200, json_dump(manifest), {}, std::nullopt});
}

void ReleaseBench::publish_manifest_only(const std::string& version) {
  Json manifest = {{"version", version}};
  server->set(kManifestPath, {200, json_dump(manifest), {}, std::nullopt});
}

std::string ReleaseBench::installed_main() const { return read_file(program_dir / "zarim-code"); }

std::vector<std::string> ReleaseBench::leftovers() const {
  std::vector<std::string> names;
  // Looks in the parent directory, opt, which starts out holding nothing but the program
  // directory; other names there were added after set-up.
  for (auto& e : fs::directory_iterator(program_dir.parent_path()))
    if (e.path().filename() != program_dir.filename()) names.push_back(e.path().filename().string());
  return names;
}

// Counts requests rather than distinct files, so a repeated download counts twice, as does one
// that was answered with 404.
std::size_t ReleaseBench::artifact_requests() const {
  std::size_t n = 0;
  for (const auto& target : server->requests())
    if (target.starts_with("/artifacts/")) ++n;
  return n;
}

}  // namespace zarim::testing
