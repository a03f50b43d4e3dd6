#!/usr/bin/env bash
# What the mount table costs a launch, beside the kernel's own cost of writing
# the table (the floor for a launcher that reads it), on the same cores. For
# each mount count, in a mount namespace of its own (private: nothing of it
# shows outside, and it ends with the count's measurement) holding that many
# extra mounts, binds of one empty folder at as many folders of a scratch
# folder in /var/tmp (apart from every folder a run views): back-to-back
# launches of /bin/true under the command profile with LAUNCHER and with
# PREVIOUS_LAUNCHER, and reads of /proc/self/mountinfo (one cat of the table
# named over and over, less a cat of nothing: the reads without a process
# start each). The three are taken in turn, in blocks, so that a drift of the
# machine's speed falls on each alike. Last, the largest count again with
# binds of /tmp itself, each a place a confined run's view must cover.
#   mount_table_cost.sh LAUNCHER PREVIOUS_LAUNCHER [COUNT...]    (counts: 1000 3000)
# Prints, per case, the milliseconds per launch of each launcher and per read
# of the table, wall and CPU (user + system, children included), and the
# ratio (launcher - previous) / read of the CPU figures. ROUNDS (30)
# launches and reads per case, in BLOCKS (3); CPUS the processors, as taskset
# takes them (0). Needs root, for the mount namespace.
#
# PREVIOUS_LAUNCHER is the launcher of the commit before the views' second
# places were added (the parent of the first commit that touched
# platform/sandbox/mount_table.cpp), built apart, e.g.:
#   first=$(git log --format=%H -- platform/sandbox/mount_table.cpp | tail -n 1)
#   git worktree add --detach ../previous-launcher "$first^"
#   (cd ../previous-launcher && scripts/build release zarim-sandbox-exec)
#   # ../previous-launcher/build/release/desktop/app/zarim-sandbox-exec
#   git worktree remove --force ../previous-launcher    # once measured
set -euo pipefail
usage="usage: mount_table_cost.sh LAUNCHER PREVIOUS_LAUNCHER [COUNT...]"
rounds=${ROUNDS:-30}; blocks=${BLOCKS:-3}; cpus=${CPUS:-0}

# One case, inside its namespace: measure LAUNCHER PREVIOUS COUNT KIND SCRATCH
if [ "${1:-}" = --measure-in-namespace ]; then
  launcher=$2; previous=$3; count=$4; kind=$5; scratch=$6
  mkdir "$scratch/empty" "$scratch/at" "$scratch/work" "$scratch/private"
  source=$scratch/empty
  [ "$kind" = tmp ] && source=/tmp
  # One process makes them all: mount(8) reads the whole table at each call.
  python3 - "$source" "$scratch/at" "$count" <<'EOF'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
source, at, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    place = os.path.join(at, str(i))
    os.mkdir(place)
    if libc.mount(source.encode(), place.encode(), None, MS_BIND, None) != 0:
        sys.exit("binding %s at %s: %s" % (source, place, os.strerror(ctypes.get_errno())))
EOF
  . "$(dirname "$0")/command_profile.sh"
  profile=$(command_profile "$scratch/work" "$scratch/private")
  cd "$scratch/work"
  per_block=$((rounds / blocks))
  tables=()
  for ((i = 0; i < per_block; i++)); do tables+=(/proc/self/mountinfo); done
  launches() {
    for ((i = 0; i < per_block; i++)); do
      "$1" -p "$profile" -- /bin/true || { echo "$1 did not launch /bin/true" >&2; return 1; }
    done
  }
  reads() { cat "${tables[@]}" >/dev/null; }
  # cat's own start, taken off the reads.
  start() { cat /dev/null; }
  TIMEFORMAT='%3R %3U %3S'
  # Wall and CPU seconds of one block, added to the named totals (ms).
  declare -A wall=() cpu=()
  block() {
    local name=$1 times
    shift
    times=$( { time "$@" >/dev/null; } 2>&1 ) || { echo "$times" >&2; exit 1; }
    read -r r u s <<<"$times"
    wall[$name]=$(( ${wall[$name]:-0} + 10#${r/./} ))
    cpu[$name]=$(( ${cpu[$name]:-0} + 10#${u/./} + 10#${s/./} ))
  }
  launches "$launcher" >/dev/null && launches "$previous" >/dev/null  # warm
  for ((b = 0; b < blocks; b++)); do
    block launcher launches "$launcher"
    block previous launches "$previous"
    block read reads
    block start start
  done
  n=$((per_block * blocks))
  lines=$(wc -l </proc/self/mountinfo)
  what="$count binds of an empty folder"
  [ "$kind" = tmp ] && what="$count binds of /tmp"
  awk -v n="$n" -v lines="$lines" -v what="$what" \
      -v lw="${wall[launcher]}" -v lc="${cpu[launcher]}" -v pw="${wall[previous]}" -v pc="${cpu[previous]}" \
      -v rw="$((wall[read] - wall[start]))" -v rc="$((cpu[read] - cpu[start]))" 'BEGIN {
    printf "%s (%d lines in the table), %d launches and reads each:\n", what, lines, n
    printf "  launcher  %8.3f ms wall %8.3f ms CPU per launch\n", lw / n, lc / n
    printf "  previous  %8.3f ms wall %8.3f ms CPU per launch\n", pw / n, pc / n
    printf "  read      %8.3f ms wall %8.3f ms CPU per read of the table\n", rw / n, rc / n
    if (rc > 0) printf "  (launcher - previous) / read: %.2f\n", (lc - pc) / rc
    else printf "  (launcher - previous) / read: the reads took no measurable CPU\n"
  }'
  exit 0
fi

launcher=$(realpath "${1:?$usage}"); previous=$(realpath "${2:?$usage}"); shift 2
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 3000)
if [ "$(id -u)" != 0 ]; then
  echo "mount_table_cost.sh: needs root, to make a mount namespace of its own for the mounts" >&2
  exit 1
fi
if [ ! -x "$launcher" ] || [ ! -x "$previous" ]; then echo "$usage: no such launcher" >&2; exit 2; fi
if [ $((rounds % blocks)) != 0 ] || [ "$rounds" -lt "$blocks" ]; then
  echo "mount_table_cost.sh: ROUNDS must be a multiple of BLOCKS" >&2
  exit 2
fi

# Each case's mounts live only in its namespace, gone when its processes end;
# the scratch folder is removed after, however the script ends.
scratch=$(mktemp -d /var/tmp/zarim-bench-mounts.XXXXXX)
inner=
cleanup() {
  if [ -n "$inner" ]; then kill -- "$inner" 2>/dev/null || true; wait "$inner" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

self=$(realpath "$0")
measure() {
  local folder
  folder=$(mktemp -d "$scratch/case.XXXXXX")
  # The namespace's one process ends with its case: no mount outlives it.
  unshare -m --propagation private -- taskset -c "$cpus" \
    env ROUNDS="$rounds" BLOCKS="$blocks" "$self" --measure-in-namespace "$launcher" "$previous" "$1" "$2" "$folder" &
  inner=$!
  wait "$inner"
  inner=
  rm -rf "$folder"
}
echo "on processors $cpus: $launcher against $previous"
for count in "${counts[@]}"; do measure "$count" empty; done
measure "${counts[-1]}" tmp
