#pragma once
// The one JSON output form of the package subsystem: no whitespace, members
// in record order, strings as UTF-8 with only the escapes JSON requires
// (\" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx in lowercase hex),
// unsigned decimal numbers. Every revision hashes these bytes, so they must
// not change between builds. Written in one pass; a string that is not UTF-8
// makes the writer fail rather than produce text that hashes differently
// after a round trip.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/skills/package_records.h"

namespace zarim {

class CompactJsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A member and its value.
  void string_member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void number_member(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }
  void bool_member(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }
  // Appends already written compact JSON as one value.
  void raw_value(std::string_view json);

  bool failed() const { return failed_; }
  // The text, or nullopt when a string was not UTF-8.
  std::optional<std::string> take();
  std::size_t size() const { return out_.size(); }

 private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  bool failed_ = false;
};

void write_manifest(CompactJsonWriter& w, const Manifest& manifest);
void write_snapshot(CompactJsonWriter& w, const Snapshot& snapshot);
void write_toggle(CompactJsonWriter& w, const Toggle& toggle);
void write_disk_state(CompactJsonWriter& w, const DiskState& state);

// Whole values; nullopt when the writer failed.
std::optional<std::string> serialize_manifest(const Manifest& manifest);
std::optional<std::string> serialize_snapshot(const Snapshot& snapshot);
std::optional<std::string> serialize_toggle(const Toggle& toggle);
std::optional<std::string> serialize_disk_state(const DiskState& state);

}  // namespace zarim
