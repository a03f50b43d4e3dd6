#!/usr/bin/env bash
# Builds the git benchmark repository without network: the C headers of
# make-corpus as the first commit, COMMITS more (2,000 unless given; the
# figures of the speed notes use 70000) through git fast-import, then 5% of
# the files modified and some untracked files.
#   make_bench_repository.sh DIR [MAKE_CORPUS] [COMMITS]
set -euo pipefail
dir=${1:?usage: make_bench_repository.sh DIR [MAKE_CORPUS]}
corpus_script=${2:-$(dirname "$0")/../../../../../shared/bench/make-corpus}
commits=${3:-2000}
[ -e "$dir" ] && { echo "$dir exists" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$corpus_script" "$scratch/corpus" >/dev/null
mkdir -p "$dir"
cp -r "$scratch/corpus/src/usr_include" "$dir/usr_include"
cd "$dir"
g() { git -c user.name=Bench -c user.email=bench@example.invalid -c commit.gpgsign=false "$@"; }
g init --quiet --initial-branch=main
g add --all
g commit --quiet -m "headers"
# Each commit adds one small file under history/; beyond 2,000 commits they
# change those files again, so the tree stays the same size.
{
  for i in $(seq 1 "$commits"); do
    body="line $i"
    printf 'commit refs/heads/main\ncommitter Bench <bench@example.invalid> %d +0000\ndata <<EOM\nchange %d\nEOM\n' \
      $((1700000000 + i)) "$i"
    [ "$i" -eq 1 ] && printf 'from refs/heads/main^0\n'
    printf 'M 100644 inline history/f%d.txt\ndata %d\n%s\n' $(((i - 1) % 2000 + 1)) "${#body}" "$body"
  done
} | g fast-import --quiet
g reset --quiet --hard main
# 5% of the files modified, and untracked files.
mapfile -t files < <(git ls-files)
step=20
for ((i = 0; i < ${#files[@]}; i += step)); do
  f=${files[$i]}
  if [ -f "$f" ] && [ ! -L "$f" ]; then printf '/* changed */\n' >> "$f"; fi
done
mkdir -p untracked
for i in $(seq 1 50); do echo "new $i" > "untracked/n$i.c"; done
echo "files: ${#files[@]} modified: $(( (${#files[@]} + step - 1) / step ))"
