#!/usr/bin/env bash
# Measures pfx-converter-cli against the openssl command doing the same job, side by side in one run with
# hyperfine, and counts instructions with callgrind, which a busy machine does not disturb. Prints Markdown tables.
#   bench/compare.sh [--quick | --instructions | --shapes]
# (--quick: fewer runs, no callgrind; --instructions: callgrind alone; --shapes: the shapes table alone)
# Needs the default build (scripts/test --quick or cmake --build --preset default); installs hyperfine and
# valgrind when they are missing.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) fails the script too
cd "$(dirname "$0")/.."
quick=${1:-}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
command -v hyperfine >/dev/null && command -v valgrind >/dev/null ||
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends hyperfine valgrind >/dev/null
cli=$PWD/build/default/src/pfx-converter-cli
bundles=$PWD/build/bench-bundles
mkdir -p "$bundles"
[ -f "$bundles/modern-ed25519-100000-key-last.p12" ] || build/default/bench/make_bench_bundles "$bundles" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'bench\n' > "$work/pw"
runs=$([ "$quick" = --quick ] && echo 2 || echo 5)

# time_pair [--ignore-failure] A B: the median seconds of each command. hyperfine runs all of one command before
# the other, so it is called three times, in alternating order, and the medians of all runs are taken: a drift in
# the machine's speed then weighs on both commands alike. A command that fails stops the measurement, unless
# failing is its expected outcome (--ignore-failure). Before every run the outputs are removed, so that both
# commands write new files: a file that replaces another is flushed to disk by ours and not by openssl.
time_pair() {
  local options=(--style none --warmup 1 --runs "$runs" --prepare "rm -f $work/ours.pem $work/ours.pfx $work/theirs.pem $work/theirs.pfx $work/mid.pem")
  [ "$1" != --ignore-failure ] || { options+=(--ignore-failure); shift; }
  for round in 1 2 3; do
    if [ $((round % 2)) -eq 1 ]; then
      hyperfine "${options[@]}" --export-json "$work/h$round.json" "$1" "$2" >/dev/null 2>&1
    else
      hyperfine "${options[@]}" --export-json "$work/h$round.json" "$2" "$1" >/dev/null 2>&1
    fi
  done
  python3 - "$work" "$1" <<'PY'
import json, statistics, sys
work, first = sys.argv[1], sys.argv[2]
times = {True: [], False: []}
for round in (1, 2, 3):
    for result in json.load(open(f"{work}/h{round}.json"))["results"]:
        times[result["command"] == first] += result["times"]
print(statistics.median(times[True]), statistics.median(times[False]))
PY
}
# instructions COMMAND...: instructions the whole process executed (children of sh included)
instructions() {
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" "$@" >/dev/null 2>&1
  cat "$work"/cg.* | awk '/^summary:/ {sum += $2} END {printf "%.0f\n", sum}'
  rm -f "$work"/cg.*
}

# Peak resident memory in KB of one run of COMMAND... (GNU time's maximum resident set size).
peak_memory() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
  cat "$work/rss"
}

results=$PWD/build/bench-results
mkdir -p "$results"

