// Build-time tool: makes the embedded asset table from the web folder, and turns
// binary files into objects the program links.
//
//   zarim-asset-pack pack --web-dir DIR [--file KEY=PATH]... [--global-script FILE]...
//                         [--quality 0..11] --out-source OUT.cpp --out-blob OUT.bin
//     Every regular file under DIR (names beginning with "." skipped) becomes the key
//     "/" + its relative path; --file adds one more key. Values are Brotli streams,
//     concatenated into OUT.bin; OUT.cpp holds the perfect-hash layout, the entries
//     (key, offset, length), the global script hashes (SHA-256 of each
//     --global-script file) and, per ".html" page, the hashes of its inline scripts,
//     and defines embedded_asset_table_data().
//
//   zarim-asset-pack png-rgba --in PNG --width W --height H --out RAW
//     Decodes a PNG to 8-bit RGBA; fails unless it is exactly W x H.
//
//   zarim-asset-pack embed --in FILE --symbol NAME --out-source OUT.cpp
//     OUT.cpp places FILE's bytes in read-only data between the C symbols NAME and
//     NAME_end.
//
// Output is reproducible: same input, same bytes.

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/assets/phf_builder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace fs = std::filesystem;
using namespace zarim;
using namespace zarim::assets;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "zarim-asset-pack: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) fail("cannot read " + path.string());
  return s.str();
}

void write_file(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fail("cannot write " + path.string() + ": " + ec.message());
}

// A C++ string literal for arbitrary bytes (octal escapes end after three digits,
// so the next character can never extend them).
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += "\\\\\\";  // escaped for the assembler, then for C++
    out += c;
  }
  return out;
}

std::string incbin_block(const std::string& symbol, const fs::path& file) {
  std::string path = asm_string(fs::absolute(file).string());
  std::string s;
  s += "__asm__(\".section .rodata\\n\"\n";
  s += "        \".balign 16\\n\"\n";
  s += "        \".globl " + symbol + "\\n\"\n";
  s += "        \".hidden " + symbol + "\\n\"\n";
  s += "        \"" + symbol + ":\\n\"\n";
  s += "        \".incbin \\\"" + path + "\\\"\\n\"\n";
  s += "        \".globl " + symbol + "_end\\n\"\n";
  s += "        \".hidden " + symbol + "_end\\n\"\n";
  s += "        \"" + symbol + "_end:\\n\"\n";
  s += "        \".byte 0\\n\"\n";
  s += "        \".previous\\n\");\n";
  s += "extern \"C\" const unsigned char " + symbol + "[];\n";
  s += "extern \"C\" const unsigned char " + symbol + "_end[];\n";
  return s;
}

std::string brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view data) {
  Sha256Digest d = sha256(data);
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(d.data(), d.size())) + "'";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Hashes of the inline (no "src" attribute) script elements of a page: the page is
// served under a policy that runs only listed scripts.
std::vector<std::string> inline_script_hashes(std::string_view page) {
  std::vector<std::string> hashes;
  const std::string lower = ascii_lower(page);
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string_view tag = std::string_view(lower).substr(pos, tag_end - pos);
    std::size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool external = false;
    for (std::size_t a = tag.find("src"); a != std::string_view::npos; a = tag.find("src", a + 3)) {
      char before = tag[a - 1];
      std::size_t after = a + 3;
      while (after < tag.size() && tag[after] == ' ') ++after;
      if ((before == ' ' || before == '\t' || before == '\n') && after < tag.size() &&
          tag[after] == '=') {
        external = true;
      }
    }
    if (!external) {
      std::string_view body = page.substr(tag_end + 1, close - tag_end - 1);
      if (!body.empty()) hashes.push_back(sha256_source(body));
    }
    pos = close;
  }
  return hashes;
}

std::string displacements_array(const std::string& name, const std::vector<Displacement>& ds) {
  if (ds.empty()) return "";
  std::string s = "constexpr Displacement " + name + "[] = {\n";
  for (const auto& d : ds) {
    s += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
  }
  return s + "};\n";
}

