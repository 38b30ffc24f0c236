#!/usr/bin/env bash
# Runs pfx-converter-cli on each hostile shape at full size (bench/make_hostile_bundles.cpp) as a script would:
# standard input not a terminal, the password from a file or --no-password as the manifest says, under GNU time
# and a wall-clock guard so that a runaway shape cannot hang the run. Prints a Markdown table of each run's
# outcome, CPU seconds and peak memory against its bounds, with `openssl pkcs12` on the same shapes where the
# manifest compares. The memory bound is 2 x input + 64 MB. The CPU bound of a refusal is the manifest's (about a
# second); a run that goes ahead (it opens, or fails on the way) is held to the larger of the manifest's bound and
# the program's own estimate: the work it admitted before starting, as it says when --max-seconds 0 refuses it (one
# run more, under taskset on one processor so that the estimate counts one core, refused before any work; none
# where --cli-option gives a --max-seconds of its own). That is the work admitted first: what is weighed later (a
# key as it is taken, the matching of certificates to it) is not in it, so the estimate column can be below what
# the program admits in all.
#   bench/hostile.sh [--bundles DIR] [--cli PATH] [--guard SECONDS] [--cpu-guard SECONDS] [--only REGEX]
#                    [--cli-option "OPTION..."]... [--refusal REGEX] [--strict]
#   --bundles     a folder made by make_hostile_bundles (default build/hostile-bundles, made there when it holds no
#                 manifest; making it takes a few minutes)
#   --cli         the program measured (default build/default/src/pfx-converter-cli)
#   --guard       wall-clock seconds after which a run is stopped and counted as a failure (default 300)
#   --cpu-guard   CPU seconds after which a run is stopped, through the system's CPU-time limit (default 60): on a
#                 machine shared with other work, a run's wall time says little, its CPU time still does
#   --only        only the runs whose shape name matches this extended regular expression
#   --cli-option  options added to every run of the program, split at spaces (a time limit, once it has one)
#   --refusal     what the message of a refusal says, as an extended regular expression (default: the words of
#                 today's refusals: "more than this program", "more than its group allows", "more than
#                 --max-seconds", "far more than any PKCS#12 bundle", and a key of a shape refused by name,
#                 "this program opens only")
#   --strict      exit with status 1 when any run fails its bounds
# A run passes when it ends within its CPU bound and its memory bound with one of the outcomes the manifest
# expects: "opens" (exit 0), "fails" (exit 1 or 3, not a refusal), "refused" (exit 1 and a refusal's message).
# Needs the default build (cmake --build --preset default); installs GNU time when it is missing.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) fails the script too
cd "$(dirname "$0")/.."

bundles=$PWD/build/hostile-bundles
cli=$PWD/build/default/src/pfx-converter-cli
guard=300
cpu_guard=60
only=.
refusal='more than this program|more than its group allows|more than --max-seconds|far more than any PKCS#12 bundle'
refusal+='|this program opens only'
strict=false
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --bundles) bundles=$(realpath "$2"); shift 2 ;;
    --cli) cli=$(realpath "$2"); shift 2 ;;
    --guard) guard=$2; shift 2 ;;
    --cpu-guard) cpu_guard=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --cli-option) read -r -a words <<< "$2"; extra+=("${words[@]}"); shift 2 ;;
    --refusal) refusal=$2; shift 2 ;;
    --strict) strict=true; shift ;;
    *) echo "hostile.sh: unknown option '$1' (see the comment at the top)" >&2; exit 2 ;;
  esac
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
[ -x /usr/bin/time ] ||
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends time >/dev/null
[ -x "$cli" ] || { echo "hostile.sh: no program at $cli; build it first" >&2; exit 2; }
if [ ! -f "$bundles/manifest.tsv" ]; then
  maker=$PWD/build/default/bench/make_hostile_bundles
  [ -x "$maker" ] || { echo "hostile.sh: no $maker; build the default preset first" >&2; exit 2; }
  echo "making the hostile bundles in $bundles (a few minutes)" >&2
  mkdir -p "$bundles"
  nice "$maker" "$bundles" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One processor this script may run on, for the runs that ask the program for its estimate.
one_cpu=$(taskset -cp $$ | sed 's/.*: *//; s/[-,].*//')

# seconds_of TEXT: the seconds of an estimate as the program words it ("about 300 ms", "about 2.5 s"); nothing
# when TEXT holds none.
seconds_of() {
  sed -nE 's/.* would take about ([0-9.]+) (ms|s).*/\1 \2/p' <<< "$1" | head -n 1 |
    awk '{ printf "%g", $2 == "ms" ? $1 / 1000 : $1 }'
}

# size_text BYTES: the size as KB or MB (of 1,024 and 1,048,576 bytes).
size_text() {
  awk -v b="$1" 'BEGIN { if (b < 1048576) printf "%.1f KB", b / 1024; else printf "%.1f MB", b / 1048576 }'
}

echo "Hostile shapes: $cli ($(git describe --always --dirty 2>/dev/null || echo 'no git')), guards ${guard} s" \
  "and ${cpu_guard} CPU s, options: ${extra[*]:-none}"
