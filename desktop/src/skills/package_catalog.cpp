/*
 * Turns the package store into a catalog with hashed revisions. Building gathers built-in entries
 * and then installed ones, hashes each snapshot, and links the manifests into a graph keyed by
 * package id. Cycles are found first, depths are computed with the cycles known, and the resolver
 * needs both to judge whether a schema 2 package is available. Graph and entries point into the
 * store, so it must stay unchanged until the build returns. Text that is not UTF-8 surfaces as an
 * error when a writer's text is taken.
 */
#include "desktop/src/skills/package_catalog.h"

#include <algorithm>
#include <map>
#include <set>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/skills/package_rules.h"

namespace zarim {

namespace {

struct DependencyNode {
  std::string version;
  std::string content_revision;
  const std::vector<ManifestDependency>* dependencies;
  std::uint32_t schema_version;
  bool enabled;
};

struct PackageResolution {
  std::string effective_revision;
  std::vector<DependencyStatus> statuses;
  std::optional<std::string> reason;
  bool available = true;
};

using Graph = std::map<std::string, DependencyNode>;

struct SourceEntry {
  const Snapshot* snapshot;
  Toggle toggle;
  const char* source;
};

Result<std::string> digest_of(CompactJsonWriter& w) {
  auto text = w.take();
  if (!text) return package_invalid(kInvalidPackageData);
  return sha256_hex(*text);
}

// Depth-first search over dependency ids, ignoring versions and toggles, so a disabled or
// mismatched package can still close a cycle. The target is compared before the visited check,
// which lets the caller start with its own id already in visited. For a -> b -> a, searching from
// a finds a again through b. The visited set also ends the walk when it meets a cycle that does
// not contain the target.
bool reaches_package(const std::string& target, const std::string& from, const Graph& graph,
                     std::set<std::string>& visited) {
  auto node = graph.find(from);
  if (node == graph.end()) return false;
  for (const auto& dep : *node->second.dependencies) {
    if (dep.id == target) return true;
    if (visited.insert(dep.id).second && reaches_package(target, dep.id, graph, visited)) return true;
  }
  return false;
}

std::size_t package_dependency_depth(const std::string& id, const Graph& graph, const std::set<std::string>& cycles,
                                     std::map<std::string, std::size_t>& memo) {
  if (auto known = memo.find(id); known != memo.end()) return known->second;
  // Stops the recursion at a cycle, which would otherwise never end. 9 is one past the limit of 8,
  // so a package that depends on a cycle member gets at least 10 and counts as too deep. A package
  // without known dependencies has depth 1; missing ones add nothing.
  if (cycles.contains(id)) return 9;
  std::size_t depth = 1;
  if (auto node = graph.find(id); node != graph.end()) {
    for (const auto& dep : *node->second.dependencies) {
      if (graph.contains(dep.id)) depth = std::max(depth, 1 + package_dependency_depth(dep.id, graph, cycles, memo));
    }
  }
  memo[id] = depth;
  return depth;
}

// Resolves a package after its dependencies and remembers the result, so a shared dependency is
// worked out once. Recursion never enters a cycle member through a dependency, so it ends even for
// packages on or above a cycle.
struct Resolver {
  const Graph& graph;
  const std::set<std::string>& cycles;
  const std::map<std::string, std::size_t>& depths;
  std::map<std::string, PackageResolution> memo;

