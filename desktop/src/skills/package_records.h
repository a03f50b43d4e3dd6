#pragma once
// The records of an instruction package and of the package store file.
//
// On disk (skills-v1/packages.json) a DiskState is one compact JSON value
// (see compact_json.h), members in the order declared below:
//   DiskState  {"version": u32 (1), "builtin": {id: Toggle}, "installed": {id: Installed}}
//   Installed  {"snapshot": Snapshot, "toggle": Toggle}
//   Toggle     {"enabled": bool, "epoch": UUID text, or "builtin" only in memory}
//   Snapshot   {"manifest": Manifest, "files": {relative path: UTF-8 text}}
//   Manifest   {"schema_version", "id", "name", "version", "description",
//               ["dependencies": [{"id","version"}] — left out when empty],
//               "skills": [{"name","path","description","resources":[text]}]}
// Map keys are written in ascending byte order. Readers refuse unknown and
// repeated record members, accept each record as a positional array too, and
// let the last of repeated map keys win.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarim {

struct ManifestDependency {
  std::string id;
  std::string version;
};

struct ManifestSkill {
  std::string name;
  std::string path;
  std::string description;
  std::vector<std::string> resources;
};

struct Manifest {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<ManifestDependency> dependencies;
  std::vector<ManifestSkill> skills;
};

// std::string orders by unsigned bytes, which is the order the file uses.
using PackageFiles = std::map<std::string, std::string>;

struct Snapshot {
  Manifest manifest;
  PackageFiles files;  // every instruction file; never plugin.json
};

struct Toggle {
  bool enabled = true;
  std::string epoch;
};

struct InstalledPackage {
  Snapshot snapshot;
  Toggle toggle;
};

struct DiskState {
  std::uint32_t version = 1;
  std::map<std::string, Toggle> builtin;
  std::map<std::string, InstalledPackage> installed;
};

// A built-in package without a stored preference; never written.
inline Toggle implicit_builtin_toggle() { return Toggle{true, "builtin"}; }

}  // namespace zarim
