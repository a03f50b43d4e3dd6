/*
 * Turns a glob into tokens once, then answers path queries from them. compile lexes the glob into
 * items, cuts those at separators into components, writes the tokens, numbers the states of an
 * automaton over them and last picks a shape. matches answers the simple shapes by comparing
 * bytes; the rest pass cheap refusals and reach simulate, which reads the path one decoded
 * character at a time and keeps a set of live states. Glob and path go through the same
 * decode_char, so both sides agree on what one character is, even for broken UTF-8. Matching
 * changes nothing in the pattern.
 */
#include "desktop/src/search/glob_pattern.h"

#include <array>
#include <cstring>

#include "desktop/src/lib/unicode.h"

namespace zarim {
namespace {

// Bytes that are not part of valid UTF-8 decode to values past Unicode, one
// per byte, so they only ever equal themselves.
constexpr char32_t kInvalidByteBase = 0x110000;

// Reads one character at `pos` and moves `pos` past it; the caller must make sure that `pos` is
// inside the text. Every failure consumes exactly one byte, so the bytes after a broken lead byte
// are decoded again on their own and the loop over a text always advances. Example: C3 A9 gives 3
// << 6 | 0x29 = 0xE9, while C3 followed by "/" gives 0x1100C3 and leaves the "/" to be read next.
char32_t decode_char(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this many bytes. A longer encoding of a smaller value is refused
  // below, so a "/" spelled as E0 80 AF never decodes to a separator.
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || pos + len > n) {
    ++pos;
    return kInvalidByteBase + b0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kInvalidByteBase + b0;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalidByteBase + b0;
  }
  pos += len;
  return cp;
}

// The inverse of decode_char: a value past Unicode goes back to its single raw byte, so literals
// built from tokens hold the bytes that the glob had.
void append_char(std::string& out, char32_t c) {
  if (c >= kInvalidByteBase) {
    out += static_cast<char>(c - kInvalidByteBase);
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string_view glob) {
  // Lexing: characters, "?", single "*" marks, classes and separators.
  struct Item {
    Op op;
    bool star_mark = false;  // an unescaped "*"
    bool separator = false;
    Token token;
  };
  GlobPattern out;
  std::vector<Item> items;
  std::size_t pos = 0;
  while (pos < glob.size()) {
    const char c = glob[pos];
    if (c == '\\') {
      if (pos + 1 >= glob.size()) return std::nullopt;  // dangling escape
      ++pos;
      Item item{Op::kChar, false, false, {}};
      item.token.op = Op::kChar;
      item.token.ch = decode_char(glob, pos);
      // An escaped "/" still separates components. An escaped "*" is a kChar without star_mark, so
      // two of them never form a "**" component.
      item.separator = item.token.ch == '/';
      items.push_back(item);
      continue;
    }
    if (c == '*') {
      items.push_back(Item{Op::kStar, true, false, Token{Op::kStar}});
      ++pos;
      continue;
    }
    if (c == '?') {
      items.push_back(Item{Op::kAny, false, false, Token{Op::kAny}});
      ++pos;
      continue;
    }
    if (c == '[') {
      // A class up to its closing "]"; without one, "[" is a plain character.
      std::size_t j = pos + 1;
      bool negated = false;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
        negated = true;
        ++j;
      }
      // Ranges of all classes share one vector and are added before the class is known to be
      // closed. This start index delimits the token's slice and is the point to roll back to when
      // no "]" follows.
      const auto ranges_begin = static_cast<std::uint32_t>(out.ranges_.size());
      bool closed = false;
      bool first = true;
      bool broken = false;
      while (j < glob.size()) {
        // A "]" right after the opening or the negation mark is a member, so "[]]" is the class
        // holding "]".
        if (glob[j] == ']' && !first) {
          ++j;
          closed = true;
          break;
        }
        first = false;
        auto read_member = [&](char32_t& member) {
          if (glob[j] == '\\') {
            if (j + 1 >= glob.size()) return false;
            ++j;
          }
          member = decode_char(glob, j);
          return true;
        };
        char32_t lo = 0;
        if (!read_member(lo)) break;
        // A "-" forms a range only with a member after it. In "[a-]" it fails this test, and the
        // next round stores it as a member of its own.
        if (j + 1 < glob.size() && glob[j] == '-' && glob[j + 1] != ']') {
          ++j;
          char32_t hi = 0;
          if (!read_member(hi)) break;
          // Only remembered here, because the refusal applies to a closed class: "[z-a]" does not
          // compile, while "[z-a" without its "]" is plain text.
          if (hi < lo) broken = true;
          out.ranges_.push_back(Range{lo, hi});
        } else {
          out.ranges_.push_back(Range{lo, lo});
        }
      }
      if (closed) {
        if (broken) return std::nullopt;  // a reversed range
        Item item{Op::kClass, false, false, {}};
        item.token.op = Op::kClass;
        item.token.negated = negated;
        item.token.ranges_begin = ranges_begin;
        item.token.ranges_end = static_cast<std::uint32_t>(out.ranges_.size());
        items.push_back(item);
        pos = j;
        continue;
      }
      // Drops the ranges of the unclosed class. Only the "[" is consumed, so the characters after
      // it are lexed again with their usual meaning, and a "*" among them is still a wildcard.
      out.ranges_.resize(ranges_begin);
      Item item{Op::kChar, false, false, {}};
      item.token.op = Op::kChar;
      item.token.ch = '[';
      items.push_back(item);
      ++pos;
      continue;
    }
    Item item{Op::kChar, false, false, {}};
    item.token.op = Op::kChar;
    item.token.ch = decode_char(glob, pos);
    item.separator = item.token.ch == '/';
    items.push_back(item);
  }

  // Components between separators: a component of exactly two "*" crosses
  // directories; other runs of "*" are one "*".
  std::vector<std::pair<std::size_t, std::size_t>> components;  // [begin, end) into items
  {
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= items.size(); ++i) {
      // The round at items.size() closes the last component, so there is always at least one: an
      // empty glob gives one empty component, no tokens, and a literal that equals just the empty
      // path.
      if (i == items.size() || items[i].separator) {
        components.emplace_back(begin, i);
        begin = i + 1;
      }
    }
  }
  auto is_double_star = [&](const std::pair<std::size_t, std::size_t>& comp) {
    return comp.second - comp.first == 2 && items[comp.first].star_mark &&
           items[comp.first + 1].star_mark;
  };
  for (std::size_t ci = 0; ci < components.size(); ++ci) {
    const bool last = ci + 1 == components.size();
    const auto& comp = components[ci];
    if (is_double_star(comp)) {
      // "**" at the end (or alone) matches anything; elsewhere it absorbs the
      // separator after it and matches any run of whole directories.
      // "**/**/" is "**/": runs are kept to one token, so that every token
      // that matches nothing stands next to one that consumes a character
      // and a pattern has at most about three states per character it needs.
      const bool after_any_dirs = !out.tokens_.empty() && out.tokens_.back().op == Op::kAnyDirs;
      if (last) {
        if (after_any_dirs) out.tokens_.pop_back();  // "**/**" is "**"
        out.tokens_.push_back(Token{Op::kAnyAll});
      } else if (!after_any_dirs) {
        out.tokens_.push_back(Token{Op::kAnyDirs});
      }
      continue;
    }
    for (std::size_t i = comp.first; i < comp.second; ++i) {
      if (items[i].star_mark && !out.tokens_.empty() && i > comp.first && items[i - 1].star_mark) {
        continue;  // "***" or "a**b": one "*"
      }
      out.tokens_.push_back(items[i].token);
    }
    if (!last) {
      Token sep{Op::kChar};
      sep.ch = '/';
      out.tokens_.push_back(sep);
    }
  }

