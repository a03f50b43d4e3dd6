#!/usr/bin/env bash
# The git runs of one repository command, each through the sandbox launcher
# as the application starts them (same prefix, profile, masks and network
# namespace), without the application around them: to time the launches a
# command costs beside plain git on the same cores.
#   launched_git_runs.sh LAUNCHER status|diff|log REPOSITORY [facts-all]
# "facts-all" asks the branch beside the top level and head, as the workspace
# description does.
set -euo pipefail
launcher=${1:?usage: launched_git_runs.sh LAUNCHER status|diff|log REPOSITORY [facts-all]}
kind=${2:?}; repo=$(realpath "${3:?}"); facts=${4:-}
. "$(dirname "$0")/../../../../platform/sandbox/bench/command_profile.sh"
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
cd "$repo"
profile=$(command_profile "$repo" "$private")
run() {
  "$launcher" -p "$profile" --mask /tmp/.X11-unix --no-network -- /usr/bin/git --no-pager --no-optional-locks \
    -c 'safe.directory=*' -c core.fsmonitor=false -c core.hooksPath=/var/empty/zarim-code-hooks-disabled \
    --literal-pathspecs "$@"
}
g() { run "$@" >/dev/null; }
if [ "$facts" = facts-all ]; then
  g symbolic-ref --quiet --short HEAD & g rev-parse --show-toplevel HEAD; wait
elif [ "$kind" = status ]; then
  g rev-parse --show-toplevel HEAD
else
  g rev-parse --show-toplevel
fi
case $kind in
  status) g status --porcelain=v1 -z --branch --untracked-files=normal ;;
  diff)
    mapfile -d '' paths < <(run diff --no-ext-diff --no-textconv --no-renames --name-only -z --)
    g diff --no-ext-diff --no-textconv --no-renames --unified=3 -- "${paths[@]}" ;;
  log) g log --max-count=30 --date=iso-strict '--pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%ad%x1f%s%x1e' ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
