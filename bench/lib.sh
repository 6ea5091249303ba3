# Shared by the benchmark scripts: sourced, not run.

install_pkg() {  # command package: installs the package when the command is missing
  if ! command -v "$1" >/dev/null && [ ! -x "/usr/sbin/$1" ]; then
    echo "installing $2" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" >/dev/null
  fi
}

# A scratch directory WORK (readable by servers that drop root to nobody)
# and the list PIDS of the servers started; both are gone when the script
# exits.
make_work() {
  WORK=$(mktemp -d)
  chmod 755 "$WORK"
  PIDS=()
  trap remove_work EXIT
}
remove_work() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

wait_port() {  # port path [curl options]
  for _ in $(seq 100); do
    if curl -s --noproxy '*' "${@:3}" -o /dev/null "http://127.0.0.1:$1$2"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# CPU ticks (user + system) so far of a process and its children (nginx's
# workers).
cpu_ticks() {
  local total=0 p
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    if [ -r "/proc/$p/stat" ]; then
      total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
    fi
  done
  echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# Servers on the first THREADS CPUs, clients on the rest (when there are
# any): sets SERVER_CPUS, CLIENT_CPUS and, unless given, CLIENT_THREADS (one
# per client CPU, at most twice the servers' threads: past that, nothing
# more is gained here).
split_cpus() {
  local ncpu client_ncpu
  ncpu=$(nproc)
  SERVER_CPUS="0-$((THREADS - 1))"
  if [ "$ncpu" -gt "$THREADS" ]; then
    CLIENT_CPUS="$THREADS-$((ncpu - 1))"
  else
    CLIENT_CPUS="0-$((ncpu - 1))"
  fi
  client_ncpu=$(( ncpu > THREADS ? ncpu - THREADS : ncpu ))
  CLIENT_THREADS=${CLIENT_THREADS:-$(( client_ncpu < 2 * THREADS ? client_ncpu : 2 * THREADS ))}
}
