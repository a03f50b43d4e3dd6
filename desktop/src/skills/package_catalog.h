#pragma once
// The package catalog: every built-in and installed package with its skills,
// dependency statuses and revisions, derived from the store on every call.
// Revisions are lowercase hex SHA-256 over compact JSON:
//   content   = H(Snapshot)
//   entry     = H([Snapshot, Toggle])
//   pair(a,b) = H(["a","b"])
//   effective = schema 1: content; schema 2: H([content, [DependencyStatus...], reason|null])
//   package   = schema 1: entry;   schema 2: pair(entry, effective)
//   skill     = schema 1: pair(content, name); schema 2: pair(that, effective)
//   catalog   = H(the "packages" array as written)
// They are the commands' optimistic-concurrency tokens, so the bytes hashed
// must never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/package_store.h"

namespace zarim {

struct DependencyStatus {
  std::string id;
  std::string version;
  std::string status;  // ready, missing, version_mismatch, disabled, unavailable
  std::optional<std::string> revision;  // only when ready
};

struct CatalogSkill {
  std::string id;  // "<package id>/<skill name>"
  std::string name;
  std::string description;
  std::string revision;
  std::vector<std::string> resources;
};

struct CatalogPackage {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string title;
  std::string version;
  std::string description;
  std::string source;  // "builtin" or "installed"
  bool enabled = true;
  std::string revision;
  std::vector<DependencyStatus> dependencies;
  bool available = true;
  std::optional<std::string> unavailable_reason;
  std::vector<CatalogSkill> skills;
};

struct PackageCatalog {
  std::uint32_t version = 1;
  std::string revision;
  std::vector<CatalogPackage> packages;
};

Result<std::string> package_content_revision(const Snapshot& snapshot);
Result<std::string> pair_revision(std::string_view a, std::string_view b);

// `store` must be ready and its mutex held by the caller. Changes nothing.
Result<PackageCatalog> build_package_catalog(const ReadyPackageStore& store);

void serialize_dependency_statuses(CompactJsonWriter& w, const std::vector<DependencyStatus>& statuses);
void serialize_catalog_packages(CompactJsonWriter& w, const std::vector<CatalogPackage>& packages);
Result<std::string> serialize_package_catalog(const PackageCatalog& catalog);

}  // namespace zarim
