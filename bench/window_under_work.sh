#!/usr/bin/env bash
# The window while a slow bundle opens, under Xvfb: for each shape, the figures of bench/window_under_work.cpp,
# once with the work run to the save dialog and once with Cancel pressed. Needs the default build; installs Xvfb
# when it is missing. Usage: bench/window_under_work.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
command -v Xvfb >/dev/null ||
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends xvfb >/dev/null
cmake --build --preset default --target window_under_work >/dev/null
display=:$((70 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
# Xvfb may have ended already.
trap 'kill $xvfb 2>/dev/null || true' EXIT
sleep 1
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for shape in mac key three; do
  for mode in "" --cancel; do
    for _ in $(seq "$runs"); do
      DISPLAY=$display QT_QPA_PLATFORM=xcb build/default/bench/window_under_work "$shape" $mode 2>/dev/null
    done
  done
done
