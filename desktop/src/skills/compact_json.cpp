/*
 * Builds JSON text by appending to one string, with two flags instead of a stack deciding where
 * commas go. The record writers further down nest from disk state to snapshot to manifest and
 * share one writer, so a bad string at any depth sets the same failure flag. Writing carries on
 * after a failure, and take() is where the result is withheld. Callers must pair begin and end
 * calls and follow each key with one value, since nothing here checks it.
 */
#include "desktop/src/skills/compact_json.h"

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

// A value right after a key takes no comma and uses up after_key_. Otherwise a comma is due only
// after a sibling: in [1,2] the first number finds need_comma_ false, the second finds it true.
void CompactJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
}

void CompactJsonWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
}

// The closed object was itself a value of its parent, so the next sibling there needs a comma.
// This holds at each depth, so no nesting stack is kept.
void CompactJsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void CompactJsonWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
}

void CompactJsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void CompactJsonWriter::key(std::string_view name) {
  if (need_comma_) out_ += ',';
  // Both flags are cleared so that string(), which also goes through before_value(), adds no
  // second comma before the name.
  need_comma_ = false;
  after_key_ = false;
  string(name);
  out_ += ':';
  after_key_ = true;
  need_comma_ = false;
}

void CompactJsonWriter::string(std::string_view text) {
  before_value();
  if (!is_valid_utf8(text)) {
    failed_ = true;
    return;
  }
  out_.reserve(out_.size() + text.size() + 2);
  out_ += '"';
  append_json_string_body(text, [this](std::string_view part) { out_ += part; });
  out_ += '"';
  need_comma_ = true;
}

void CompactJsonWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  need_comma_ = true;
}

void CompactJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void CompactJsonWriter::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
}

// The text goes in unchecked, UTF-8 included, so an empty or malformed argument spoils the output
// without setting failed_.
void CompactJsonWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
  need_comma_ = true;
}

std::optional<std::string> CompactJsonWriter::take() {
  if (failed_) return std::nullopt;
  // Moves the buffer out, so a writer yields its text once.
  return std::move(out_);
}

void write_manifest(CompactJsonWriter& w, const Manifest& m) {
  w.begin_object();
  w.number_member("schema_version", m.schema_version);
  w.string_member("id", m.id);
  w.string_member("name", m.name);
  w.string_member("version", m.version);
  w.string_member("description", m.description);
  // Without dependencies the member is left out, while skills and resources are written even when
  // empty. Both choices shape the hashed bytes.
  if (!m.dependencies.empty()) {
    w.key("dependencies");
    w.begin_array();
    for (const auto& d : m.dependencies) {
      w.begin_object();
      w.string_member("id", d.id);
      w.string_member("version", d.version);
      w.end_object();
    }
    w.end_array();
  }
  w.key("skills");
  w.begin_array();
  for (const auto& s : m.skills) {
    w.begin_object();
    w.string_member("name", s.name);
    w.string_member("path", s.path);
    w.string_member("description", s.description);
    w.key("resources");
    w.begin_array();
    for (const auto& r : s.resources) w.string(r);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_snapshot(CompactJsonWriter& w, const Snapshot& snapshot) {
  w.begin_object();
  w.key("manifest");
  write_manifest(w, snapshot.manifest);
  w.key("files");
  w.begin_object();
  for (const auto& [path, text] : snapshot.files) {
    w.key(path);
    w.string(text);
  }
  w.end_object();
  w.end_object();
}

void write_toggle(CompactJsonWriter& w, const Toggle& toggle) {
  w.begin_object();
  w.bool_member("enabled", toggle.enabled);
  w.string_member("epoch", toggle.epoch);
  w.end_object();
}

void write_disk_state(CompactJsonWriter& w, const DiskState& state) {
  w.begin_object();
  w.number_member("version", state.version);
  w.key("builtin");
  w.begin_object();
  for (const auto& [id, toggle] : state.builtin) {
    w.key(id);
    write_toggle(w, toggle);
  }
  w.end_object();
  w.key("installed");
  w.begin_object();
  for (const auto& [id, installed] : state.installed) {
    w.key(id);
    w.begin_object();
    w.key("snapshot");
    write_snapshot(w, installed.snapshot);
    w.key("toggle");
    write_toggle(w, installed.toggle);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

namespace {
template <class T>
std::optional<std::string> serialize_with(void (*write)(CompactJsonWriter&, const T&), const T& value) {
  CompactJsonWriter w;
  write(w, value);
  return w.take();
}
}  // namespace

std::optional<std::string> serialize_manifest(const Manifest& m) { return serialize_with(write_manifest, m); }
std::optional<std::string> serialize_snapshot(const Snapshot& s) { return serialize_with(write_snapshot, s); }
std::optional<std::string> serialize_toggle(const Toggle& t) { return serialize_with(write_toggle, t); }
std::optional<std::string> serialize_disk_state(const DiskState& s) {
  return serialize_with(write_disk_state, s);
}

}  // namespace zarim
