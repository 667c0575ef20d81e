# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the peer scripts: stop_pids PIDFILE... sends TERM to the
# processes named in the pid files, waits (up to 10 s) for them to go, KILL
# after that. Only those process ids are ever signalled; the files are removed.
stop_pids() {
  local f pid pids=()
  for f in "$@"; do
    [ -s "$f" ] || continue
    pid=$(tr -dc '0-9' < "$f")
    rm -f "$f"
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  for _ in $(seq 100); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 1 ] || return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
