#!/usr/bin/env bash
# The git runs of one repository command, each through the sandbox launcher
# as the application starts them (same prefix, profile, masks and network
# namespace), without the application around them: to time the launches a
# command costs beside plain git on the same cores.
#   launched_git_runs.sh LAUNCHER status|diff|log|show|blame REPOSITORY [facts-all]
# show is `git_inspect` show of HEAD; blame is lines 1-1 of usr_include/stdio.h
# (the bench repository's) at HEAD.
# "facts-all" asks the branch beside the top level and head, as the workspace
# description does.
set -euo pipefail
launcher=${1:?usage: launched_git_runs.sh LAUNCHER status|diff|log|show|blame REPOSITORY [facts-all]}
kind=${2:?}; repo=$(realpath "${3:?}"); facts=${4:-}
. "$(dirname "$0")/../../../../platform/sandbox/bench/command_profile.sh"
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
cd "$repo"
profile=$(command_profile "$repo" "$private")
# The configuration every run is given in its environment: git_config_overrides
# in git_invocation.cpp, which this copy must follow.
no_program=/var/empty/zarim-code-program-disabled
overrides=(core.attributesFile=/dev/null core.excludesFile=/dev/null core.pager=cat core.sshCommand=$no_program
  core.askPass=$no_program diff.external= gpg.program=$no_program gpg.openpgp.program=$no_program
  gpg.x509.program=$no_program gpg.ssh.program=$no_program gpg.ssh.allowedSignersFile=/dev/null
  gpg.ssh.revocationFile=/dev/null credential.helper= protocol.allow=never log.showSignature=false
  diff.orderFile=/dev/null mailmap.file=/dev/null mailmap.blob= diff.submodule=short
  status.submoduleSummary=false submodule.recurse=false core.gitProxy=none core.alternateRefsCommand=
  uploadpack.packObjectsHook= color.ui=never color.diff=never color.status=never color.branch=never
  diff.noprefix=false diff.mnemonicPrefix=false diff.suppressBlankEmpty=false diff.context=3
  diff.interHunkContext=0 core.quotePath=true log.showRoot=true status.aheadBehind=true
  i18n.logOutputEncoding=UTF-8)
export GIT_CONFIG_NOSYSTEM=1 GIT_ATTR_NOSYSTEM=1 GIT_OPTIONAL_LOCKS=0 GIT_CONFIG_GLOBAL=/dev/null
export GIT_NO_LAZY_FETCH=1 GIT_ALLOW_PROTOCOL= GIT_PROXY_COMMAND= GIT_DIR="$repo/.git"
export GIT_NO_REPLACE_OBJECTS=1 GIT_GRAFT_FILE=/var/empty/zarim-code-grafts-disabled
export GIT_CONFIG_COUNT=${#overrides[@]}
for i in "${!overrides[@]}"; do
  export "GIT_CONFIG_KEY_$i=${overrides[$i]%%=*}" "GIT_CONFIG_VALUE_$i=${overrides[$i]#*=}"
done
# git's exec path, which the application asks once per process.
exec_path=/usr/lib/git-core
launch() {
  "$launcher" -p "$profile" --mask /tmp/.X11-unix --no-network --read "$repo" --read /usr/bin/git \
    --read "$exec_path" --exec /usr/bin/git --exec "$exec_path" --memory-limit 536870912 -- \
    /usr/bin/git --no-pager --no-optional-locks -c 'safe.directory=*' -c core.fsmonitor=false \
    -c core.hooksPath=/var/empty/zarim-code-hooks-disabled --literal-pathspecs "$@"
}
# A command's first run that can start a driver lists the configuration
# first, once (the bench repository names none, so the listing adds nothing to
# the overrides); every command run names the work tree, the facts' do not.
listed=
run() {
  case $1 in
    rev-parse|symbolic-ref|for-each-ref|worktree|log) ;;
    *) [ -n "$listed" ] || GIT_WORK_TREE="$repo" launch config --list --name-only -z >/dev/null; listed=1 ;;
  esac
  GIT_WORK_TREE="$repo" launch "$@"
}
facts() { launch "$@" >/dev/null; }
g() { run "$@" >/dev/null; }
# The command's first run starts beside the facts.
case $kind in
  status) first=(status --porcelain=v1 -z --branch --untracked-files=normal --ignore-submodules=dirty) ;;
  diff) first=(diff --no-ext-diff --no-textconv --no-renames --name-only -z --ignore-submodules=dirty --) ;;
  log) first=(log --max-count=30 --date=iso-strict '--pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%ad%x1f%s%x1e') ;;
  show) first=(diff-tree --no-ext-diff --no-textconv --root --always --name-only -r -z --no-renames
               --end-of-options 'HEAD^{commit}' --) ;;
  blame) first=(rev-parse --verify --end-of-options 'HEAD^{commit}') ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
out=/dev/null
if [ "$kind" = diff ] || [ "$kind" = show ] || [ "$kind" = blame ]; then
  out=$(mktemp)
  trap 'rm -rf "$private" "$out"' EXIT
fi
if [ "$facts" = facts-all ]; then
  facts symbolic-ref --quiet --short HEAD & facts rev-parse --show-toplevel HEAD; wait
else
  # The configuration is listed beside the facts; a first run that can start
  # a driver waits for it.
  listed=1
  config_list() { GIT_WORK_TREE="$repo" launch config --list --name-only -z >/dev/null; }
  case ${first[0]} in
    rev-parse|log) config_list & run "${first[@]}" >"$out" & ;;
    *) { config_list; run "${first[@]}" >"$out"; } & ;;
  esac
  top=(rev-parse --show-toplevel)
  [ "$kind" = status ] && top+=(HEAD)
  facts "${top[@]}"; wait
fi
if [ "$kind" = diff ]; then
  listed=1
  mapfile -d '' paths <"$out"
  g diff --no-ext-diff --no-textconv --no-renames --unified=3 --ignore-submodules=dirty -- "${paths[@]}"
fi
show=(show --no-ext-diff --no-textconv --no-renames --no-diff-merges --date=iso-strict
  '--format=commit %H%nshort %h%nauthor %an%nauthored_at %aI%nsubject %s' --max-count=1)
if [ "$kind" = show ]; then
  # The commit, then its paths.
  mapfile -d '' named <"$out"
  if [ "${#named[@]}" -gt 1 ]; then
    g "${show[@]}" "${named[0]}" -- "${named[@]:1}"
  else
    g "${show[@]}" --no-patch "${named[0]}"
  fi
fi
if [ "$kind" = blame ]; then
  g blame --line-porcelain --no-progress --no-textconv --no-ignore-revs-file -L 1,1 "$(cat "$out")" -- \
    usr_include/stdio.h
fi
