/*
 * Holds the fixed list of system paths a read-limited run may open, and the loader's path, as
 * constants handed out without copying.
 */
#include "platform/sandbox/system_read_paths.h"

#include <array>

namespace zarim {

namespace {

constexpr std::array kSystemReadPaths = {
    SystemReadPath{"/usr"},
    SystemReadPath{"/lib"},
    SystemReadPath{"/lib64"},
    SystemReadPath{"/etc/ld.so.cache"},
    SystemReadPath{"/etc/ld.so.preload"},
    SystemReadPath{"/etc/localtime"},
    SystemReadPath{"/dev/null"},
    SystemReadPath{"/dev/urandom"},
    SystemReadPath{"/proc", true},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole program.
std::span<const SystemReadPath> system_read_paths() { return kSystemReadPaths; }

const char* system_program_loader() { return "/lib64/ld-linux-x86-64.so.2"; }

}  // namespace zarim
