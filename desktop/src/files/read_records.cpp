/*
 * Turns the read records into JSON replies and supplies the Base64 and timestamp text that goes
 * into them. Each to_json adds its members in reply order, then passes the finished object through
 * checked together with pointers to the record's texts. The caller therefore gets either an object
 * whose listed texts are valid UTF-8 or a serialization_failed error. Timestamps outside the
 * supported range give no value instead of an error.
 */
#include "desktop/src/files/read_records.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {
namespace {

// A record becomes JSON only if the writer can write every text in it. The
// texts are checked here rather than by writing the whole reply twice; a text
// the writer would refuse is written alone to obtain the writer's own words.
Result<Json> checked(Json value, const std::vector<const std::string*>& texts) {
  for (const std::string* text : texts) {
    if (is_valid_utf8(*text)) continue;
    try {
      (void)Json(*text).dump();
    } catch (const Json::exception& e) {
      // The first refused text ends the check, so the error describes that one alone.
      return api_error_from_message("serialization_failed", e.what());
    }
  }
  return value;
}

}  // namespace

Result<Json> to_json(const WorkspaceTextFile& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["content"] = r.content;
  out["encoding"] = r.encoding;
  out["sizeBytes"] = r.size_bytes;
  out["sha256"] = r.sha256;
  out["truncated"] = r.truncated;
  // The member is always present: an unknown time is written as null, not left out.
  out["modifiedAt"] = r.modified_at ? Json(*r.modified_at) : Json(nullptr);
  std::vector<const std::string*> texts{&r.path, &r.content, &r.encoding, &r.sha256};
  // The pointer refers to the string inside the record, which outlives the call to checked.
  if (r.modified_at) texts.push_back(&*r.modified_at);
  return checked(std::move(out), texts);
}

Result<Json> to_json(const NormalizedImage& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["filename"] = r.filename;
  out["sourceSizeBytes"] = r.source_size_bytes;
  out["sourceSha256"] = r.source_sha256;
  out["normalizedPngSizeBytes"] = r.normalized_png_size_bytes;
  out["normalizedPngSha256"] = r.normalized_png_sha256;
  out["width"] = r.width;
  out["height"] = r.height;
  out["contentBase64"] = r.content_base64;
  // contentBase64 is not in the list: Base64 text is plain ASCII and so already valid UTF-8.
  return checked(std::move(out), {&r.path, &r.filename, &r.source_sha256, &r.normalized_png_sha256});
}

Result<Json> to_json(const WorkspaceArtifact& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["filename"] = r.filename;
  out["extension"] = r.extension;
  out["sizeBytes"] = r.size_bytes;
  out["sha256"] = r.sha256;
  out["contentBase64"] = r.content_base64;
  return checked(std::move(out), {&r.path, &r.filename, &r.extension, &r.sha256});
}

std::string base64_standard(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }
std::string base64_standard(std::string_view bytes) { return base64_encode(bytes); }

std::optional<std::string> format_modified_at(std::int64_t seconds, std::optional<std::int64_t> nanoseconds) {
  const std::int64_t nanos = nanoseconds.value_or(0);
  // A missing nanosecond part has become 0 by now and passes; a full 1,000,000,000 is refused, not
  // carried into the seconds.
  if (nanos < 0 || nanos > 999'999'999) return std::nullopt;
  constexpr std::int64_t kYear1 = -62'135'596'800;        // 0001-01-01T00:00:00Z
  constexpr std::int64_t kYear9999End = 253'402'300'799;  // 9999-12-31T23:59:59Z
  // Within these bounds the year fits the four digits of the format below.
  if (seconds < kYear1 || seconds > kYear9999End) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  char text[64];
  // Division drops the rest of the millisecond: 999,999,999 ns prints as .999, so rounding can't
  // spill into the next second. tm counts years from 1900 and months from 0, hence the additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nanos / 1'000'000));
  return std::string(text);
}

}  // namespace zarim