  Result<PackageResolution> resolve(const std::string& id) {
    if (auto known = memo.find(id); known != memo.end()) return known->second;
    auto node = graph.find(id);
    if (node == graph.end()) return package_invalid("Instruction dependency graph is inconsistent.");
    PackageResolution r;
    if (cycles.contains(id)) {
      r.reason = "dependency_cycle";
    } else if (auto d = depths.find(id); d != depths.end() && d->second > 8) {
      r.reason = "dependency_depth_exceeded";
    }
    // The checks run from missing to version to toggle, and the first that fails names the status.
    // The status records the version asked for, not the one found.
    for (const auto& dep : *node->second.dependencies) {
      DependencyStatus status{dep.id, dep.version, "", std::nullopt};
      auto target = graph.find(dep.id);
      if (target == graph.end()) {
        status.status = "missing";
      } else if (target->second.version != dep.version) {
        status.status = "version_mismatch";
      } else if (!target->second.enabled) {
        status.status = "disabled";
      } else if (cycles.contains(dep.id)) {
        status.status = "unavailable";
      } else {
        ZARIM_ASSIGN_OR_RETURN(PackageResolution inner, resolve(dep.id));
        if (inner.available) {
          status.status = "ready";
          status.revision = inner.effective_revision;
        } else {
          status.status = "unavailable";
        }
      }
      // The first failing dependency in manifest order gives the reason, unless a cycle or depth
      // reason is already set. The package's own toggle plays no part, so a disabled package can
      // still be available.
      if (!r.reason && status.status != "ready") r.reason = "dependency_" + status.status;
      r.statuses.push_back(std::move(status));
    }
    if (node->second.schema_version == 1) {
      r.effective_revision = node->second.content_revision;
    } else {
      // Ready statuses carry the dependency's effective revision, so a change deep in a chain
      // alters the hash of the packages above it. The null keeps the array at three elements when
      // there is no reason.
      CompactJsonWriter w;
      w.begin_array();
      w.string(node->second.content_revision);
      serialize_dependency_statuses(w, r.statuses);
      if (r.reason) {
        w.string(*r.reason);
      } else {
        w.null();
      }
      w.end_array();
      ZARIM_ASSIGN_OR_RETURN(r.effective_revision, digest_of(w));
    }
    r.available = !r.reason.has_value();
    memo[id] = r;
    return r;
  }
};

}  // namespace

Result<std::string> package_content_revision(const Snapshot& snapshot) {
  CompactJsonWriter w;
  write_snapshot(w, snapshot);
  return digest_of(w);
}

// Hashing a JSON array keeps the boundary between the parts: ("ab","c") and ("a","bc") give
// different text, where plain joining would not.
Result<std::string> pair_revision(std::string_view a, std::string_view b) {
  CompactJsonWriter w;
  w.begin_array();
  w.string(a);
  w.string(b);
  w.end_array();
  return digest_of(w);
}

void serialize_dependency_statuses(CompactJsonWriter& w, const std::vector<DependencyStatus>& statuses) {
  w.begin_array();
  for (const auto& s : statuses) {
    w.begin_object();
    w.string_member("id", s.id);
    w.string_member("version", s.version);
    w.string_member("status", s.status);
    if (s.revision) {
      w.string_member("revision", *s.revision);
    }
    w.end_object();
  }
  w.end_array();
}

void serialize_catalog_packages(CompactJsonWriter& w, const std::vector<CatalogPackage>& packages) {
  w.begin_array();
  for (const auto& p : packages) {
    w.begin_object();
    // Members at their default are left out, here and for dependencies and available below. Since
    // the catalog revision hashes this text, writing them always would change it.
    if (p.schema_version != 1) {
      w.number_member("schemaVersion", p.schema_version);
    }
    w.string_member("id", p.id);
    w.string_member("title", p.title);
    w.string_member("version", p.version);
    w.string_member("description", p.description);
    w.string_member("source", p.source);
    w.bool_member("enabled", p.enabled);
    w.string_member("revision", p.revision);
    if (!p.dependencies.empty()) {
      w.key("dependencies");
      serialize_dependency_statuses(w, p.dependencies);
    }
    if (!p.available) {
      w.bool_member("available", false);
      w.string_member("unavailableReason", p.unavailable_reason.value_or(""));
    }
    w.key("skills");
    w.begin_array();
    for (const auto& s : p.skills) {
      w.begin_object();
      w.string_member("id", s.id);
      w.string_member("name", s.name);
      w.string_member("description", s.description);
      w.string_member("revision", s.revision);
      w.key("resources");
      w.begin_array();
      for (const auto& r : s.resources) w.string(r);
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

Result<std::string> serialize_package_catalog(const PackageCatalog& catalog) {
  CompactJsonWriter w;
  w.begin_object();
  w.number_member("version", catalog.version);
  w.string_member("revision", catalog.revision);
  w.key("packages");
  serialize_catalog_packages(w, catalog.packages);
  w.end_object();
  auto text = w.take();
  if (!text) return package_invalid(kInvalidPackageData);
  return std::move(*text);
}

Result<PackageCatalog> build_package_catalog(const ReadyPackageStore& store) {
  std::vector<SourceEntry> entries;
  for (const auto& [id, snapshot] : store.builtin_packages) {
    auto stored = store.state.builtin.find(id);
    // A built-in with no stored toggle gets the implicit one, and that toggle is hashed into its
    // entry revision like a stored one.
    entries.push_back({&snapshot, stored == store.state.builtin.end() ? implicit_builtin_toggle() : stored->second,
                       "builtin"});
  }
  for (const auto& [id, installed] : store.state.installed) {
    entries.push_back({&installed.snapshot, installed.toggle, "installed"});
  }

  // Each snapshot is written once: its text gives the content revision and,
  // wrapped with the toggle, the entry revision.
  std::vector<std::string> content(entries.size());
  std::vector<std::string> entry_revision(entries.size());
  Graph graph;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SourceEntry& e = entries[i];
    CompactJsonWriter w;
    w.begin_array();
    write_snapshot(w, *e.snapshot);
    // Taken before write_toggle adds its comma. For a snapshot of n bytes the size is n + 1
    // because of the opening bracket, so substr(1, n) below is exactly the snapshot.
    const std::size_t snapshot_end = w.size();
    write_toggle(w, e.toggle);
    w.end_array();
    auto text = w.take();
    if (!text) return package_invalid(kInvalidPackageData);
    content[i] = sha256_hex(std::string_view(*text).substr(1, snapshot_end - 1));
    entry_revision[i] = sha256_hex(*text);
    const Manifest& m = e.snapshot->manifest;
    // Installed entries come later, so for an id present in both sources the installed one is kept
    // in the graph.
    graph.insert_or_assign(m.id, DependencyNode{m.version, content[i], &m.dependencies, m.schema_version,
                                                e.toggle.enabled});
  }

  std::set<std::string> cycles;
  for (const auto& [id, node] : graph) {
    std::set<std::string> visited{id};
    if (reaches_package(id, id, graph, visited)) cycles.insert(id);
  }
  std::map<std::string, std::size_t> depths;
  // Called only to fill depths; cycle members get no entry there, and the resolver checks cycles
  // first.
  for (const auto& [id, node] : graph) package_dependency_depth(id, graph, cycles, depths);
  Resolver resolver{graph, cycles, depths, {}};

  PackageCatalog catalog;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SourceEntry& e = entries[i];
    const Manifest& m = e.snapshot->manifest;
    CatalogPackage p;
    p.schema_version = m.schema_version;
    p.id = m.id;
    p.title = m.name;
    p.version = m.version;
    p.description = m.description;
    p.source = e.source;
    p.enabled = e.toggle.enabled;
    p.revision = entry_revision[i];
    for (const auto& s : m.skills) {
      // Built from the content revision rather than the entry revision, so the package's own
      // toggle leaves its skill revisions alone.
      ZARIM_ASSIGN_OR_RETURN(std::string revision, pair_revision(content[i], s.name));
      p.skills.push_back(CatalogSkill{m.id + "/" + s.name, s.name, s.description, std::move(revision), s.resources});
    }
    if (m.schema_version == 2) {
      ZARIM_ASSIGN_OR_RETURN(PackageResolution r, resolver.resolve(m.id));
      ZARIM_ASSIGN_OR_RETURN(p.revision, pair_revision(p.revision, r.effective_revision));
      for (auto& s : p.skills) {
        ZARIM_ASSIGN_OR_RETURN(s.revision, pair_revision(s.revision, r.effective_revision));
      }
      p.dependencies = std::move(r.statuses);
      p.available = r.available;
      p.unavailable_reason = std::move(r.reason);
    }
    catalog.packages.push_back(std::move(p));
  }
  CompactJsonWriter w;
  serialize_catalog_packages(w, catalog.packages);
  ZARIM_ASSIGN_OR_RETURN(catalog.revision, digest_of(w));
  return catalog;
}

}  // namespace zarim