  // States: one per token, a second for each kAnyDirs, then the accepting one.
  out.state_of_token_.reserve(out.tokens_.size() + 1);
  std::uint32_t state = 0;
  for (const Token& token : out.tokens_) {
    out.state_of_token_.push_back(state);
    state += token.op == Op::kAnyDirs ? 2 : 1;
    if (token.op == Op::kChar || token.op == Op::kAny || token.op == Op::kClass) ++out.min_chars_;
  }
  // The extra entry gives the last token a successor, so simulate can read state_of_token_[ti + 1]
  // for every token; here that successor is the accepting state.
  out.state_of_token_.push_back(state);
  out.state_count_ = state + 1;
  out.token_of_state_.reserve(out.state_count_);
  for (std::uint32_t ti = 0; ti < out.tokens_.size(); ++ti) {
    out.token_of_state_.push_back(ti);
    if (out.tokens_[ti].op == Op::kAnyDirs) out.token_of_state_.push_back(ti);
  }
  out.token_of_state_.push_back(static_cast<std::uint32_t>(out.tokens_.size()));

  // Shapes with a direct answer, compared as bytes: only when every literal
  // character is a real one, so that the bytes compare as the characters do.
  auto chars_in = [&](std::size_t first, std::size_t last, bool allow_separator) {
    for (std::size_t i = first; i < last; ++i) {
      const Token& t = out.tokens_[i];
      // An invalid byte must not reach a byte comparison: a suffix of the lone byte A9 would match
      // a name ending in "é" (C3 A9), although the characters differ. Such globs stay general.
      // Separators are refused for the name shapes, whose literal is compared with the last
      // component.
      if (t.op != Op::kChar || (!allow_separator && t.ch == '/') || t.ch >= kInvalidByteBase) {
        return false;
      }
    }
    return true;
  };
  auto literal_in = [&](std::size_t first, std::size_t last) {
    std::string text;
    for (std::size_t i = first; i < last; ++i) append_char(text, out.tokens_[i].ch);
    return text;
  };
  const auto& t = out.tokens_;
  const std::size_t n = t.size();
  if (n == 1 && t[0].op == Op::kAnyAll) {
    out.shape_ = Shape::kEverything;
  } else if (chars_in(0, n, true)) {
    out.shape_ = Shape::kLiteral;
    out.literal_ = literal_in(0, n);
  } else if (n >= 2 && t[0].op == Op::kAnyDirs && chars_in(1, n, false)) {
    out.shape_ = Shape::kAnyDirLiteral;
    out.literal_ = literal_in(1, n);
  } else if (n >= 2 && t[0].op == Op::kAnyDirs && t[1].op == Op::kStar && chars_in(2, n, false)) {
    out.shape_ = Shape::kAnyDirSuffix;
    out.literal_ = literal_in(2, n);
  } else if (n >= 2 && t[0].op == Op::kAnyDirs && t[n - 1].op == Op::kStar &&
             chars_in(1, n - 1, false)) {
    out.shape_ = Shape::kAnyDirPrefix;
    out.literal_ = literal_in(1, n - 1);
  }
  if (out.shape_ == Shape::kGeneral) {
    std::size_t lead = 0;
    while (lead < n && t[lead].op == Op::kChar) ++lead;
    std::size_t trail = n;
    while (trail > lead && t[trail - 1].op == Op::kChar) --trail;
    out.required_prefix_ = literal_in(0, lead);
    out.required_suffix_ = literal_in(trail, n);
  }
  return out;
}

