#!/usr/bin/env bash
# Runs pfx-converter-cli under valgrind over its main outcomes; fails when valgrind reports an error or any memory
# definitely or indirectly lost.
set -euo pipefail
cli=$(realpath "${1:?usage: valgrind_cli.sh PATH_TO_CLI}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem -subj /CN=valgrind -days 30
quiet openssl pkcs12 -export -legacy -iter 1000 -inkey key.pem -in cert.pem -passout pass:secret -out legacy.p12
quiet openssl pkcs12 -export -nokeys -in cert.pem -passout pass:secret -out keyless.p12
printf 'secret\n' > password.txt
printf 'not a bundle' > junk.p12

failures=0
check() {  # check EXPECTED_EXIT ARGS...
  local expected=$1
  shift
  local status=0
  valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=99 "$cli" "$@" < password.txt > out.txt 2> err.txt || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAILED: $* exited $status, expected $expected"
    cat err.txt
    failures=$((failures + 1))
  else
    echo "ok: $*"
  fi
}

check 0 pem --password-stdin legacy.p12 out.pem
check 0 pem --password-stdin legacy.p12 -
check 0 info --password-stdin legacy.p12
check 0 info --json --password-file password.txt legacy.p12
check 0 upgrade --password-stdin legacy.p12 upgraded.pfx
check 1 info --no-password legacy.p12
check 1 info --password-stdin junk.p12
check 1 info --password-stdin missing.p12
check 3 pem --password-stdin keyless.p12 x.pem
check 2 pem --bogus
echo "$failures failed"
[ "$failures" -eq 0 ]
