#!/usr/bin/env bash
# Usage: window_under_wine.sh FOLDER LINUX_CLI
# The Windows window driven end to end under Wine, as a user at the keyboard drives it: pfx-converter.exe from
# FOLDER (the unpacked zip, so that only what ships is there) is started on an Xvfb display of its own; the path of
# a bundle and its password are typed, "Convert to PEM" is pressed, the output is named in the save dialog that
# Wine shows (the system's own, as on Windows), and the success box is closed. The PEM written must be byte for byte
# what LINUX_CLI (the Linux build's pfx-converter-cli) writes for the same bundle.
#
# Wine has no accessibility bridge, so the window is reached through the keyboard: focus starts in the path field,
# Tab follows the form (path, Browse, password, Convert to PEM), Space presses a button, Return accepts a dialog.
#
# Environment: WINEPREFIX (required: a prefix for programs with windows, made when missing; a Wine server that
# runs for it is stopped first and at the end, as its windows would belong to another display), PFX_WINE (the Wine
# loader; default Debian's /usr/lib/wine/wine64). Needs Xvfb, xdotool and openssl; ImageMagick's import for a
# picture of the screen when a step fails. Exits 0 when the files agree.
set -euo pipefail
folder=$(realpath "${1:?usage: window_under_wine.sh FOLDER LINUX_CLI}")
cli=$(realpath "${2:?usage: window_under_wine.sh FOLDER LINUX_CLI}")
. "$(dirname "$0")/wine_environment.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/pfx-window-wine.XXXXXX")
display=:$((100 + RANDOM % 100))
xvfb= program=
finish() {
  status=$?
  if [ "$status" -ne 0 ] && [ -n "$xvfb" ]; then
    DISPLAY=$display import -window root "$work/screen.png" 2>/dev/null &&
      echo "window_under_wine: the screen when it failed: $work/screen.png" >&2
    for id in $(DISPLAY=$display xdotool search --onlyvisible --name '.*' 2>/dev/null); do
      echo "window_under_wine: a window on the screen: \"$(DISPLAY=$display xdotool getwindowname "$id")\"" >&2
    done
  fi
  [ -z "$program" ] || kill "$program" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  [ "$status" -ne 0 ] || rm -rf "$work"
}
trap finish EXIT
fail() { echo "window_under_wine: $*" >&2; exit 1; }
# The Windows name of a file here: Wine's drive Z: is the root of this machine.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# A bundle as Windows exports them: a key and its certificate under a password.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=window under Wine" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -name "window under Wine" \
  -out "$work/bundle.pfx" -passout pass:Wine-pass-42
printf 'Wine-pass-42\n' > "$work/password"
"$cli" pem --password-file "$work/password" "$work/bundle.pfx" "$work/linux.pem"

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 600); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

[ -f "$WINEPREFIX/system.reg" ] || { "$wine" wineboot --init && "$wineserver" -w; } >/dev/null 2>&1
(cd "$folder" && exec "$wine" ./pfx-converter.exe) >"$work/program.log" 2>&1 &
program=$!

# wait_for TITLE: the id of the visible window called TITLE, once there is one. The ten minutes at most are a guard
# against a hang, not a measure: a fresh Wine prefix on a busy machine took more than a minute to show the window.
wait_for() {
  local id
  for _ in $(seq 6000); do
    id=$(xdotool search --onlyvisible --name "^($1)\$" 2>/dev/null | tail -n 1) && [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$program" 2>/dev/null || fail "the program ended while waiting for \"$1\" (log: $work/program.log)"
    sleep 0.1
  done
  fail "no window \"$1\" appeared"
}
# wait_for_new BEFORE: the id of a dialog-sized visible window not among the ids BEFORE, once there is one. Wine
# shows the save dialog without a title when Qt gives it none (Windows puts "Save As" there), so it is found as
# the window that the button brought up.
visible_windows() { xdotool search --onlyvisible --name '.*' 2>/dev/null | sort; }
wait_for_new() {
  local id WIDTH HEIGHT
  for _ in $(seq 6000); do
    for id in $(comm -13 <(echo "$1") <(visible_windows)); do
      eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=')"
      [ "${WIDTH:-0}" -ge 300 ] && [ "${HEIGHT:-0}" -ge 200 ] && { echo "$id"; return 0; }
    done
    kill -0 "$program" 2>/dev/null || fail "the program ended while waiting for a dialog (log: $work/program.log)"
    sleep 0.1
  done
  fail "no dialog appeared"
}
# The keys go to whichever window has the focus; each dialog is given it first, as a click on it would.
focus() { xdotool windowfocus --sync "$1"; sleep 0.5; }

window=$(wait_for 'PFX Converter Tool')
focus "$window"
xdotool type --delay 20 "$(windows_path "$work/bundle.pfx")"
xdotool key Tab Tab
xdotool type --delay 20 'Wine-pass-42'
before=$(visible_windows)
xdotool key Tab space

# The system's save dialog (Wine's, as Windows' own on Windows): the file name field has the focus.
save=$(wait_for_new "$before")
focus "$save"
xdotool type --delay 20 "$(windows_path "$work/windows.pem")"
xdotool key Return

box=$(wait_for 'Success')
focus "$box"
xdotool key Return

for _ in $(seq 600); do [ -s "$work/windows.pem" ] && break; sleep 0.1; done
[ -f "$work/windows.pem" ] || fail "no PEM file was written"
cmp "$work/linux.pem" "$work/windows.pem" || fail "the PEM written on Windows differs from the Linux build's"

# Closing the window ends the program.
focus "$window"
xdotool key alt+F4
for _ in $(seq 600); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program" 2>/dev/null && fail "the program is still running after its window was closed"
program=
echo "window_under_wine: the window under Wine wrote the same PEM as the Linux build ($(wc -c < "$work/linux.pem") bytes)"