bool GlobPattern::token_accepts(const Token& token, char32_t c) const {
  switch (token.op) {
    case Op::kChar:
      return c == token.ch;
    case Op::kAny:
      return c != '/';
    case Op::kClass: {
      // Checked before the ranges, since a negated class such as "[!x]" would otherwise accept the
      // separator.
      if (c == '/') return false;
      bool in = false;
      for (std::uint32_t i = token.ranges_begin; i < token.ranges_end; ++i) {
        if (c >= ranges_[i].first && c <= ranges_[i].last) {
          in = true;
          break;
        }
      }
      return in != token.negated;
    }
    // The kinds that can take any number of characters have no single-character answer; simulate
    // handles them itself.
    default:
      return false;
  }
}

bool GlobPattern::matches(std::string_view path) const {
  switch (shape_) {
    case Shape::kEverything:
      return true;
    case Shape::kLiteral:
      return path == literal_;
    case Shape::kAnyDirLiteral:
      // The byte before the literal must be a separator. For "name", "a/name" has "/" at 6 - 4 - 1
      // = 1 and matches, while "aname" has "a" at 0 and does not. The size test comes first to
      // keep that index from going below zero.
      return path == literal_ || (path.size() > literal_.size() && path.ends_with(literal_) &&
                                  path[path.size() - literal_.size() - 1] == '/');
    case Shape::kAnyDirSuffix: {
      const std::size_t slash = path.rfind('/');
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      return name.ends_with(literal_);
    }
    case Shape::kAnyDirPrefix: {
      const std::size_t slash = path.rfind('/');
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      return name.starts_with(literal_);
    }
    case Shape::kGeneral:
      break;
  }
  if (path.size() < min_chars_) return false;  // bytes >= characters
  if (!path.starts_with(required_prefix_) || !path.ends_with(required_suffix_)) return false;
  return simulate(path);
}

