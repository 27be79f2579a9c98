#!/bin/sh
# Builds a fuzz target with clang-14 and runs it.
#   fuzz/run.sh [webhook|request] [seconds] [build-dir]
# webhook: the webhook's decoding path; request: a connection's request
# reading. New inputs go to <build-dir>/corpus-<target>; the committed seeds
# in fuzz/corpus/<target> are read, never written. Crashes land in <build-dir>.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
target=${1:-webhook}
seconds=${2:-600}
build=${3:-$here/../build-fuzz}
case $target in
  webhook) max_len=65536 ;;
  # Room for a field of 64 KiB and what surrounds it.
  request) max_len=140000 ;;
  *) echo "run.sh: no fuzz target '$target' (webhook, request)" >&2; exit 2 ;;
esac
CXX=clang++-14 cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOMAR_FUZZ=ON >/dev/null
cmake --build "$build" -j2 --target "${target}_fuzz"
mkdir -p "$build/corpus-$target"
cd "$build"
exec "./${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "corpus-$target" "$here/corpus/$target"
