/*
 * Gathers candidate directories from several sources in a fixed order and joins the accepted ones
 * into one PATH string. The order is the PATH variable, the system list file, the files of the
 * list directory, the fixed directories and last the tool directories under HOME. Each candidate
 * goes through Candidates::add, which makes it canonical, checks it and drops repeats, so the
 * earliest source decides the position of a directory that several name. Rejected candidates are
 * passed over silently; only a colon in an accepted one fails the whole result.
 */
#include "desktop/src/process/trusted_path.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxPathListBytes = 65536;

struct Candidates {
  const TrustedPathSources& sources;
  std::vector<fs::path> list;

  void add(const std::string& candidate) {
    if (candidate.empty() || candidate.front() != '/') return;
    // realpath allocates its result with malloc, so the pointer is released with free; a missing
    // path gives null and is dropped.
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(candidate.c_str(), nullptr), &free);
    if (!resolved) return;
    struct stat st {};
    if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!safe(st)) return;
    fs::path canonical(resolved.get());
    if (std::find(list.begin(), list.end(), canonical) != list.end()) return;  // compares components
    list.push_back(std::move(canonical));
  }

  // Judges the owner and mode bits of the resolved directory. With an application group of 1000, a
  // root-owned directory of mode 0775 is kept for group 0 or 1000 and refused for group 100; mode
  // 1777 is refused, since the sticky bit does not offset write access for others.
  bool safe(const struct stat& st) const {
    if (st.st_uid != 0 && st.st_uid != sources.app_uid) return false;
    if (st.st_mode & S_IWOTH) return false;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != sources.app_gid) return false;
    return true;
  }

  void read_path_list_file(const fs::path& path) {
    struct stat st {};
    // lstat does not follow a link, so even a link to an acceptable list is refused as not being a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxPathListBytes) {
      return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return;
    std::string all = text.str();
    // The size is tested again on the text actually read, as the file may have grown since lstat.
    // One invalid byte sequence discards the whole list, not just its line.
    if (all.size() > kMaxPathListBytes || !is_valid_utf8(all)) return;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim_unicode_white_space(line);
      if (line.empty()) continue;
      bool control = false;
      // The loop header has no step because utf8_next itself moves pos past each code point.
      for (std::size_t pos = 0; !control && pos < line.size();) control = is_c0_or_c1_control(utf8_next(line, pos));
      if (!control) add(std::string(line));
    }
  }

  // The entries of a directory (unreadable ones skipped), as full paths in
  // byte order of their names; `directories_only` keeps entries that are
  // directories themselves (a link to one is not).
  static std::vector<fs::path> entries(const fs::path& dir, bool directories_only) {
    std::vector<fs::path> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return out;
    while (struct dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path full = dir / name;
      if (directories_only) {
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      }
      out.push_back(std::move(full));
    }
    // Names are compared as text, so among tool versions 9.1.0 comes after 18.0.0 and 20.1.0.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    return out;
  }

  void read_path_list_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return;
    }
    for (const auto& file : entries(dir, false)) read_path_list_file(file);
  }

  void add_versioned_tool_dirs(const fs::path& base, const fs::path& suffix) {
    for (const auto& dir : entries(base, true)) add((dir / suffix).string());
  }
};

}  // namespace

TrustedPathSources current_trusted_path_sources() {
  TrustedPathSources s;
  if (const char* p = std::getenv("PATH")) s.path_env = p;
  if (const char* h = std::getenv("HOME")) s.home_env = h;
  s.app_uid = ::geteuid();
  s.app_gid = ::getegid();
  return s;
}

std::optional<std::string> build_trusted_path(const TrustedPathSources& sources) {
  Candidates c{sources, {}};
  if (sources.path_env) {
    const std::string& path = *sources.path_env;
    std::size_t start = 0;
    // With <= the piece after a trailing colon is visited too; it is empty and add ignores it. At
    // the last piece end is path.size(), so start becomes one more and the loop ends.
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      c.add(path.substr(start, end - start));
      start = end + 1;
    }
  }
  c.read_path_list_file(sources.paths_file);
  c.read_path_list_dir(sources.paths_dir);
  for (const auto& dir : sources.fixed_dirs) c.add(dir.string());
  if (sources.home_env && !sources.home_env->empty() && sources.home_env->front() == '/') {
    fs::path home(*sources.home_env);
    for (const char* sub : {".cargo/bin", ".local/bin", ".volta/bin"}) c.add((home / sub).string());
    c.add_versioned_tool_dirs(home / ".nvm/versions/node", "bin");
    c.add_versioned_tool_dirs(home / ".local/share/fnm/node-versions", "installation/bin");
    c.add_versioned_tool_dirs(home / "Library/Application Support/fnm/node-versions", "installation/bin");
  }
  std::string joined;
  for (const auto& dir : c.list) {
    const std::string text = dir.string();
    // A directory named /a:b would be read back as the two entries /a and b, so no path at all is
    // given. An empty string, by contrast, means that nothing was kept.
    if (text.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined.push_back(':');
    joined += text;
  }
  return joined;
}

}  // namespace zarim
