#!/usr/bin/env bash
# Back-to-back launches through a sandbox launcher under the command profile
# the application writes (a working directory and a private directory, both
# fresh), to time a launch of one build beside another on the same cores.
#   launches.sh LAUNCHER COUNT [LAUNCHER OPTION...] -- PROGRAM [ARGUMENT...]
# e.g. launches.sh build/release/desktop/app/zarim-sandbox-exec 20 -- /bin/true
#      launches.sh LAUNCHER 20 --no-network -- /usr/bin/git --version
set -euo pipefail
usage="usage: launches.sh LAUNCHER COUNT [LAUNCHER OPTION...] -- PROGRAM [ARGUMENT...]"
launcher=$(realpath "${1:?$usage}"); count=${2:?$usage}; shift 2
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
shift
work=$(mktemp -d); private=$(mktemp -d)
trap 'rm -rf "$work" "$private"' EXIT
work=$(realpath "$work"); private=$(realpath "$private")
. "$(dirname "$0")/command_profile.sh"
profile=$(command_profile "$work" "$private")
cd "$work"
for ((i = 0; i < count; i++)); do
  "$launcher" -p "$profile" "${options[@]}" -- "$@" >/dev/null
done
