/*
 * Builds catalogs from an in-memory store and compares their revisions with hashes computed by a
 * second JSON writer, so a change in the hashed bytes shows up even if the catalog code stays
 * consistent with itself. The fixture starts with the built-in packages, and tests add installed
 * packages or edit toggles and files directly in the store. Most comparisons build a catalog
 * before and after an edit and check which revisions move.
 */
#include "desktop/src/skills/package_catalog.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/skills/testing/package_fixtures.h"

namespace zarim {
namespace {

// An independent writer of the hashed records: nlohmann's compact dump
// escapes exactly the characters the catalog's writer does.
Json manifest_json(const Manifest& m) {
  // Members are added in the order write_manifest uses, and dependencies only when present,
  // because the hash depends on both.
  Json j = Json::object();
  j["schema_version"] = m.schema_version;
  j["id"] = m.id;
  j["name"] = m.name;
  j["version"] = m.version;
  j["description"] = m.description;
  if (!m.dependencies.empty()) {
    j["dependencies"] = Json::array();
    for (const auto& d : m.dependencies) j["dependencies"].push_back(Json{{"id", d.id}, {"version", d.version}});
  }
  j["skills"] = Json::array();
  for (const auto& s : m.skills) {
    j["skills"].push_back(Json{{"name", s.name}, {"path", s.path}, {"description", s.description}, {"resources", s.resources}});
  }
  return j;
}
Json snapshot_json(const Snapshot& s) {
  Json files = Json::object();
  for (const auto& [k, v] : s.files) files[k] = v;
  return Json{{"manifest", manifest_json(s.manifest)}, {"files", files}};
}
std::string h(const Json& j) { return sha256_hex(j.dump()); }

// Holds the store directly, without a mutex or disk, since each test runs on its own copy.
// Packages added by install() get a random epoch, so their entry revisions differ between runs and
// expected values must be computed, not written down.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.builtin_packages = builtin_instruction_packages().value(); }

  // A schema-2 package "id" at `version` depending on `deps` (id@version).
  void install(const std::string& id, std::vector<ManifestDependency> deps = {}, std::string version = "1.0.0",
               bool enabled = true) {
    Snapshot s = testing::valid_snapshot(id);
    s.manifest.schema_version = 2;
    s.manifest.version = version;
    s.manifest.dependencies = std::move(deps);
    store_.state.installed[id] = InstalledPackage{std::move(s), Toggle{enabled, uuid_v4()}};
  }
  // Returns a reference into the catalog, so the catalog must outlive it. An unknown id records a
  // failure and falls back to the first package, which lets the test go on but needs a catalog
  // that is not empty.
  const CatalogPackage& package(const PackageCatalog& c, const std::string& id) {
    for (const auto& p : c.packages) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << id;
    return c.packages.front();
  }

  ReadyPackageStore store_;
};

TEST_F(CatalogTest, AFreshStoreListsTheBuiltinsWithoutOptionalMembers) {
  auto catalog = build_package_catalog(store_);
  ASSERT_TRUE(catalog.ok());
  std::vector<std::string> ids;
  for (const auto& p : catalog->packages) {
    ids.push_back(p.id);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.source, "builtin");
    ASSERT_EQ(p.skills.size(), 1u);
    // Each built-in has one skill named like the package, so for git the id is git/git.
    EXPECT_EQ(p.skills[0].id, p.id + "/" + p.id);
    const Snapshot& s = store_.builtin_packages.at(p.id);
    const std::string content = h(snapshot_json(s));
    // The store holds no toggles yet, so this expects the implicit toggle: enabled, with the epoch
    // "builtin".
    EXPECT_EQ(p.revision, h(Json::array({snapshot_json(s), Json{{"enabled", true}, {"epoch", "builtin"}}})));
    EXPECT_EQ(p.skills[0].revision, h(Json::array({content, p.id})));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"browser", "design", "development", "documents", "git",
                                           "presentations", "research", "spreadsheets"}));
  const std::string text = serialize_package_catalog(*catalog).value();
  for (const char* member : {"schemaVersion", "dependencies", "available", "unavailableReason"}) {
    EXPECT_EQ(text.find(member), std::string::npos) << member;
  }
  const Json parsed = Json::parse(text);
  // Parsing the served text and dumping its packages again must give the hashed bytes, which ties
  // the catalog revision to what a reader receives.
  EXPECT_EQ(catalog->revision, h(parsed["packages"]));
  EXPECT_EQ(text.substr(0, 12), R"({"version":1)");
  EXPECT_EQ(build_package_catalog(store_)->revision, catalog->revision);
}

TEST_F(CatalogTest, TogglesChangePackageRevisionsButNotSkillRevisions) {
  auto before = build_package_catalog(store_).value();
  // Only the epoch changes; the package was enabled before too. That is enough for a new package
  // revision, while the skill revision depends on content and name alone. The untouched browser
  // package must keep its revision.
  store_.state.builtin["git"] = Toggle{true, uuid_v4()};
  auto after = build_package_catalog(store_).value();
  EXPECT_NE(package(before, "git").revision, package(after, "git").revision);
  EXPECT_EQ(package(before, "git").skills[0].revision, package(after, "git").skills[0].revision);
  EXPECT_NE(before.revision, after.revision);
  EXPECT_EQ(package(before, "browser").revision, package(after, "browser").revision);
}

