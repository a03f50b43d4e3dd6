// Test support, preloaded into a test's own gnome-keyring daemon: while the
// file named by ZARIM_KEYRING_KILL_TRIGGER exists, holding "<mode> <n>", the
// daemon's nth rename of a keyring file from then on kills it, right before
// the rename (mode "before") or right after it ("after"), so a test can end
// the daemon inside a given write, the item saved or not, without timing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// 0: not armed or not yet; 1: kill before the rename; 2: kill after it.
static int armed_mode(const char* target) {
  const char* trigger = getenv("ZARIM_KEYRING_KILL_TRIGGER");
  size_t n = strlen(target);
  if (trigger == NULL || n < 8 || strcmp(target + n - 8, ".keyring") != 0) return 0;
  FILE* in = fopen(trigger, "re");
  if (in == NULL) return 0;
  char mode[8] = {0};
  int nth = 0;
  int fields = fscanf(in, "%7s %d", mode, &nth);
  fclose(in);
  if (fields != 2 || nth < 1) return 0;
  if (nth > 1) {
    FILE* out = fopen(trigger, "we");
    if (out != NULL) {
      fprintf(out, "%s %d", mode, nth - 1);
      fclose(out);
    }
    return 0;
  }
  unlink(trigger);
  return strcmp(mode, "after") == 0 ? 2 : 1;
}

static int finish(int mode, int result) {
  if (mode == 2 && result == 0) raise(SIGKILL);
  return result;
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int mode = armed_mode(to);
  if (mode == 1) raise(SIGKILL);
  return finish(mode, real(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  int mode = armed_mode(to);
  if (mode == 1) raise(SIGKILL);
  return finish(mode, real(from_dir, from, to_dir, to));
}
