#!/bin/sh
# Builds the webhook fuzz target with clang-14 and runs it.
#   fuzz/run.sh [build-dir] [seconds]
# New inputs go to <build-dir>/corpus; the committed seeds in
# fuzz/corpus/webhook are read, never written. Crashes land in <build-dir>.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-fuzz}
seconds=${2:-600}
CXX=clang++-14 cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2
mkdir -p "$build/corpus"
cd "$build"
exec ./webhook_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus "$here/corpus/webhook"
