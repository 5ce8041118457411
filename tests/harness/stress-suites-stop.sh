#!/bin/bash
# scripts/stress-suites stopped with TERM during its build ends the build
# with it: the script runs on a copy of itself beside stand-ins of
# scripts/lib.sh and of cmake; the stand-in build ignores TERM and runs a
# build step in a process group of its own (as ninja does), both for far
# longer than the test waits. Fails when either outlives the script.
#   stress-suites-stop.sh <source tree>
set -u
src="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/bin"
cp "$src/scripts/stress-suites" "$tmp/scripts/"
cat > "$tmp/scripts/lib.sh" <<'LIB'
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tvx_install_packages() { :; }
tvx_jobs() { echo 2; }
tvx_sanitizer_env() { :; }
tvx_configure_asan() { :; }
tvx_configure_tsan() { :; }
LIB
cat > "$tmp/bin/cmake" <<LIB
#!/bin/bash
trap '' TERM
set -m
sleep 3600 &
echo "\$\$ \$!" > "$tmp/build-pids"
wait
LIB
chmod +x "$tmp/bin/cmake"

PATH="$tmp/bin:$PATH" bash "$tmp/scripts/stress-suites" 1 --suite asan --no-load > "$tmp/out" 2>&1 &
script=$!
for _ in $(seq 1 600); do
  [[ -s "$tmp/build-pids" ]] && break
  sleep 0.1
done
read -r -a build < "$tmp/build-pids" || { echo "the stand-in build never started"; cat "$tmp/out"; exit 1; }
kill -TERM "$script"
status=0
wait "$script" || status=$?
failed=0
if ((status != 130)); then
  echo "stress-suites ended with $status after TERM, not 130:"
  cat "$tmp/out"
  failed=1
fi
# Far longer than the two seconds the script takes, far shorter than the
# stand-in build's hour.
until=$((SECONDS + 60))
while :; do
  left=()
  # An ended process that init has not reaped yet counts as gone.
  for p in "${build[@]}"; do
    state="$(sed 's/.*) \(.\).*/\1/' "/proc/$p/stat" 2>/dev/null)"
    [[ -n "$state" && "$state" != Z ]] && left+=("$p")
  done
  ((${#left[@]} == 0 || SECONDS > until)) && break
  sleep 0.1
done
if ((${#left[@]})); then
  echo "the build outlived stress-suites' TERM:"
  ps -o pid=,pgid=,sid=,args= -p "$(IFS=,; echo "${left[*]}")"
  kill -KILL "${left[@]}"
  failed=1
fi
exit "$failed"
