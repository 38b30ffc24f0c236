#!/usr/bin/env bash
# Measures the work pool: thread creations of an audit (strace), and CPU and wall time of the bench shapes on one
# core, two cores and all of them (taskset), against openssl where the comparison is the target's. Prints Markdown
# tables. Run it on a quiet machine for the targets; a busy one shows how the figures degrade.
#   bench/pool.sh [CLI] [RUNS]     (CLI: the pfx-converter-cli to measure, the default build's unless given;
#                                   RUNS: runs of each command, 5 unless given; the median is shown)
# Needs the default build (bench tools), strace and openssl.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) fails the script too
cd "$(dirname "$0")/.."
cli=${1:-$PWD/build/default/src/pfx-converter-cli}
runs=${2:-5}
bench=$PWD/build/default/bench
data=$PWD/build/bench-pool
mkdir -p "$data"
[ -d "$data/tree-300" ] || "$bench/make_audit_tree" "$data/tree-300" 300 >/dev/null
[ -d "$data/tree-300-20000" ] || "$bench/make_audit_tree" "$data/tree-300-20000" 300 20000 >/dev/null
[ -f "$data/bundles/modern-5000.p12" ] || { mkdir -p "$data/bundles" && "$bench/make_bench_bundles" "$data/bundles" >/dev/null; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'bench\n' > "$work/pw"
all=$(nproc)

echo "Thread creations (strace -f -e trace=clone,clone3 -c), audit with the password:"
echo
echo "| tree | bundles | thread creations |"
echo "| --- | --- | --- |"
for tree in tree-300 tree-300-20000; do
  strace -f -e trace=clone,clone3 -c -o "$work/strace" "$cli" audit --password-file "$work/pw" "$data/$tree" \
    >/dev/null 2>&1 || true
  printf '| %s | 300 | %s |\n' "$tree" "$(awk '$NF == "total" {print $(NF-1)}' "$work/strace")"
done
echo

# measure CPUS COMMAND: the median wall and CPU (user + system, of the command and its children) seconds of RUNS
# runs under taskset -c CPUS, from the kernel's accounting (wait4), after one run not counted.
measure() {
  python3 - "$1" "$2" "$runs" "$work" <<'PY'
import glob, os, statistics, subprocess, sys, time
cpus, command, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
walls, cpu = [], []
for run in range(runs + 1):
    for out in glob.glob(f"{work}/out.*"):
        os.remove(out)
    start = time.perf_counter()
    child = subprocess.Popen(["taskset", "-c", cpus, "sh", "-c", command], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    if run > 0:
        walls.append(time.perf_counter() - start)
        cpu.append(usage.ru_utime + usage.ru_stime)
print(f"{statistics.median(walls):.4f} {statistics.median(cpu):.4f}")
PY
}

openssl_loop="find $data/tree-300 -type f -print0 | xargs -0 -P\$(nproc) -n1 openssl pkcs12 -legacy -info -noout -passin file:$work/pw -in"
shapes=(
  "audit, 300 ordinary bundles|$cli audit --password-file $work/pw $data/tree-300"
  "audit, 300 bundles of 20,000 iterations|$cli audit --password-file $work/pw $data/tree-300-20000"
  "openssl loop, 300 ordinary bundles|$openssl_loop"
  "pem, 1 certificate (modern)|$cli pem --password-file $work/pw $data/bundles/modern-1.p12 $work/out.pem"
  "pem, 1 certificate (legacy)|$cli pem --password-file $work/pw $data/bundles/legacy-1.p12 $work/out.pem"
  "openssl pkcs12, 1 certificate (modern)|openssl pkcs12 -in $data/bundles/modern-1.p12 -nodes -passin file:$work/pw -out $work/out.theirs"
  "pem, 5,000 certificates (modern)|$cli pem --password-file $work/pw $data/bundles/modern-5000.p12 $work/out.pem"
  "pem, 100,000 certificates (ed25519)|$cli pem --password-file $work/pw $data/bundles/modern-ed25519-100000-key-last.p12 $work/out.pem"
  "upgrade, 1,000 certificates|$cli upgrade --password-file $work/pw $data/bundles/modern-1000.p12 $work/out.pfx"
)
echo "CPU and wall time, medians of $runs runs (load average $(cut -d' ' -f1 /proc/loadavg) at the start):"
echo
echo "| shape | 1 core wall (s) | 1 core CPU (s) | 2 cores wall | 2 cores CPU | $all cores wall | $all cores CPU | CPU $all / CPU 1 |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
for shape in "${shapes[@]}"; do
  name=${shape%%|*}
  command=${shape#*|}
  read -r w1 c1 <<< "$(measure 0 "$command")"
  read -r w2 c2 <<< "$(measure 0,1 "$command")"
  read -r wa ca <<< "$(measure 0-$((all - 1)) "$command")"
  printf '| %s | %s | %s | %s | %s | %s | %s | %.2f |\n' "$name" "$w1" "$c1" "$w2" "$c2" "$wa" "$ca" \
    "$(echo "$ca / $c1" | bc -l)"
done
