#!/usr/bin/env bash
# The window given a very long path, under Xvfb, pinned to one core: for each shape of 30,000 characters, the
# figures of bench/window_long_path.cpp with the path field as it is and as a QLineEdit is unless told
# (--qt-default). Needs the default build; installs Xvfb when it is missing. Usage: bench/window_long_path.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
command -v Xvfb >/dev/null ||
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends xvfb >/dev/null
cmake --build --preset default --target window_long_path >/dev/null
display=:$((70 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
sleep 1
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for shape in unbroken words scripts; do
  for mode in "" --qt-default; do
    for _ in $(seq "$runs"); do
      DISPLAY=$display QT_QPA_PLATFORM=xcb taskset -c 0 build/default/bench/window_long_path "$shape" 30000 $mode 2>/dev/null
    done
  done
done
