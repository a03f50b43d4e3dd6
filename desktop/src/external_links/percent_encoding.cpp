#include "desktop/src/external_links/percent_encoding.h"

#include <cstdint>

namespace zarim::url {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void append_percent_byte(std::string& out, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

bool in_percent_encode_set(char32_t cp, PercentEncodeSet set) {
  // C0 controls and everything above "~".
  if (cp <= 0x1F || cp > 0x7E) return true;
  switch (set) {
    case PercentEncodeSet::kC0Control:
      return false;
    case PercentEncodeSet::kFragment:
      return cp == ' ' || cp == '"' || cp == '<' || cp == '>' || cp == '`';
    case PercentEncodeSet::kQuery:
      return cp == ' ' || cp == '"' || cp == '#' || cp == '<' || cp == '>';
    case PercentEncodeSet::kSpecialQuery:
      return in_percent_encode_set(cp, PercentEncodeSet::kQuery) || cp == '\'';
    case PercentEncodeSet::kPath:
      return in_percent_encode_set(cp, PercentEncodeSet::kQuery) || cp == '?' || cp == '^' ||
             cp == '`' || cp == '{' || cp == '}';
    case PercentEncodeSet::kUserinfo:
      return in_percent_encode_set(cp, PercentEncodeSet::kPath) || cp == '/' || cp == ':' ||
             cp == ';' || cp == '=' || cp == '@' || (cp >= '[' && cp <= '^') || cp == '|';
    case PercentEncodeSet::kComponent:
      return in_percent_encode_set(cp, PercentEncodeSet::kUserinfo) || (cp >= '$' && cp <= '&') ||
             cp == '+' || cp == ',';
    case PercentEncodeSet::kFormUrlencoded:
      return in_percent_encode_set(cp, PercentEncodeSet::kComponent) || cp == '!' ||
             (cp >= '\'' && cp <= ')') || cp == '~';
  }
  return true;
}

void append_percent_encoded(std::string& out, char32_t cp, PercentEncodeSet set) {
  if (!in_percent_encode_set(cp, set)) {
    out += static_cast<char>(cp);
    return;
  }
  std::string bytes;
  append_utf8(bytes, cp);
  for (char b : bytes) append_percent_byte(out, static_cast<std::uint8_t>(b));
}

bool decode_utf8(std::string_view text, std::u32string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<std::uint8_t>(text[i]);
    char32_t cp;
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, len = 2, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, len = 3, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<std::uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

std::string percent_encode(std::string_view utf8, PercentEncodeSet set, bool space_as_plus) {
  std::u32string cps;
  std::string out;
  if (!decode_utf8(utf8, cps)) cps.clear();
  for (char32_t cp : cps) {
    if (space_as_plus && cp == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, cp, set);
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) &&
        is_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  static constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, cp = b & 0x07;
      } else {
        append_utf8(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it starts the next sequence.
      cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0, needed = 0, seen = 0;
    }
  }
  if (needed != 0) append_utf8(out, kReplacement);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view sequence = input.substr(start, end - start);
    start = end + 1;
    if (sequence.empty()) continue;
    std::string name;
    std::string value;
    if (auto eq = sequence.find('='); eq != std::string_view::npos) {
      name = sequence.substr(0, eq);
      value = sequence.substr(eq + 1);
    } else {
      name = sequence;
    }
    for (auto* s : {&name, &value}) {
      for (char& c : *s)
        if (c == '+') c = ' ';
      *s = utf8_decode_lossy(percent_decode(*s));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(name, PercentEncodeSet::kFormUrlencoded, true);
    out += '=';
    out += percent_encode(value, PercentEncodeSet::kFormUrlencoded, true);
  }
  return out;
}

}  // namespace zarim::url