std::string span_of(const std::string& name, bool empty) {
  return empty ? "{}" : "std::span(" + name + ")";
}

int run_pack(const std::map<std::string, std::vector<std::string>>& args) {
  auto one = [&](const char* name) -> std::string {
    auto it = args.find(name);
    if (it == args.end() || it->second.size() != 1) fail(std::string("need one --") + name);
    return it->second[0];
  };
  auto many = [&](const char* name) {
    auto it = args.find(name);
    return it == args.end() ? std::vector<std::string>{} : it->second;
  };
  int quality = 11;
  if (args.count("quality")) quality = std::stoi(one("quality"));
  const fs::path out_source = one("out-source");
  const fs::path out_blob = one("out-blob");

  std::map<std::string, fs::path> files;  // key -> source file
  const fs::path web_dir = one("web-dir");
  if (!fs::is_directory(web_dir)) fail("not a folder: " + web_dir.string());
  for (auto it = fs::recursive_directory_iterator(web_dir);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), web_dir).generic_string();
    files[key] = it->path();
  }
  for (const auto& pair : many("file")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || pair.empty() || pair[0] != '/') {
      fail("--file wants /KEY=PATH, got " + pair);
    }
    std::string key = pair.substr(0, eq);
    if (files.count(key)) fail("key given twice: " + key);
    files[key] = pair.substr(eq + 1);
  }
  if (files.empty()) fail("no files to pack");
  if (!files.count("/index.html")) fail("the web folder has no index.html");

  std::vector<std::string> keys;
  for (const auto& [key, path] : files) keys.push_back(key);
  auto layout = build_phf_layout(keys);
  if (!layout) fail("no perfect-hash layout found");

  // Entries in slot order; the blob holds their streams in the same order.
  std::vector<std::size_t> key_at_slot(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) key_at_slot[layout->slot_of_key[i]] = i;
  std::string blob;
  std::string entries = "constexpr AssetRecord kEntries[] = {\n";
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    const std::string& key = keys[key_at_slot[slot]];
    std::string content = read_file(files[key]);
    if (key.ends_with(".html")) page_hashes[key] = inline_script_hashes(content);
    std::string compressed = brotli_compress(content, quality);
    if (blob.size() + compressed.size() > 0xffffffffu) fail("assets exceed 4 GiB");
    entries += "    {" + cpp_literal(key) + ", " + std::to_string(blob.size()) + "u, " +
               std::to_string(compressed.size()) + "u},\n";
    blob += compressed;
  }
  entries += "};\n";

  std::string globals;
  std::vector<std::string> global_scripts = many("global-script");
  std::sort(global_scripts.begin(), global_scripts.end());
  for (const auto& script : global_scripts) {
    globals += "    {CspHashKind::kScript, " + cpp_literal(sha256_source(read_file(script))) + "},\n";
  }

  std::vector<std::string> page_keys;
  for (const auto& [key, hashes] : page_hashes) page_keys.push_back(key);
  auto page_layout = build_phf_layout(page_keys, layout->hash_key ^ 0x5a5a5a5a5a5a5a5aULL);
  if (!page_layout) fail("no perfect-hash layout found for pages");
  std::vector<std::size_t> page_at_slot(page_keys.size());
  for (std::size_t i = 0; i < page_keys.size(); ++i) page_at_slot[page_layout->slot_of_key[i]] = i;
  std::string page_arrays, pages = "constexpr PageHashes kPages[] = {\n";
  for (std::size_t slot = 0; slot < page_keys.size(); ++slot) {
    const std::string& key = page_keys[page_at_slot[slot]];
    const auto& hashes = page_hashes[key];
    std::string name = "kPageHashes" + std::to_string(slot);
    if (!hashes.empty()) {
      page_arrays += "constexpr CspHash " + name + "[] = {\n";
      for (const auto& h : hashes) {
        page_arrays += "    {CspHashKind::kScript, " + cpp_literal(h) + "},\n";
      }
      page_arrays += "};\n";
    }
    pages += "    {" + cpp_literal(key) + ", " + span_of(name, hashes.empty()) + "},\n";
  }
  pages += "};\n";

  std::string src;
  src += "// Generated by zarim-asset-pack from the web folder; do not edit.\n";
  src += "#include <span>\n\n#include \"desktop/assets/embedded_assets.h\"\n\n";
  src += incbin_block("zarim_embedded_assets_blob", out_blob);
  src += "\nnamespace zarim::assets {\nnamespace {\n\n";
  src += "constexpr std::uint64_t kHashKey = " + std::to_string(layout->hash_key) + "ull;\n";
  src += displacements_array("kDisplacements", layout->displacements);
  src += entries;
  src += "constexpr std::size_t kBlobSize = " + std::to_string(blob.size()) + "u;\n";
  if (!globals.empty()) src += "constexpr CspHash kGlobalHashes[] = {\n" + globals + "};\n";
  src += "constexpr std::uint64_t kPageHashKey = " + std::to_string(page_layout->hash_key) +
         "ull;\n";
  src += displacements_array("kPageDisplacements", page_layout->displacements);
  src += page_arrays + pages;
  src += "\n}  // namespace\n\n";
  src += "AssetTableData embedded_asset_table_data() {\n";
  src += "  AssetTableData d;\n";
  src += "  d.hash_key = kHashKey;\n";
  src += "  d.displacements = std::span(kDisplacements);\n";
  src += "  d.entries = std::span(kEntries);\n";
  src += "  d.blob = std::span<const std::uint8_t>(zarim_embedded_assets_blob, kBlobSize);\n";
  src += "  d.global_hashes = " + span_of("kGlobalHashes", globals.empty()) + ";\n";
  src += "  d.page_hash_key = kPageHashKey;\n";
  src += "  d.page_displacements = std::span(kPageDisplacements);\n";
  src += "  d.pages = std::span(kPages);\n";
  src += "  return d;\n}\n\n}  // namespace zarim::assets\n";

  write_file(out_blob, blob);
  write_file(out_source, src);
  return 0;
}

