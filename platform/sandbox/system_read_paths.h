#pragma once
// What a run whose reading is limited (launcher_options.h: --read, --exec)
// may read of the system besides the paths it is given, and the one program
// it may execute besides them. Measured with `strace -f` of git (status, diff,
// log, show, blame, branch) and of the nested display server starting (with
// its keymap compiler): each entry below is one those programs open.
//
//   /usr            programs, shared libraries, locales and character-set
//                   converters, time zones, git's own programs and templates,
//                   keymaps, fonts and the X protocol names
//   /lib, /lib64    the loader's search path where /usr is not merged (links
//                   into /usr where it is)
//   /etc/ld.so.cache, /etc/ld.so.preload   the loader's
//   /etc/localtime  libc's time zone (dates in logs)
//   /dev/null, /dev/urandom
//   /proc           only where it is the run's own (a PID namespace): the
//                   run's processes and the kernel's public settings
//
// Never the user's home, other users' folders, /tmp, /var/tmp, /run or the
// rest of /etc (no passwd or group lookups: nothing measured needs a name for
// an id). These are the system's own paths, opened following links (the
// time zone is a link into /usr); a missing one is skipped.

#include <span>

namespace zarim {

struct SystemReadPath {
  const char* path;
  bool own_proc_only = false;  // read only where the run mounts a /proc of its own
};

std::span<const SystemReadPath> system_read_paths();

// The loader named by this architecture's dynamically linked programs: the
// kernel opens it, with the execute right, whenever such a program starts.
const char* system_program_loader();

}  // namespace zarim
