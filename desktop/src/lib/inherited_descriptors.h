#pragma once
// What a process was started with beyond standard input, output and error:
// a terminal's or a task runner's leftovers, a wrapper's lock. The process
// may keep them; no program it executes gets them.

#include <span>

namespace zarim {

// Every descriptor from 3 up but `kept` marked close-on-exec (the kept ones
// left as they are). Only system calls, no allocation: for the top of main,
// before any thread could start a program meanwhile. 0, or the errno.
int keep_inherited_descriptors_from_programs(std::span<const int> kept = {});

}  // namespace zarim
