#!/usr/bin/env bash
# Checks the Debian package without installing it: unpacks it into a folder beside it, checks what it puts where,
# its Qt dependency and its desktop entry, converts a bundle with its command-line program and starts its window.
# With CI=true it is then installed on this machine and the installed programs are run the same way; it is removed
# again afterwards unless it was installed before. Only installing needs root (or sudo).
set -euo pipefail
deb=$(realpath "${1:?usage: install_test.sh PACKAGE.deb}")
work=$(dirname "$deb")/package-test
rm -rf "$work"
mkdir -p "$work"
cd "$work"

package=$(dpkg-deb -f "$deb" Package)
[ "$package" = pfx-converter ] || { echo "FAILED: the package is named $package, not pfx-converter"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libqt6widgets6* ]] || { echo "FAILED: no Qt dependency"; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -subj /CN=installed \
  -days 30 >/dev/null 2>&1
openssl pkcs12 -export -legacy -inkey key.pem -in cert.pem -passout pass:secret -out bundle.p12

# check_programs PREFIX: the files are in PREFIX (/usr, or the unpacked package's usr), the desktop entry is valid,
# the command-line program converts the bundle, and the window starts and keeps running until it is stopped.
check_programs() {
  local bin=$1/bin desktop=$1/share/applications/pfx-converter.desktop
  for file in "$bin/pfx-converter" "$bin/pfx-converter-cli" "$desktop"; do
    [ -e "$file" ] || { echo "FAILED: $file is missing"; exit 1; }
  done
  desktop-file-validate "$desktop"

  # The man pages and the shells' completion, made from the program's declarations: every command in them.
  local man=$1/share/man/man1 completions=$1/share
  for file in "$man/pfx-converter-cli.1" "$man/pfx-converter.1" \
      "$completions/bash-completion/completions/pfx-converter-cli" \
      "$completions/zsh/vendor-completions/_pfx-converter-cli" \
      "$completions/fish/vendor_completions.d/pfx-converter-cli.fish"; do
    [ -s "$file" ] || { echo "FAILED: $file is missing or empty"; exit 1; }
  done
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man/pfx-converter-cli.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAILED: the man page has warnings: $warnings"; exit 1; }
  for command in pem upgrade info split pack audit; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man/pfx-converter-cli.1" 2>/dev/null | grep -q "^       $command " ||
      { echo "FAILED: the man page does not describe $command"; exit 1; }
  done
  local offered
  offered=$(bash -c 'source "$1"; COMP_WORDS=(pfx-converter-cli upgrade --in-pl); COMP_CWORD=2; _pfx_converter_cli
    echo "${COMPREPLY[*]}"' _ "$completions/bash-completion/completions/pfx-converter-cli")
  [ "$offered" = --in-place ] || { echo "FAILED: bash completes --in-pl to '$offered'"; exit 1; }
  offered=$(bash -c 'source "$1"; COMP_WORDS=(pfx-converter-cli audit --target java); COMP_CWORD=3; _pfx_converter_cli
    echo "${COMPREPLY[*]}"' _ "$completions/bash-completion/completions/pfx-converter-cli")
  [ "$offered" = "java java8" ] || { echo "FAILED: bash completes --target java to '$offered'"; exit 1; }
  # zsh and fish read their files without a complaint, where installed.
  if command -v zsh >/dev/null; then zsh -n "$completions/zsh/vendor-completions/_pfx-converter-cli"; fi
  if command -v fish >/dev/null; then fish -n "$completions/fish/vendor_completions.d/pfx-converter-cli.fish"; fi

  "$bin/pfx-converter-cli" --version
  rm -f out.pem
  printf 'secret\n' | "$bin/pfx-converter-cli" pem --password-stdin bundle.p12 out.pem
  grep -q 'BEGIN PRIVATE KEY' out.pem || { echo "FAILED: no key in the PEM"; exit 1; }

  # Qt's runtime folder goes beside the package rather than into /tmp.
  local status=0
  QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$PWD/runtime timeout 3 "$bin/pfx-converter" || status=$?
  [ "$status" -eq 124 ] || { echo "FAILED: the window exited with $status instead of running"; exit 1; }
}

dpkg-deb -x "$deb" unpacked
check_programs "$PWD/unpacked/usr"
echo "package unpacked, both programs ran"

[ "${CI:-}" = true ] || exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# dpkg-query fails for a package it has never seen, which is as good as not installed.
before=$(dpkg-query -W -f='${Status}' pfx-converter 2>/dev/null || true)
if [ "$before" != "install ok installed" ]; then
  remove() {
    local status=$?
    if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq pfx-converter >/dev/null; then
      echo "FAILED: the package could not be removed again"
      status=1
    fi
    exit "$status"
  }
  trap remove EXIT
else
  echo "pfx-converter was installed before: it stays installed, as this build"
fi
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null
check_programs /usr
echo "package installed, both programs ran"
