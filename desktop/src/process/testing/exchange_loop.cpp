// Test support: what a hostile repository's background run does to a folder
// that other runs are told to work in: exchanges the folder's name with a
// link's (renameat2 with RENAME_EXCHANGE: neither name is ever missing) as
// fast as it can, until a file named "stop" appears in its working directory
// or the given seconds have passed; the folder is then left at its own name.
// The file named last is made once the exchanges run.
//
//   zarim-exchange-loop <folder> <link> <seconds> <running-file>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zarim-exchange-loop <folder> <link> <seconds> <running-file>\n");
    return 2;
  }
  const char* folder = argv[1];
  const char* link = argv[2];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  unsigned long exchanges = 0;
  bool announced = false;
  while (true) {
    if (::renameat2(AT_FDCWD, folder, AT_FDCWD, link, RENAME_EXCHANGE) != 0) {
      std::perror("renameat2");
      return 1;
    }
    ++exchanges;
    if (!announced) {
      const int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      announced = true;
    }
    if (exchanges % 256 == 0 &&
        (::access("stop", F_OK) == 0 || std::chrono::steady_clock::now() >= until)) {
      break;
    }
  }
  struct stat st {};
  if (::lstat(folder, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::renameat2(AT_FDCWD, folder, AT_FDCWD, link, RENAME_EXCHANGE);
    ++exchanges;
  }
  std::printf("%lu exchanges\n", exchanges);
  return 0;
}
