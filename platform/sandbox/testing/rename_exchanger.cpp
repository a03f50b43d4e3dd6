// What a confined run racing a check that finds places by name would do:
// exchanges two names of its folder (renameat2, RENAME_EXCHANGE) in a tight
// loop. Prints "exchanging" once the first exchange is made; ends when its
// standard input ends (the test closed it, or the test itself ended), printing
// how many exchanges it made.
//   zarim-rename-exchanger NAME OTHER

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zarim-rename-exchanger NAME OTHER\n");
    return 2;
  }
  pollfd input{STDIN_FILENO, POLLIN, 0};
  unsigned long exchanges = 0;
  for (;;) {
    if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
      fprintf(stderr, "exchanging %s and %s: %s\n", argv[1], argv[2], strerror(errno));
      return 1;
    }
    if (++exchanges == 1) {
      printf("exchanging\n");
      fflush(stdout);
    }
    // Looked at now and then only: the exchanges are what the loop is for.
    if (exchanges % 64 == 0 && ::poll(&input, 1, 0) != 0) break;
  }
  printf("%lu exchanges\n", exchanges);
  return 0;
}
