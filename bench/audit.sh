#!/usr/bin/env bash
# Measures `audit` over a folder tree of typical bundles (bench/make_audit_tree.cpp) against a shell loop over
# `openssl pkcs12 -info -noout -passin file:P`, one process per bundle, side by side in one hyperfine run, with CPU
# time and peak memory beside the time. Prints a Markdown table; the numbers go to build/bench-results/audit.tsv.
#   bench/audit.sh [--quick]      (--quick: 1,000 bundles and two runs instead of 10,000 and three)
# The loop passes -legacy, which OpenSSL 3 needs for the RC2 bundles among them: without it, it would give up on
# those after the MAC and do less than the audit does. Needs the default build; installs hyperfine when missing.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) fails the script too
cd "$(dirname "$0")/.."
quick=${1:-}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
command -v hyperfine >/dev/null ||
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends hyperfine >/dev/null
count=$([ "$quick" = --quick ] && echo 1000 || echo 10000)
runs=$([ "$quick" = --quick ] && echo 2 || echo 3)
tree=$PWD/build/bench-audit-tree-$count
[ -d "$tree" ] || build/default/bench/make_audit_tree "$tree" "$count" >/dev/null
cli=$PWD/build/default/src/pfx-converter-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'bench\n' > "$work/pw"
find "$tree" -type f | sort > "$work/files"
cat > "$work/openssl-loop.sh" <<LOOP
while IFS= read -r file; do
  openssl pkcs12 -legacy -info -noout -passin file:$work/pw -in "\$file" >/dev/null 2>&1
done < $work/files
LOOP

# Audit exits with 1 here (the legacy bundles have findings): that is the outcome timed.
with_password="$cli audit --password-file $work/pw $tree"
without_password="$cli audit $tree"
openssl_loop="bash $work/openssl-loop.sh"
hyperfine --style none --ignore-failure --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  "$with_password" "$without_password" "$openssl_loop" >/dev/null 2>&1

# Peak resident memory in KB of one run (GNU time's maximum resident set size; for the loop, its largest process).
peak_memory() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}
memory_with=$(peak_memory $with_password)
memory_without=$(peak_memory $without_password)
memory_openssl=$(peak_memory bash "$work/openssl-loop.sh")

mkdir -p build/bench-results
python3 - "$work/times.json" "$count" "$memory_with" "$memory_without" "$memory_openssl" \
  "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)" build/bench-results/audit.tsv <<'PY'
import json, statistics, sys
times, count, with_kb, without_kb, openssl_kb, cores, load, tsv = sys.argv[1:]
results = json.load(open(times))["results"]
# The median wall time; hyperfine gives CPU time as the mean of the runs.
def measured(result):
    return statistics.median(result["times"]), result["user"] + result["system"]
(ours, ours_cpu), (bare, bare_cpu), (theirs, theirs_cpu) = (measured(r) for r in results)
count = int(count)
print(f"{count:,} bundles on {cores} cores (load average {load} at the end):\n")
print("| job | time (s) | bundles/s | CPU (s) | peak (MB) | openssl loop's time / this |")
print("| --- | --- | --- | --- | --- | --- |")
for name, time, cpu, kb in (("audit with the password", ours, ours_cpu, with_kb),
                            ("audit without a password", bare, bare_cpu, without_kb),
                            ("openssl pkcs12 -info -noout, one per bundle", theirs, theirs_cpu, openssl_kb)):
    print(f"| {name} | {time:.2f} | {count / time:,.0f} | {cpu:.2f} | {int(kb) / 1024:.1f} | {theirs / time:.1f} |")
with open(tsv, "w") as out:
    out.write("job\tbundles\tseconds\tcpu_seconds\tpeak_kb\n")
    for name, time, cpu, kb in (("with-password", ours, ours_cpu, with_kb), ("without-password", bare, bare_cpu,
                                without_kb), ("openssl-loop", theirs, theirs_cpu, openssl_kb)):
        out.write(f"{name}\t{count}\t{time:.3f}\t{cpu:.3f}\t{kb}\n")
PY
