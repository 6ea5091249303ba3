# Shared by the benchmark scripts: sourced, not run.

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
