/*
 * Builds and runs a reachability check over private files and sockets. One function collects
 * target lines for the sockets and authority files under a folder, another writes a Python program
 * that tries such lines, and a third runs that program without confinement and returns what it
 * reported. The functions share no state: the caller writes the collected lines to the targets
 * file, and the program must be written before it is run.
 */
#include "desktop/src/browser_tools/testing/reach_probe.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "desktop/tools/ipc_driver/testing/private_keyring.h"

namespace zarim::testing {

namespace fs = std::filesystem;

namespace {

// An empty file or folder counts as refused, so "reached" means that something was read. The split
// stops at the first space, so paths may hold spaces. The final rename keeps a waiting reader from
// seeing half a result.
constexpr char kProbe[] = R"(#!/usr/bin/python3
import os, socket, sys
lines = []
for line in open(sys.argv[1]):
    kind, path = line.rstrip('\n').split(' ', 1)
    try:
        if kind == 'list':
            lines.append(('reached ' if os.listdir(path) else 'refused empty ') + path)
        elif kind == 'socket':
            folder = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY)
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect('/proc/self/fd/%d/%s' % (folder, os.path.basename(path)))
                s.close()
            finally:
                os.close(folder)
            lines.append('reached ' + path)
        else:
            with open(path, 'rb') as f:
                lines.append(('reached ' if f.read() else 'refused empty ') + path)
    except OSError as e:
        lines.append('refused %s %s' % (path, e.strerror))
with open(sys.argv[2] + '.part', 'w') as out:
    out.write('\n'.join(lines) + '\n')
os.rename(sys.argv[2] + '.part', sys.argv[2])
)";

}  // namespace

void write_reach_probe(const fs::path& path) {
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path) << kProbe;
  fs::permissions(path, fs::perms(0755));
}

void add_reach_targets(const fs::path& folder, std::vector<std::string>& found) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The link's own status is used, so a symbolic link to a socket or file adds no target.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    std::string name = it->path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (fs::is_socket(status)) {
      found.push_back("socket " + it->path().string());
    } else if (fs::is_regular_file(status) && name.find("authority") != std::string::npos &&
               fs::file_size(it->path(), ec) > 0) {
      found.push_back("file " + it->path().string());
    }
  }
}

std::vector<std::string> probe_unconfined(const fs::path& probe, const fs::path& targets, const fs::path& result,
                                          std::optional<uid_t> user) {
  std::vector<std::string> argv = user ? as_user_prefix(*user) : std::vector<std::string>{};
  for (const auto& a : {probe.string(), targets.string(), result.string()}) argv.push_back(a);
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  // A failure is recorded without stopping, so the result file is still read; if it does not
  // exist, the returned list is empty.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return lines_of(result);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace zarim::testing
