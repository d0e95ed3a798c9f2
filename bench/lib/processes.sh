# The benchmark drivers' background processes and what they cost, sourced by
# bench/download_paths.sh and bench/server_compare.sh: the processes a driver starts,
# ended and waited for however it exits; a started server's port; and the CPU ticks of
# processes and cores over a counted window.
# shellcheck shell=bash

# Processes started in the background; end_on_exit ends them all.
pids=()

# end_on_exit DIR: on exit, sends every process in pids SIGTERM, waits for each and
# removes DIR (the driver's scratch directory).
end_on_exit() {
  scratch_dir=$1
  trap end_processes EXIT
}
end_processes() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch_dir"
}

# listening_port LOG WHAT: prints the port a started tarvik-server listens on, once its
# LOG says so (bounded: 5 s); else says that WHAT did not start, with the log.
listening_port() {
  local log=$1 what=$2
  for _ in $(seq 1 100); do
    local port
    port=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f2 || true)
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    sleep 0.05
  done
  echo "$what did not start:" >&2
  cat "$log" >&2
  return 1
}

# CPU ticks (user + system) of the given processes, summed.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null || echo 0 0 0 0 0 0 0 0 0 0 0 0 0)"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# Busy ticks (everything but idle and iowait, softirq included) of the CPUs numbered in
# a list such as "10 11", summed: what runs on those cores, whoever it is charged to.
# awk, not python, so that all counters of a run are read within a few milliseconds of
# each other.
cores_busy_ticks() {
  awk -v cpus=" $* " '$1 ~ /^cpu[0-9]+$/ && index(cpus, " " substr($1, 4) " ") {
    for (i = 2; i <= 9; i++) if (i != 5 && i != 6) busy += $i
  } END { print busy + 0 }' /proc/stat
}

# cpu_ticks_over MS "SERVER_PIDS" "RECEIVER_PIDS" "SERVER_CORES" "CLIENT_CORES": waits
# MS milliseconds and sets what each count moved meanwhile: span_server (the CPU ticks
# of the server processes), span_receivers (of the receiver processes), span_server_cores
# and span_client_cores (the busy ticks of those cores). Each count is read in that
# order at both ends.
cpu_ticks_over() {
  local ms=$1 server=$2 receivers=$3 server_cores=$4 client_cores=$5
  local before receivers_before cores_before client_cores_before
  # shellcheck disable=SC2086 # the lists of pids are words
  before=$(cpu_ticks $server)
  # shellcheck disable=SC2086
  receivers_before=$(cpu_ticks $receivers)
  cores_before=$(cores_busy_ticks "$server_cores")
  client_cores_before=$(cores_busy_ticks "$client_cores")
  sleep "$(awk -v ms="$ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  local after receivers_after cores_after client_cores_after
  # shellcheck disable=SC2086
  after=$(cpu_ticks $server)
  # shellcheck disable=SC2086
  receivers_after=$(cpu_ticks $receivers)
  cores_after=$(cores_busy_ticks "$server_cores")
  client_cores_after=$(cores_busy_ticks "$client_cores")
  # shellcheck disable=SC2034 # read by the driver
  span_server=$((after - before))
  # shellcheck disable=SC2034
  span_receivers=$((receivers_after - receivers_before))
  # shellcheck disable=SC2034
  span_server_cores=$((cores_after - cores_before))
  # shellcheck disable=SC2034
  span_client_cores=$((client_cores_after - client_cores_before))
}
