/*
 * Writes a ProjectIndex as compact JSON and reads it back without building a document tree in
 * between. The encoder appends member after member to one string whose size is estimated
 * beforehand. The parser feeds the text to IndexReader, which keeps a stack of open records and
 * stores each value directly in the index being built. Unknown members are passed over, while
 * missing, repeated or wrongly typed ones and exceeded limits end the reading with a reason.
 * format_index_time supplies the textual form of a time in UTC.
 */
#include "desktop/src/project_index/index_format.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/search/workspace_listing.h"

namespace zarim {

std::string format_index_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast rounds toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives 0 s and -500000000 ns, which becomes -1 s and 500000000 ns and
  // prints as 1969-12-31T23:59:59.500+00:00.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm parts {};
  gmtime_r(&whole, &parts);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                        parts.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // The fraction takes the shortest of three widths that loses nothing: 120 ms prints as .120,
  // 1500 us as .001500, and a whole second has no fraction at all.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

namespace {

// An upper estimate of the encoded size when nothing needs escaping, so that
// the text of tens of megabytes is not copied again and again as it grows.
std::size_t encoded_size_estimate(const ProjectIndex& index) {
  std::size_t size = 256;
  for (const IndexedDocument& doc : index.documents) {
    size += 200 + doc.path.size();
    for (const IndexedLine& line : doc.lines) {
      // Apart from the preview text, a line with symbols needs 38 bytes of names and punctuation,
      // its separating comma included, which leaves 10 for the digits of its number. A symbol adds
      // two quotes and a comma.
      size += 48 + line.preview.size();
      for (const std::string& symbol : line.symbols) size += 3 + symbol.size();
    }
  }
  return size;
}

}  // namespace

// Appends to out and keeps what it already holds. Strings go through append_json_string for
// quoting and escaping, while the member names are written as literals and must match those in
// member_of, or the parser would pass the values over as unknown.
void encode_project_index(const ProjectIndex& index, std::string& out) {
  out.reserve(out.size() + encoded_size_estimate(index));
  out += "{\"version\":";
  out += std::to_string(index.version);
  out += ",\"workspace_root_digest\":";
  append_json_string(out, index.workspace_root_digest);
  out += ",\"updated_at\":";
  append_json_string(out, index.updated_at);
  out += ",\"files_reused\":";
  out += std::to_string(index.files_reused);
  out += ",\"files_skipped\":";
  out += std::to_string(index.files_skipped);
  out += index.truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"documents\":[";
  for (std::size_t d = 0; d < index.documents.size(); ++d) {
    const IndexedDocument& doc = index.documents[d];
    if (d > 0) out += ',';
    out += "{\"path\":";
    append_json_string(out, doc.path);
    out += ",\"size_bytes\":";
    out += std::to_string(doc.size_bytes);
    out += ",\"modified_at\":";
    // An absent time is written as null; the reader turns null, or a missing member, back into an
    // absent value.
    if (doc.modified_at) {
      append_json_string(out, *doc.modified_at);
    } else {
      out += "null";
    }
    out += ",\"sha256\":";
    append_json_string(out, doc.sha256);
    out += ",\"lines\":[";
    for (std::size_t l = 0; l < doc.lines.size(); ++l) {
      const IndexedLine& line = doc.lines[l];
      if (l > 0) out += ',';
      out += "{\"number\":";
      out += std::to_string(line.number);
      out += ",\"preview\":";
      append_json_string(out, line.preview);
      // Lines without symbols leave the member out, which is why kLineRequired does not ask for
      // it.
      if (!line.symbols.empty()) {
        out += ",\"symbols\":[";
        for (std::size_t s = 0; s < line.symbols.size(); ++s) {
          if (s > 0) out += ',';
          append_json_string(out, line.symbols[s]);
        }
        out += ']';
      }
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
}

namespace {

// The records of the file and the members each declares, as bit positions.
enum class Record { kTop, kIndex, kDocuments, kDocument, kLines, kLine, kSymbols };

// Numbering starts again at 0 for each record, so kVersion, kPath and kNumber are equal. A member
// number means something only together with its record, and the handlers therefore test both.
enum Member : int {
  // ProjectIndex
  kVersion = 0, kDigest, kUpdatedAt, kFilesReused, kFilesSkipped, kTruncated, kDocumentsMember,
  // IndexedDocument
  kPath = 0, kSizeBytes, kModifiedAt, kSha256, kLinesMember,
  // IndexedLine
  kNumber = 0, kPreview, kSymbolsMember,
  // Not a bit position: it must be ruled out before a shift by the member number.
  kUnknown = -1,
};

constexpr unsigned kIndexRequired = 0b1111111;
// Bits 0, 1, 3 and 4, or 0b11011; modified_at, bit 2, may be missing.
constexpr unsigned kDocumentRequired = (1u << kPath) | (1u << kSizeBytes) | (1u << kSha256) |
                                       (1u << kLinesMember);
constexpr unsigned kLineRequired = (1u << kNumber) | (1u << kPreview);

int member_of(Record record, std::string_view key) {
  switch (record) {
    case Record::kIndex:
      if (key == "version") return kVersion;
      if (key == "workspace_root_digest") return kDigest;
      if (key == "updated_at") return kUpdatedAt;
      if (key == "files_reused") return kFilesReused;
      if (key == "files_skipped") return kFilesSkipped;
      if (key == "truncated") return kTruncated;
      if (key == "documents") return kDocumentsMember;
      return kUnknown;
    case Record::kDocument:
      if (key == "path") return kPath;
      if (key == "size_bytes") return kSizeBytes;
      if (key == "modified_at") return kModifiedAt;
      if (key == "sha256") return kSha256;
      if (key == "lines") return kLinesMember;
      return kUnknown;
    case Record::kLine:
      if (key == "number") return kNumber;
      if (key == "preview") return kPreview;
      if (key == "symbols") return kSymbolsMember;
      return kUnknown;
    default:
      return kUnknown;
  }
}

// Reads the events of nlohmann's SAX parser straight into a ProjectIndex.
// Values of unknown members are passed over whole; nothing else is kept.
class IndexReader : public nlohmann::json_sax<Json> {
 public:
  // Holds a reference to the index, which must outlive the reader and is left partly filled when
  // reading fails.
  IndexReader(ProjectIndex& index, IndexReadLimits limits) : index_(index), limits_(limits) {}

  // Each handler first lets a value inside an unknown member pass, then accepts only what fits the
  // open record and the pending member. Returning false stops the parser. Null fits modified_at
  // alone.
  bool null() override {
    if (skipping()) return skipped_scalar();
    if (in(Record::kDocument) && member_ == kModifiedAt) {
      document().modified_at.reset();
      return taken();
    }
    return fail("null where a value is required");
  }
  bool boolean(bool v) override {
    if (skipping()) return skipped_scalar();
    if (in(Record::kIndex) && member_ == kTruncated) {
      index_.truncated = v;
      return taken();
    }
    return fail("unexpected boolean");
  }
  // The parser reports integers without a minus sign through number_unsigned, so whatever arrives
  // here was written with one.
  bool number_integer(number_integer_t) override {
    if (skipping()) return skipped_scalar();
    return fail("negative number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return skipped_scalar();
    if (in(Record::kIndex)) {
      switch (member_) {
        case kVersion:
          // Checked before the cast, which would otherwise turn 4294967297 into version 1.
          if (v > 0xFFFFFFFFu) return fail("version out of range");
          index_.version = static_cast<std::uint32_t>(v);
          return taken();
        case kFilesReused: index_.files_reused = v; return taken();
        case kFilesSkipped: index_.files_skipped = v; return taken();
        default: break;
      }
    } else if (in(Record::kDocument) && member_ == kSizeBytes) {
      document().size_bytes = v;
      return taken();
    } else if (in(Record::kLine) && member_ == kNumber) {
      line().number = v;
      return taken();
    }
    return fail("unexpected number");
  }
  // Integers too large for 64 bits also arrive here, as the parser falls back to floating point
  // for them; they are refused likewise.
  bool number_float(number_float_t, const string_t&) override {
    if (skipping()) return skipped_scalar();
    return fail("fractional number");
  }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool string(string_t& v) override {
    if (skipping()) return skipped_scalar();
    // Array elements have no key, so there is no pending member to clear.
    if (in(Record::kSymbols)) {
      document().lines.back().symbols.push_back(std::move(v));
      return true;
    }
    std::string* target = nullptr;
    if (in(Record::kIndex)) {
      if (member_ == kDigest) target = &index_.workspace_root_digest;
      if (member_ == kUpdatedAt) target = &index_.updated_at;
    } else if (in(Record::kDocument)) {
      if (member_ == kPath) target = &document().path;
      if (member_ == kSha256) target = &document().sha256;
      // Handled apart from the others because the field is an optional, which a pointer to a plain
      // string cannot address.
      if (member_ == kModifiedAt) {
        document().modified_at = std::move(v);
        return taken();
      }
    } else if (in(Record::kLine) && member_ == kPreview) {
      target = &line().preview;
    }
    if (target == nullptr) return fail("unexpected string");
    *target = std::move(v);
    return taken();
  }

  bool start_object(std::size_t) override {
    if (skipping()) return skip_open();
    if (in(Record::kTop)) return open(Record::kIndex);
    if (in(Record::kDocuments)) {
      // Tested before the element is added: with a limit of 2, the third document fails and is
      // never stored.
      if (index_.documents.size() >= limits_.max_documents) return fail("too many documents");
      index_.documents.emplace_back();
      return open(Record::kDocument);
    }
    if (in(Record::kLines)) {
      // The count runs over the whole index and does not start again with each document.
      if (lines_ >= limits_.max_lines) return fail("too many lines");
      ++lines_;
      document().lines.emplace_back();
      return open(Record::kLine);
    }
    return fail("unexpected object");
  }
  bool end_object() override {
    if (skipping()) return skip_close();
    const Frame& frame = frames_.back();
    const unsigned required = frame.record == Record::kIndex      ? kIndexRequired
                              : frame.record == Record::kDocument ? kDocumentRequired
                                                                  : kLineRequired;
    // A document with path, size_bytes and lines but no sha256 has seen 0b10011; masked with
    // 0b11011 that stays 0b10011, so it is refused.
    if ((frame.seen & required) != required) return fail("a required member is missing");
    frames_.pop_back();
    if (frames_.empty()) return true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping()) return skip_open();
    if (in(Record::kIndex) && member_ == kDocumentsMember) return open(Record::kDocuments);
    if (in(Record::kDocument) && member_ == kLinesMember) return open(Record::kLines);
    if (in(Record::kLine) && member_ == kSymbolsMember) return open(Record::kSymbols);
    return fail("unexpected array");
  }
  bool end_array() override {
    if (skipping()) return skip_close();
    frames_.pop_back();
    // The array was the value of a member of the enclosing record, which is now complete.
    return taken();
  }

  bool key(string_t& k) override {
    if (skipping()) return true;
    // A key occurs only inside an object, so outside skipping there is an open frame, and it is an
    // index, document or line.
    Frame& frame = frames_.back();
    const int member = member_of(frame.record, k);
    if (member == kUnknown) {
      // Unknown names have no bit, so they are kept by name to find repeats. The list belongs to
      // the frame: two documents may each carry the same unknown member.
      for (const std::string& seen : frame.unknown) {
        if (seen == k) return fail("duplicate member");
      }
      frame.unknown.push_back(k);
      skip_depth_ = 0;
      skipping_value_ = true;
      return true;
    }
    if (frame.seen & (1u << member)) return fail("duplicate member");
    frame.seen |= 1u << member;
    member_ = member;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An earlier and more specific reason from fail is not overwritten.
    if (reason_.empty()) reason_ = ex.what();
    return false;
  }

  const std::string& reason() const { return reason_; }
  bool complete() const { return done_; }

 private:
  // One open object or array. The bits in seen follow the member numbers of its record; arrays
  // leave them at 0.
  struct Frame {
    Record record;
    unsigned seen = 0;
    std::vector<std::string> unknown;  // names of unknown members, for duplicates
  };

  // With no frame open, the reader stands at the top level, where only an object is accepted.
  bool in(Record record) const {
    return frames_.empty() ? record == Record::kTop : frames_.back().record == record;
  }
  // Looked up anew on each call, because adding a document or line may move the elements and leave
  // a kept reference dangling.
  IndexedDocument& document() { return index_.documents.back(); }
  IndexedLine& line() { return index_.documents.back().lines.back(); }

  // Clears the pending member, so one of the outer record is not taken for one of the inner.
  bool open(Record record) {
    frames_.push_back(Frame{record, 0, {}});
    member_ = kUnknown;
    return true;
  }
  // A member's value has been read.
  bool taken() {
    member_ = kUnknown;
    if (frames_.empty()) done_ = true;
    return true;
  }
  bool fail(std::string why) {
    if (reason_.empty()) reason_ = std::move(why);
    return false;
  }

  // Passing over the value of an unknown member.
  bool skipping() const { return skipping_value_; }
  // At depth 0 the scalar is itself the unknown member's value and ends the skipping; deeper down
  // it is only a part of it.
  bool skipped_scalar() {
    if (skip_depth_ == 0) skipping_value_ = false;
    return true;
  }
  bool skip_open() {
    ++skip_depth_;
    return true;
  }
  // For the value {"a":[1]} the depth goes 1, 2, 1, 0, and the return to 0 ends the skipping.
  bool skip_close() {
    if (--skip_depth_ == 0) skipping_value_ = false;
    return true;
  }

  ProjectIndex& index_;
  IndexReadLimits limits_;
  std::vector<Frame> frames_;
  // The member whose value is awaited, set by key and cleared once the value is stored.
  int member_ = kUnknown;
  std::uint64_t lines_ = 0;
  bool skipping_value_ = false;
  std::uint64_t skip_depth_ = 0;
  bool done_ = false;
  std::string reason_;
};

}  // namespace

// Returns the index only if the whole text was read; on failure the reason is stored if a place
// for it was given, and on success that place is left untouched. Version and digest are returned
// as found, so comparing them with expected values is up to the caller.
std::optional<ProjectIndex> parse_project_index(std::string_view text, IndexReadLimits limits,
                                                std::string* reason) {
  ProjectIndex index;
  // On success this zero has been replaced, since version is a required member.
  index.version = 0;
  IndexReader reader(index, limits);
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true);
  if (!ok) {
    if (reason) *reason = reader.reason();
    return std::nullopt;
  }
  return index;
}

}  // namespace zarim
