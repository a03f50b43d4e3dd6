#pragma once
// Test support: a terminal multiplexer server of the user's, the folder a
// hostile run of a workspace points a link at to reach the user's socket.
// Header-only; for tests.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zarim::testing {

// A server listening at `socket` with one session that only waits, ended
// with the test: its socket removed, and its folder too when this made it
// (the user's and 0700, as tmux makes its own). Its commands run as the user
// (`as_user`, empty for root), outside any multiplexer the suite itself may
// run in, and read no configuration.
class TmuxServer {
 public:
  TmuxServer(std::vector<std::string> as_user, uid_t uid, std::filesystem::path socket)
      : as_user_(std::move(as_user)), socket_(std::move(socket)) {
    namespace fs = std::filesystem;
    std::error_code ec;
    made_folder_ = fs::create_directory(folder(), ec);
    if (made_folder_) {
      fs::permissions(folder(), fs::perms::owner_all, ec);
      if (::chown(folder().c_str(), uid, uid) != 0) return;
    }
    started_ = tmux("new-session -d 'sleep 600'") == 0 && fs::exists(socket_);
  }
  ~TmuxServer() {
    end();
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    if (made_folder_) std::filesystem::remove(folder(), ec);
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  bool started() const { return started_; }
  const std::filesystem::path& socket() const { return socket_; }
  std::filesystem::path folder() const { return socket_.parent_path(); }
  void end() const { (void)tmux("kill-server"); }

  // tmux's command line, up to its command, for a server at `socket` (this
  // one's, say, seen through another mount of its folder).
  static std::string client(const std::filesystem::path& socket) {
    return "SHELL=/bin/sh /usr/bin/tmux -f /dev/null -S " + socket.string();
  }

 private:
  int tmux(const std::string& command) const {
    std::string line;
    for (const auto& word : as_user_) line += word + " ";
    return std::system((line + "/usr/bin/env -u TMUX -u TMUX_TMPDIR " + client(socket_) + " " + command +
                        " </dev/null >/dev/null 2>&1")
                           .c_str());
  }
  std::vector<std::string> as_user_;
  std::filesystem::path socket_;
  bool made_folder_ = false;
  bool started_ = false;
};

// The files a run made ("ran-…") in `folder`.
inline std::vector<std::string> runs_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("ran-")) out.push_back(name);
  }
  return out;
}

}  // namespace zarim::testing