bool GlobPattern::matches_by_simulation(std::string_view path) const {
  // compile builds tokens and states for every shape, which is why this works for all of them. It
  // leaves out the required prefix and suffix, so those are checked against the simulation too.
  if (path.size() < min_chars_) return false;
  return simulate(path);
}

bool GlobPattern::simulate(std::string_view path) const {
  // Two bit sets of states. Every epsilon move goes to a higher state, so one
  // ascending sweep closes a set.
  const std::size_t words = (state_count_ + 63) / 64;
  // Eight words for each set hold 512 states without a heap allocation; longer patterns use one
  // vector split into two halves.
  constexpr std::size_t kInlineWords = 8;
  std::array<std::uint64_t, 2 * kInlineWords> inline_bits{};
  std::vector<std::uint64_t> heap_bits;
  std::uint64_t* cur = inline_bits.data();
  std::uint64_t* next = inline_bits.data() + kInlineWords;
  if (words > kInlineWords) {
    heap_bits.assign(2 * words, 0);
    cur = heap_bits.data();
    next = heap_bits.data() + words;
  }
  // Maps a state to its token. `loop` tells the two states of a kAnyDirs apart: the entry state,
  // which may still match nothing, and the loop state, which is inside a directory run.
  auto token_of_state = [&](std::uint32_t s, bool& loop) -> std::size_t {
    const std::uint32_t ti = token_of_state_[s];
    loop = state_of_token_[ti] != s;
    return ti;
  };
  auto set = [](std::uint64_t* bits, std::uint32_t s) {
    bits[s / 64] |= std::uint64_t{1} << (s % 64);
  };
  auto test = [](const std::uint64_t* bits, std::uint32_t s) {
    return (bits[s / 64] >> (s % 64)) & 1;
  };
  const std::uint32_t accept = state_count_ - 1;
  auto close = [&](std::uint64_t* bits) {
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t done = 0;
      for (;;) {
        // Read again from bits[w] each round, because a move may set a higher bit in the word
        // being swept. `done` keeps each state from being handled twice.
        const std::uint64_t pending = bits[w] & ~done;
        if (pending == 0) break;
        const int bit = __builtin_ctzll(pending);
        done |= std::uint64_t{1} << bit;
        const auto s = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit));
        if (s == accept) continue;
        bool loop = false;
        const std::size_t ti = token_of_state(s, loop);
        const Op op = tokens_[ti].op;
        const std::uint32_t after = state_of_token_[ti + 1];
        if (op == Op::kStar || op == Op::kAnyAll) {
          set(bits, after);
        } else if (op == Op::kAnyDirs && !loop) {
          set(bits, s + 1);
          set(bits, after);
        }
      }
    }
  };

  std::fill(cur, cur + words, 0);
  set(cur, 0);
  // Needed before the first character, so that tokens which can match nothing are already passed:
  // this is how "*" matches an empty path.
  close(cur);
  std::size_t pos = 0;
  while (pos < path.size()) {
    const char32_t c = decode_char(path, pos);
    std::fill(next, next + words, 0);
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t pending = cur[w];
      while (pending != 0) {
        const int bit = __builtin_ctzll(pending);
        pending &= pending - 1;
        const auto s = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit));
        // Accepting consumes nothing, so a match that ends before the path does dies here. Only a
        // whole path can succeed.
        if (s == accept) continue;
        bool loop = false;
        const std::size_t ti = token_of_state(s, loop);
        const Token& token = tokens_[ti];
        const std::uint32_t after = state_of_token_[ti + 1];
        switch (token.op) {
          case Op::kChar:
          case Op::kAny:
          case Op::kClass:
            if (token_accepts(token, c)) set(next, after), any = true;
            break;
          case Op::kStar:
            if (c != '/') set(next, s), any = true;
            // A star stays in its own state, and the close after this step adds the state behind
            // it again.
            break;
          case Op::kAnyAll:
            set(next, s), any = true;
            break;
          case Op::kAnyDirs:
            if (loop) {
              set(next, s), any = true;
              if (c == '/') set(next, after);
            }
            break;
        }
      }
    }
    if (!any) return false;
    close(next);
    std::swap(cur, next);
  }
  return test(cur, accept) != 0;
}

}  // namespace zarim
