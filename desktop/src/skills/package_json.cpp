#include "desktop/src/skills/package_json.h"

#include "desktop/src/api/request_decoder.h"

namespace zarim {

namespace {

bool fail(std::string& reason, std::string text) {
  if (reason.empty()) reason = std::move(text);
  return false;
}

bool finish(const RecordDecoder& d, std::string& reason) {
  if (auto r = d.finish()) return fail(reason, *r);
  return true;
}

std::optional<ManifestDependency> decode_dependency(const Json& v, std::string& reason) {
  RecordDecoder d(v, "ManifestDependency", {"id", "version"});
  ManifestDependency dep;
  dep.id = d.required_string("id");
  dep.version = d.required_string("version");
  if (!finish(d, reason)) return std::nullopt;
  return dep;
}

std::optional<ManifestSkill> decode_skill(const Json& v, std::string& reason) {
  RecordDecoder d(v, "ManifestSkill", {"name", "path", "description", "resources"});
  ManifestSkill s;
  s.name = d.required_string("name");
  s.path = d.required_string("path");
  s.description = d.required_string("description");
  s.resources = d.required_string_array("resources");
  if (!finish(d, reason)) return std::nullopt;
  return s;
}

template <class T>
bool decode_array(const Json* v, std::string_view what, std::vector<T>& out, std::string& reason,
                  std::optional<T> (*decode_one)(const Json&, std::string&)) {
  if (!v->is_array()) return fail(reason, std::string(what) + " is not an array");
  for (const auto& item : *v) {
    auto one = decode_one(item, reason);
    if (!one) return false;
    out.push_back(std::move(*one));
  }
  return true;
}

std::optional<Toggle> decode_toggle(const Json& v, std::string& reason) {
  RecordDecoder d(v, "Toggle", {"enabled", "epoch"});
  Toggle t;
  t.enabled = d.required_bool("enabled");
  t.epoch = d.required_string("epoch");
  if (!finish(d, reason)) return std::nullopt;
  return t;
}

std::optional<Snapshot> decode_snapshot(const Json& v, std::string& reason) {
  RecordDecoder d(v, "Snapshot", {"manifest", "files"});
  const Json* manifest = d.get("manifest");
  const Json* files = d.get("files");
  if (!finish(d, reason)) return std::nullopt;
  if (manifest == nullptr) return fail(reason, "missing field `manifest`"), std::nullopt;
  if (files == nullptr) return fail(reason, "missing field `files`"), std::nullopt;
  Snapshot s;
  auto m = decode_manifest(*manifest, reason);
  if (!m) return std::nullopt;
  s.manifest = std::move(*m);
  if (!files->is_object()) return fail(reason, "files is not a map"), std::nullopt;
  // A repeated path: the last one wins.
  for (const auto& [path, text] : *files->get_ptr<const Json::object_t*>()) {
    if (!text.is_string()) return fail(reason, "a file text is not a string"), std::nullopt;
    s.files[path] = text.get<std::string>();
  }
  return s;
}

std::optional<InstalledPackage> decode_installed(const Json& v, std::string& reason) {
  RecordDecoder d(v, "Installed", {"snapshot", "toggle"});
  const Json* snapshot = d.get("snapshot");
  const Json* toggle = d.get("toggle");
  if (!finish(d, reason)) return std::nullopt;
  if (snapshot == nullptr) return fail(reason, "missing field `snapshot`"), std::nullopt;
  if (toggle == nullptr) return fail(reason, "missing field `toggle`"), std::nullopt;
  auto s = decode_snapshot(*snapshot, reason);
  if (!s) return std::nullopt;
  auto t = decode_toggle(*toggle, reason);
  if (!t) return std::nullopt;
  return InstalledPackage{std::move(*s), std::move(*t)};
}

template <class T>
bool decode_map(const Json* v, std::string_view what, std::map<std::string, T>& out,
                std::string& reason, std::optional<T> (*decode_one)(const Json&, std::string&)) {
  if (!v->is_object()) return fail(reason, std::string(what) + " is not a map");
  for (const auto& [key, item] : *v->get_ptr<const Json::object_t*>()) {
    auto one = decode_one(item, reason);
    if (!one) return false;
    out.insert_or_assign(key, std::move(*one));  // the last of a repeated key wins
  }
  return true;
}

std::optional<Json> parse_whole(std::string_view text, std::string* reason) {
  JsonParseFailure failure;
  auto value = json_parse_keeping_duplicates(text, &failure);
  if (!value && reason) *reason = failure.reason;
  return value;
}

}  // namespace

std::optional<Manifest> decode_manifest(const Json& v, std::string& reason) {
  RecordDecoder d(v, "Manifest",
                  {"schema_version", "id", "name", "version", "description", "dependencies", "skills"});
  Manifest m;
  m.schema_version = d.required_uint<std::uint32_t>("schema_version");
  m.id = d.required_string("id");
  m.name = d.required_string("name");
  m.version = d.required_string("version");
  m.description = d.required_string("description");
  const Json* deps = d.get("dependencies");
  const Json* skills = d.get("skills");
  if (!finish(d, reason)) return std::nullopt;
  if (skills == nullptr) return fail(reason, "missing field `skills`"), std::nullopt;
  if (deps != nullptr && !decode_array(deps, "dependencies", m.dependencies, reason, decode_dependency)) {
    return std::nullopt;
  }
  if (!decode_array(skills, "skills", m.skills, reason, decode_skill)) return std::nullopt;
  return m;
}

std::optional<Manifest> parse_manifest(std::string_view bytes, std::string* reason) {
  auto value = parse_whole(bytes, reason);
  if (!value) return std::nullopt;
  std::string why;
  auto m = decode_manifest(*value, why);
  if (!m && reason) *reason = why;
  return m;
}

std::optional<DiskState> parse_disk_state(std::string_view text, std::string* reason) {
  auto value = parse_whole(text, reason);
  if (!value) return std::nullopt;
  std::string why;
  RecordDecoder d(*value, "DiskState", {"version", "builtin", "installed"});
  DiskState s;
  s.version = d.required_uint<std::uint32_t>("version");
  const Json* builtin = d.get("builtin");
  const Json* installed = d.get("installed");
  bool ok = finish(d, why);
  if (ok && builtin == nullptr) ok = fail(why, "missing field `builtin`");
  if (ok && installed == nullptr) ok = fail(why, "missing field `installed`");
  ok = ok && decode_map(builtin, "builtin", s.builtin, why, decode_toggle);
  ok = ok && decode_map(installed, "installed", s.installed, why, decode_installed);
  if (!ok) {
    if (reason) *reason = why;
    return std::nullopt;
  }
  return s;
}

}  // namespace zarim