echo
echo "| shape | size | command | outcome | CPU s | estimate s | peak MB | bound (CPU s, MB) | expected | verdict |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
runs=0
failed=0
while IFS=$'\t' read -r shape file size password command cpu_bound memory_bound expect _; do
  [[ $shape =~ $only ]] || continue
  input=$bundles/$file
  if [ "$password" = - ]; then
    password_options=(--no-password)
    openssl_password=pass:
  else
    printf '%s\n' "$password" > "$work/password"
    password_options=(--password-file "$work/password")
    openssl_password=file:$work/password
  fi
  case $command in
    pem) run=("$cli" pem "${password_options[@]}" "${extra[@]}" "$input" "$work/out.pem") ;;
    info) run=("$cli" info "${password_options[@]}" "${extra[@]}" "$input") ;;
    upgrade) run=("$cli" upgrade "${password_options[@]}" "${extra[@]}" "$input" "$work/out.p12") ;;
    openssl) run=(openssl pkcs12 -in "$input" -nodes -passin "$openssl_password" -out "$work/theirs.pem") ;;
    *) echo "hostile.sh: unknown command '$command' in the manifest" >&2; exit 2 ;;
  esac
  rm -f "$work/out.pem" "$work/out.p12" "$work/theirs.pem"
  estimate=
  if [ "$command" != openssl ]; then
    # The program's estimate: the first word of a refusal under --max-seconds 0, on one processor.
    said_first=$(taskset -c "$one_cpu" "${run[@]:0:2}" --max-seconds 0 "${run[@]:2}" < /dev/null 2>&1 >/dev/null |
      head -n 1 || true)
    estimate=$(seconds_of "$said_first")
    rm -f "$work/out.pem" "$work/out.p12"
  fi
  status=0
  # time measures timeout and what it waited for: the program's CPU time and peak resident memory. Its output
  # file starts with a line of its own when the command fails; the figures are on the last line. The CPU-time
  # limit ends the program with SIGXCPU; no core file is left.
  (
    ulimit -c 0
    ulimit -S -t "$cpu_guard"  # the soft limit alone: SIGXCPU, not the SIGKILL of a hard one
    exec /usr/bin/time -f '%U %S %M' -o "$work/usage" timeout -k 5 "$guard" "${run[@]}"
  ) < /dev/null > "$work/stdout" 2> "$work/stderr" || status=$?
  read -r user system peak_kb < <(tail -n 1 "$work/usage")
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  peak=$(awk -v k="$peak_kb" 'BEGIN { printf "%.0f", k / 1024 }')
  # The first line of what it said, without the program's name and the bundle's path, printable characters only,
  # and no table separators.
  said=$(head -n 1 "$work/stderr" | awk -v p="pfx-converter-cli: $input: " \
    '{ if (index($0, p) == 1) $0 = substr($0, length(p) + 1); print }' | tr -cd '[:print:]' | cut -c 1-100 |
    sed 's/|/\\|/g')
  case $status in
    0) outcome=opens ;;
    124 | 137) outcome=stopped; said="stopped after $guard s" ;;
    152) outcome=stopped; said="stopped at $cpu_guard CPU s" ;;
    2) outcome=usage ;;
    1 | 3) if grep -qE "$refusal" "$work/stderr"; then outcome=refused; else outcome=fails; fi ;;
    *) outcome=crashed ;;
  esac
  [ "$command" != openssl ] || [ "$outcome" = stopped ] || outcome=$([ "$status" -eq 0 ] && echo opens || echo fails)
  if [ "$command" = openssl ]; then
    bound=-
    expected=-
    verdict="(comparison)"
  else
    runs=$((runs + 1))
    # A run that went ahead may take what the program admitted for it.
    if [ -n "$estimate" ] && [ "$outcome" != refused ]; then
      cpu_bound=$(awk -v m="$cpu_bound" -v e="$estimate" 'BEGIN { print (e > m ? e : m) }')
    fi
    bound="$cpu_bound, $memory_bound"
    expected=${expect//|/ or }
    problems=()
    [[ "|$expect|" == *"|$outcome|"* ]] || problems+=(outcome)
    awk -v c="$cpu" -v b="$cpu_bound" 'BEGIN { exit !(c > b) }' && problems+=(CPU)
    [ "$peak" -le "$memory_bound" ] || problems+=(memory)
    if [ ${#problems[@]} -eq 0 ]; then
      verdict=ok
    else
      verdict="**FAIL** (${problems[*]})"
      failed=$((failed + 1))
    fi
  fi
  printf '| %s | %s | %s | %s (%s)%s | %s | %s | %s | %s | %s | %s |\n' "$shape" "$(size_text "$size")" \
    "$command" "$outcome" "$status" "${said:+: $said}" "$cpu" "${estimate:--}" "$peak" "$bound" "$expected" \
    "$verdict"
done < <(tail -n +2 "$bundles/manifest.tsv")
echo
echo "$((runs - failed)) of $runs runs within their bounds."
! $strict || [ "$failed" -eq 0 ]