TEST_F(CatalogTest, DependencyStatusesAndReasons) {
  install("cycle-a", {{"cycle-b", "1.0.0"}});
  install("cycle-b", {{"cycle-a", "1.0.0"}});
  install("on-cycle", {{"cycle-a", "1.0.0"}});
  // Two dependencies, the first missing and the second ready, show that every status is listed
  // while the reason comes from the one that failed.
  install("wants-missing", {{"nowhere", "1.0.0"}, {"base", "1.0.0"}});
  install("base", {}, "1.0.0");
  install("wants-newer", {{"base", "1.0.1"}});
  install("off", {}, "1.0.0", false);
  install("wants-off", {{"off", "1.0.0"}});
  install("wants-base", {{"base", "1.0.0"}});
  // A chain of 8 is available; a ninth head is too deep.
  for (int i = 1; i <= 9; ++i) {
    std::vector<ManifestDependency> deps;
    // Links chain1 to chain2 and so on up to chain8, which has no dependencies. That gives chain8
    // depth 1 and chain1 depth 8, the largest allowed, while chain9 on top of chain1 reaches 9.
    if (i < 8) deps.push_back({"chain" + std::to_string(i + 1), "1.0.0"});
    if (i == 9) deps.push_back({"chain1", "1.0.0"});
    install("chain" + std::to_string(i), std::move(deps));
  }
  auto catalog = build_package_catalog(store_);
  ASSERT_TRUE(catalog.ok()) << catalog.error().message;
  struct Case {
    const char* id;
    const char* reason;  // nullptr: available
    std::vector<std::string> statuses;
  };
  // on-cycle is outside the cycle, so it gets the depth reason (1 + 9 = 10) rather than the cycle
  // one, though its dependency reads unavailable. chain9 is refused while its only dependency is
  // ready, because chain1 is still within the limit. off is disabled yet available, since its own
  // toggle is not a reason.
  const Case cases[] = {
      {"cycle-a", "dependency_cycle", {"unavailable"}},
      {"cycle-b", "dependency_cycle", {"unavailable"}},
      {"on-cycle", "dependency_depth_exceeded", {"unavailable"}},
      {"wants-missing", "dependency_missing", {"missing", "ready"}},
      {"wants-newer", "dependency_version_mismatch", {"version_mismatch"}},
      {"wants-off", "dependency_disabled", {"disabled"}},
      {"off", nullptr, {}},
      {"wants-base", nullptr, {"ready"}},
      {"chain1", nullptr, {"ready"}},
      {"chain8", nullptr, {}},
      {"chain9", "dependency_depth_exceeded", {"ready"}},
  };
  for (const auto& c : cases) {
    const CatalogPackage& p = package(*catalog, c.id);
    EXPECT_EQ(p.available, c.reason == nullptr) << c.id;
    EXPECT_EQ(p.unavailable_reason.value_or(""), c.reason ? c.reason : "") << c.id;
    std::vector<std::string> statuses;
    for (const auto& d : p.dependencies) statuses.push_back(d.status);
    EXPECT_EQ(statuses, c.statuses) << c.id;
  }

  // Independent revisions of "wants-base" (schema 2): its ready dependency
  // carries base's effective revision.
  const Snapshot& base = store_.state.installed.at("base").snapshot;
  // base is schema 2 with no dependencies, so its effective revision hashes its content, an empty
  // status list and null.
  const std::string base_effective = h(Json::array({h(snapshot_json(base)), Json::array(), nullptr}));
  const CatalogPackage& wants = package(*catalog, "wants-base");
  EXPECT_EQ(wants.dependencies[0].revision, base_effective);
  const InstalledPackage& installed = store_.state.installed.at("wants-base");
  const std::string content = h(snapshot_json(installed.snapshot));
  // The status members must appear in the order the catalog writes them, with revision last.
  const Json statuses = Json::array({Json{{"id", "base"}, {"version", "1.0.0"}, {"status", "ready"}, {"revision", base_effective}}});
  const std::string effective = h(Json::array({content, statuses, nullptr}));
  const std::string entry = h(Json::array({snapshot_json(installed.snapshot),
                                           Json{{"enabled", true}, {"epoch", installed.toggle.epoch}}}));
  EXPECT_EQ(wants.revision, h(Json::array({entry, effective})));
  // The skill is hashed twice: first content with the skill name, then that result with the
  // effective revision. The fixture's skill is called notes whatever the package id.
  EXPECT_EQ(wants.skills[0].revision, h(Json::array({h(Json::array({content, "notes"})), effective})));
  const std::string text = serialize_package_catalog(*catalog).value();
  EXPECT_EQ(catalog->revision, h(Json::parse(text)["packages"]));

  // Disabling the dependency changes the dependent's revisions.
  store_.state.installed.at("base").toggle = Toggle{false, uuid_v4()};
  // A disabled dependency loses its revision in the status list and sets a reason. Both change the
  // dependent's effective revision, which feeds its package and skill revisions although its own
  // files and toggle are the same.
  auto changed = build_package_catalog(store_).value();
  EXPECT_NE(package(changed, "wants-base").revision, wants.revision);
  EXPECT_NE(package(changed, "wants-base").skills[0].revision, wants.skills[0].revision);
  EXPECT_EQ(package(changed, "wants-base").unavailable_reason, "dependency_disabled");
}

TEST_F(CatalogTest, OneChangedByteChangesEveryRevisionOfThePackage) {
  install("notes");
  auto before = build_package_catalog(store_).value();
  // Edits a reference file instead of the manifest, to show that file texts are part of the
  // content hash. The toggle stays as it was, so the change in revisions comes from the content
  // alone.
  store_.state.installed.at("notes").snapshot.files.at("skills/notes/references/a.md") += "!";
  auto after = build_package_catalog(store_).value();
  EXPECT_NE(package(before, "notes").revision, package(after, "notes").revision);
  EXPECT_NE(package(before, "notes").skills[0].revision, package(after, "notes").skills[0].revision);
  EXPECT_NE(before.revision, after.revision);
}

}  // namespace
}  // namespace zarim