int run_png_rgba(const std::map<std::string, std::vector<std::string>>& args) {
  auto one = [&](const char* name) -> std::string {
    auto it = args.find(name);
    if (it == args.end() || it->second.size() != 1) fail(std::string("need one --") + name);
    return it->second[0];
  };
  const std::string input = read_file(one("in"));
  const auto width = static_cast<png_uint_32>(std::stoul(one("width")));
  const auto height = static_cast<png_uint_32>(std::stoul(one("height")));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, input.data(), input.size())) {
    fail("not a PNG: " + one("in"));
  }
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    fail("the image is not " + std::to_string(width) + " x " + std::to_string(height));
  }
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    fail(std::string("cannot decode the PNG: ") + image.message);
  }
  write_file(one("out"), pixels);
  return 0;
}

int run_embed(const std::map<std::string, std::vector<std::string>>& args) {
  auto one = [&](const char* name) -> std::string {
    auto it = args.find(name);
    if (it == args.end() || it->second.size() != 1) fail(std::string("need one --") + name);
    return it->second[0];
  };
  const std::string symbol = one("symbol");
  for (char c : symbol) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) fail("bad symbol " + symbol);
  }
  if (!fs::is_regular_file(one("in"))) fail("not a file: " + one("in"));
  std::string src = "// Generated by zarim-asset-pack; do not edit.\n";
  src += incbin_block(symbol, one("in"));
  write_file(one("out-source"), src);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: zarim-asset-pack pack|png-rgba|embed --option value ...");
  std::map<std::string, std::vector<std::string>> args;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) fail("bad argument " + name);
    args[name.substr(2)].push_back(argv[i + 1]);
  }
  std::string mode = argv[1];
  if (mode == "pack") return run_pack(args);
  if (mode == "png-rgba") return run_png_rgba(args);
  if (mode == "embed") return run_embed(args);
  fail("unknown mode " + mode);
}
