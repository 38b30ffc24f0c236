#!/usr/bin/env bash
# Installs the Debian package on this machine, checks what it put where, converts a bundle with the installed
# command-line program, starts the installed window, and removes the package again. Needs root (or sudo).
set -euo pipefail
deb=$(realpath "${1:?usage: install_test.sh PACKAGE.deb}")
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq pfx-converter >/dev/null 2>&1 || true
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null
for file in /usr/bin/pfx-converter /usr/bin/pfx-converter-cli /usr/share/applications/pfx-converter.desktop; do
  [ -e "$file" ] || { echo "FAILED: $file is not installed"; exit 1; }
done
desktop-file-validate /usr/share/applications/pfx-converter.desktop
dpkg-query -W -f='${Depends}\n' pfx-converter | grep -q libqt6widgets6 || { echo "FAILED: no Qt dependency"; exit 1; }

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -subj /CN=installed \
  -days 30 >/dev/null 2>&1
openssl pkcs12 -export -legacy -inkey key.pem -in cert.pem -passout pass:secret -out bundle.p12
pfx-converter-cli --version
printf 'secret\n' | pfx-converter-cli pem --password-stdin bundle.p12 out.pem
grep -q 'BEGIN PRIVATE KEY' out.pem || { echo "FAILED: no key in the PEM"; exit 1; }

# The window starts and keeps running until it is stopped.
status=0
QT_QPA_PLATFORM=offscreen timeout 3 pfx-converter || status=$?
[ "$status" -eq 124 ] || { echo "FAILED: the window exited with $status instead of running"; exit 1; }
echo "package installed, both programs ran"
