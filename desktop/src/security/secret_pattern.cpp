#include "desktop/src/security/secret_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "desktop/src/lib/secret_buffer.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/provider_key_prefixes.h"
#include "desktop/src/security/secret_pattern_internal.h"

namespace zarim {

namespace {

// The forms, tried in this order at each position (leftmost start first, then
// the first form that matches there). The literal prefixes and marker lines
// are those their vendors and standards publish; this table is the one place
// they are written. Free-spacing syntax: blanks are escaped, and [0-9] is
// written rather than \d, which would take digits of every script.
//
// Key blocks run to the first end line of their kind, or to the end of the
// text when there is none; their bodies are written as possessive runs
// (anything but "-", or a "-" that does not begin an end line) so that a long
// block costs one step per hyphen, not per character.
struct SecretForm {
  std::string_view name;
  std::string_view pattern;
};

constexpr SecretForm kSecretForms[] = {
    {"PEM private-key block",
     R"(-----BEGIN\ (?:RSA\ |EC\ |DSA\ |OPENSSH\ |ENCRYPTED\ )?PRIVATE\ KEY-----)"
     R"((?:[^-]++|-(?!----END\ (?:RSA\ |EC\ |DSA\ |OPENSSH\ |ENCRYPTED\ )?PRIVATE\ KEY-----))*+)"
     R"((?:-----END\ (?:RSA\ |EC\ |DSA\ |OPENSSH\ |ENCRYPTED\ )?PRIVATE\ KEY-----)?)"},
    {"OpenPGP private-key block",
     R"(-----BEGIN\ PGP\ PRIVATE\ KEY\ BLOCK-----)"
     R"((?:[^-]++|-(?!----END\ PGP\ PRIVATE\ KEY\ BLOCK-----))*+)"
     R"((?:-----END\ PGP\ PRIVATE\ KEY\ BLOCK-----)?)"},
    {"AI-provider secret API key",
     R"(\bsk-(?:(?:proj|svcacct|admin|ant)-)?[A-Za-z0-9_-]{20,256}\b)"},
    {"GitHub classic token (ghp, gho, ghu, ghs, ghr)",
     R"(\bgh[pousr]_[A-Za-z0-9]{30,256}\b)"},
    {"GitHub fine-grained personal access token",
     R"(\bgithub_pat_[A-Za-z0-9_]{40,256}\b)"},
    {"AWS access key id (long-term, temporary)",
     R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"JSON Web Token",
     R"(\beyJ[A-Za-z0-9_-]{8,2048}\.[A-Za-z0-9_-]{8,2048}\.[A-Za-z0-9_-]{8,2048}\b)"},
    {"HTTP bearer value",
     R"(\b(?i:bearer)(?:\ |\t|%20)+(?:\\?["']|%22|%27)?[A-Za-z0-9._~+/-]{16,512}={0,2}(?:\\?["']|%22|%27)?)"},
    {"Google API key",
     R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
    {"Stripe secret or restricted key (live, test)",
     R"(\b[rs]k_(?:live|test)_[A-Za-z0-9]{20,256}\b)"},
    {"Slack token (bot, user, app access, app refresh, session)",
     R"(\bxox[baprs]-[A-Za-z0-9-]{20,256}\b)"},
};

constexpr std::size_t kFormCount = std::size(kSecretForms);

// The provider's key form is written once more, as plain prefixes, for the
// runner link's redaction; the two must name the same keys.
static_assert(kSecretForms[2].pattern.substr(2, 3) == kProviderSecretKeyPrefix);
static_assert(kSecretForms[2].pattern.substr(2, 2) == kProviderProjectKeyPrefix.substr(0, 2));

// The forms compiled one by one. A leftmost-first search of their alternation
// is the earliest start among the forms' own leftmost matches, the earlier
// form winning a tie; searched this way each form is found by the engine's
// fast scan for its literal prefix instead of trying every form at every
// position.
struct CompiledForms {
  std::array<pcre2_code*, kFormCount> codes{};
};

const CompiledForms& compiled_forms() {
  static const CompiledForms forms = [] {
    CompiledForms f;
    for (std::size_t i = 0; i < kFormCount; ++i) {
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      const std::string_view pattern = kSecretForms[i].pattern;
      f.codes[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_EXTENDED, &error_code,
                                 &error_offset, nullptr);
      if (f.codes[i] == nullptr) {
        std::fprintf(stderr, "high-confidence secret regex must compile\n");
        std::abort();
      }
      // Without the JIT (no executable memory) the interpreter matches the same.
      pcre2_jit_compile(f.codes[i], PCRE2_JIT_COMPLETE);
    }
    return f;
  }();
  return forms;
}

// Per-thread scratch space, so matching takes no lock.
class MatchScratch {
 public:
  MatchScratch()
      : data_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)) {
    if (context_ != nullptr && stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~MatchScratch() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_match_data* data() const { return data_; }
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

enum class Found { kMatch, kNone, kGaveUp };

struct Search {
  Found found = Found::kNone;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Form `form`'s leftmost match from `start` in valid UTF-8; `context` null for
// the thread's own.
Search search_form(std::size_t form, std::string_view subject, std::size_t start,
                   pcre2_match_context* context) {
  MatchScratch& s = scratch();
  Search out;
  if (s.data() == nullptr) {
    out.found = Found::kGaveUp;
    return out;
  }
  static const char kEmpty[1] = {0};
  const char* bytes = subject.empty() ? kEmpty : subject.data();
  int rc = pcre2_match(compiled_forms().codes[form], reinterpret_cast<PCRE2_SPTR>(bytes),
                       subject.size(), start, PCRE2_NO_UTF_CHECK, s.data(),
                       context != nullptr ? context : s.context());
  if (rc == PCRE2_ERROR_NOMATCH) return out;
  if (rc < 0) {
    out.found = Found::kGaveUp;
    return out;
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data());
  out.found = Found::kMatch;
  out.begin = ovector[0];
  out.end = ovector[1];
  return out;
}

// Successive leftmost-first searches over one text. Each form's last answer
// is kept while it still lies at or after the next start: a form without a
// match before its found start has none there from any later start either,
// and its match there does not depend on where the search began.
class Searcher {
 public:
  Searcher(std::string_view subject, pcre2_match_context* context)
      : subject_(subject), context_(context) {}

  Search next(std::size_t start) {
    Search best;
    for (std::size_t i = 0; i < kFormCount; ++i) {
      Search& c = cache_[i];
      if (!known_[i] || (c.found == Found::kMatch && c.begin < start)) {
        c = search_form(i, subject_, start, context_);
        known_[i] = true;
      }
      if (c.found == Found::kGaveUp) return c;
      if (c.found == Found::kMatch && (best.found == Found::kNone || c.begin < best.begin)) best = c;
    }
    return best;
  }

 private:
  std::string_view subject_;
  pcre2_match_context* context_;
  std::array<Search, kFormCount> cache_{};
  std::array<bool, kFormCount> known_{};
};

// The text with each invalid UTF-8 sequence (its maximal subpart) replaced by
// U+FFFD.
SecretString utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < n) {
    std::int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return SecretString(std::move(out));
}

bool contains_in_valid(std::string_view text, pcre2_match_context* context = nullptr) {
  for (std::size_t i = 0; i < kFormCount; ++i) {
    if (search_form(i, text, 0, context).found != Found::kNone) return true;
  }
  return false;
}

std::string redact_valid(std::string_view text, pcre2_match_context* context = nullptr) {
  constexpr std::string_view kRedacted = "[REDACTED]";
  std::string out;
  out.reserve(text.size());
  Searcher searcher(text, context);
  std::size_t pos = 0;
  while (pos < text.size()) {
    Search s = searcher.next(pos);
    if (s.found == Found::kNone) break;
    if (s.found == Found::kGaveUp) {
      out += kRedacted;
      return out;
    }
    out.append(text, pos, s.begin - pos);
    out += kRedacted;
    pos = s.end;
    if (s.end == s.begin) break;  // cannot happen: every form is non-empty
  }
  if (pos < text.size()) out.append(text, pos, std::string_view::npos);
  return out;
}

// A match context with its own step limit and the JIT stack of the thread.
class LimitedContext {
 public:
  explicit LimitedContext(std::uint32_t match_limit)
      : context_(pcre2_match_context_copy(scratch().context())) {
    pcre2_set_match_limit(context_, match_limit);
  }
  ~LimitedContext() { pcre2_match_context_free(context_); }
  LimitedContext(const LimitedContext&) = delete;
  LimitedContext& operator=(const LimitedContext&) = delete;
  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_;
};

}  // namespace

namespace secret_pattern_detail {

bool contains_with_match_limit(std::string_view data, std::uint32_t match_limit) {
  LimitedContext context(match_limit);
  return contains_in_valid(data, context.get());
}

std::string redact_with_match_limit(std::string_view text, std::uint32_t match_limit) {
  LimitedContext context(match_limit);
  return redact_valid(text, context.get());
}

}  // namespace secret_pattern_detail

void compile_secret_regex() { compiled_forms(); }

bool contains_secret(std::string_view data) {
  if (is_valid_utf8(data)) return contains_in_valid(data);
  SecretString decoded = utf8_lossy(data);
  return contains_in_valid(decoded.view());
}

bool contains_secret(std::span<const std::uint8_t> data) {
  return contains_secret(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string redact_secrets(std::string_view text) {
  if (is_valid_utf8(text)) return redact_valid(text);
  SecretString decoded = utf8_lossy(text);
  return redact_valid(decoded.view());
}

}  // namespace zarim
