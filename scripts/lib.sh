# Shell functions shared by run.sh and the soak scripts; sourced, not run.

# Installs what is missing and builds the targets with the soak programs in BUILD, in Release or
# (MODE asan) with AddressSanitizer and UndefinedBehaviorSanitizer, and sets the sanitizers'
# options for what runs next: leaks are reported when a process exits, and a small quarantine
# keeps freed blocks from being counted as growth while still catching late uses of them.
soak_build() {
  local mode=$1 build=$2
  shift 2
  ./scripts/install-deps.sh
  local flags=(-DCMAKE_BUILD_TYPE=Release -DKELDRIFT_SANITIZE=OFF)
  [ "$mode" = asan ] && flags=(-DCMAKE_BUILD_TYPE=Debug -DKELDRIFT_SANITIZE=ON)
  cmake -S . -B "$build" -G Ninja "${flags[@]}" -DKELDRIFT_TESTS=OFF -DKELDRIFT_SOAK=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$@"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:quarantine_size_mb=16"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

# Prints the last text in a background process's log that matches the pattern, once there is
# one (empty when the process ends or SECONDS, 30 by default, pass first).
wait_for_line() {
  local log=$1 pattern=$2 pid=$3 seconds=${4:-30} found=""
  for _ in $(seq 1 $((seconds * 10))); do
    found=$(grep -ao "$pattern" "$log" | tail -n 1 || true)
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$found"
}

# Stops a child process with SIGTERM and checks that it ended in order within 60 s; prints what
# went wrong and fails otherwise.
stop_in_order() {
  local name=$1 pid=$2 status=0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "soak: $name did not stop after SIGTERM"
    return 1
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "soak: $name exited with status $status"; return 1; }
}

# Prints the sanitizer reports in the logs and succeeds when there is one.
sanitizer_reports() {
  grep -aqE 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' "$@" || return 1
  grep -ahE -A40 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$@" | head -n 200
  echo "soak: sanitizer report"
}

# Fails when a process's resident memory keeps growing: the median of the last third of its
# samples (in kB, the first fifth left out as warm-up) more than 20 % above that of the first
# third. Medians, not means: a password hash holds 64 MiB while it runs, so a sample taken
# during one is that much higher and says nothing about growth.
memory_flat() {
  local name=$1
  shift
  local values=("$@")
  local n=${#values[@]}
  local rest=("${values[@]:n/5}")
  local m=${#rest[@]}
  if [ "$m" -lt 3 ]; then
    echo "soak: only $n memory samples of $name"
    return 1
  fi
  local third=$((m / 3)) first last
  first=$(printf '%s\n' "${rest[@]:0:third}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  last=$(printf '%s\n' "${rest[@]:m-third}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  echo "soak: $name: $n samples; rss median after warm-up first third ${first} kB, last third ${last} kB"
  [ "$last" -le $((first * 120 / 100)) ] || { echo "soak: memory of $name keeps growing"; return 1; }
}