if [ "$quick" != --instructions ]; then
if [ "$quick" != --shapes ]; then
: > "$results/pem.tsv"
echo "| job | protection | certificates | ours (s) | openssl (s) | ours / openssl | ours (MB) | openssl (MB) |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
# row JOB PROTECTION COUNT OURS THEIRS: times both side by side, then the peak memory of one run of each.
row() {
  read -r a b <<< "$(time_pair "$4" "$5")"
  ma=$(peak_memory sh -c "$4")
  mb=$(peak_memory sh -c "$5")
  printf '| %s | %s | %s | %.4f | %.4f | %.2f | %.1f | %.1f |\n' "$1" "$2" "$3" "$a" "$b" "$(echo "$a / $b" | bc -l)" \
    "$(echo "$ma / 1024" | bc -l)" "$(echo "$mb / 1024" | bc -l)"
}
for protection in legacy modern; do
  legacy_flag=$([ $protection = legacy ] && echo -legacy || true)
  for count in 1 100 1000 5000; do
    in="$bundles/$protection-$count.p12"
    ours="$cli pem --password-file $work/pw $in $work/ours.pem"
    theirs="openssl pkcs12 $legacy_flag -in $in -nodes -passin file:$work/pw -out $work/theirs.pem"
    line=$(row PEM $protection $count "$ours" "$theirs")
    echo "$line"
    echo "$line" | awk -F' \\| ' -v OFS='\t' '{print $2, $3, $4, $5}' >> "$results/pem.tsv"
    ours="$cli upgrade --password-file $work/pw $in $work/ours.pfx"
    theirs="sh -c 'openssl pkcs12 $legacy_flag -in $in -nodes -passin file:$work/pw -out $work/mid.pem && openssl pkcs12 -export -in $work/mid.pem -passout file:$work/pw -iter 300000 -macalg sha256 -out $work/theirs.pfx'"
    row upgrade $protection $count "$ours" "$theirs"
  done
done

in="$bundles/keyless-5000.p12"
# Ours exits with status 3 here (no private key): that is the outcome timed.
times=$(time_pair --ignore-failure "$cli pem --password-file $work/pw $in $work/none.pem" \
  "openssl pkcs12 -in $in -nokeys -passin file:$work/pw -out $work/theirs.pem")
read -r a b <<< "$times"
printf '\nCertificates only, 5,000: ours ends (silently) in %.4f s; openssl decodes them in %.4f s (%.1f%%).\n' \
  "$a" "$b" "$(echo "100 * $a / $b" | bc -l)"
fi

# The shapes where the cost per certificate could hide: RSA certificates, whose public keys are the costly part
# to decode, with the key's certificate first or after all the others; and 100,000 small certificates.
echo
echo "| shape | certificates | key's certificate | ours (s) | openssl (s) | ours / openssl | ours (MB) | openssl (MB) | ours / openssl |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for shape in legacy-rsa-1000 modern-rsa-1000 legacy-rsa-5000 modern-rsa-5000 modern-ed25519-100000; do
  legacy_flag=$([[ $shape = legacy-* ]] && echo -legacy || true)
  for where in first last; do
    in="$bundles/$shape-key-$where.p12"
    ours=("$cli" pem --password-file "$work/pw" "$in" "$work/ours.pem")
    theirs=(openssl pkcs12 $legacy_flag -in "$in" -nodes -passin "file:$work/pw" -out "$work/theirs.pem")
    saved_runs=$runs
    [[ $shape != *-100000 ]] || runs=1
    read -r a b <<< "$(time_pair "${ours[*]}" "${theirs[*]}")"
    runs=$saved_runs
    ma=$(peak_memory "${ours[@]}")
    mb=$(peak_memory "${theirs[@]}")
    printf '| %s | %s | %s | %.4f | %.4f | %.2f | %.1f | %.1f | %.2f |\n' "${shape%-*}" "${shape##*-}" $where \
      "$a" "$b" "$(echo "$a / $b" | bc -l)" "$(echo "$ma / 1024" | bc -l)" "$(echo "$mb / 1024" | bc -l)" \
      "$(echo "$ma / $mb" | bc -l)"
  done
done

fi
[ "$quick" = --quick ] || [ "$quick" = --shapes ] && exit 0
echo
echo "| job | protection | certificates | ours (instructions) | openssl (instructions) | ours / openssl |"
echo "| --- | --- | --- | --- | --- | --- |"
for protection in legacy modern; do
  legacy_flag=$([ $protection = legacy ] && echo -legacy || true)
  for count in 1 1000 5000; do
    in="$bundles/$protection-$count.p12"
    a=$(instructions "$cli" pem --password-file "$work/pw" "$in" "$work/ours.pem")
    b=$(instructions openssl pkcs12 $legacy_flag -in "$in" -nodes -passin "file:$work/pw" -out "$work/theirs.pem")
    printf '| PEM | %s | %s | %d | %d | %.2f |\n' $protection $count "$a" "$b" "$(echo "$a / $b" | bc -l)"
  done
done
