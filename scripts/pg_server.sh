#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests and the benchmark, reachable only
# through a Unix socket in its own directory.
#
#   scripts/pg_server.sh start DIR [WATCH_PID|parent] [SETTING=VALUE...]
#   scripts/pg_server.sh stop DIR
#
# start makes DIR (removing what a crashed run left there, server included),
# initdb's a cluster into DIR/data and starts it listening on DIR/.s.PGSQL.5432
# only. The superuser role `mapprune` connects without a password; every other
# role must give its password (scram-sha-256), which the password tests need.
# Each SETTING=VALUE becomes a `-c` of the server. With WATCH_PID (`parent`:
# the caller of this script, such as ctest), a watchdog stops the server and
# removes DIR as soon as that process is gone, so that a test run killed before
# its cleanup leaves no server behind.
#
# stop shuts the server down at once (nothing in it is worth keeping) and
# removes DIR. Both are safe to repeat.
#
# As root (CI), the cluster belongs to `nobody`, since initdb refuses root.
set -euo pipefail

pg_bin=/usr/lib/postgresql/15/bin
self=$(readlink -f "$0")
cmd=${1:-}
dir=${2:-}
[ -n "$dir" ] && [ "${dir:0:1}" = / ] || {
  echo "usage: $0 start|stop ABSOLUTE_DIR [WATCH_PID] [SETTING=VALUE...]" >&2
  exit 2
}

# Runs a server program as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

stop_server() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$pg_bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  # A postmaster whose pid file went missing is found by its data directory.
  local pid
  for pid in $(pgrep -f -x "$pg_bin/postgres -D $dir/data.*" || true); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

case "$cmd" in
  stop)
    stop_server
    ;;
  start)
    watch=${3:-}
    [ "$watch" != parent ] || watch=$PPID
    shift 3 2>/dev/null || shift $#
    if [ ! -x "$pg_bin/initdb" ]; then
      . "$(dirname "$0")/deps.sh"
      need_packages postgresql
    fi
    stop_server
    mkdir -m 700 "$dir"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$dir"
    as_owner "$pg_bin/initdb" -D "$dir/data" -U mapprune --auth-local=trust --no-sync \
      --no-instructions >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      exit 1
    }
    printf '%s\n' "local all mapprune trust" "local all all scram-sha-256" |
      as_owner tee "$dir/data/pg_hba.conf" >/dev/null
    options="-c listen_addresses='' -c unix_socket_directories='$dir'"
    for setting in "$@"; do options+=" -c $setting"; done
    as_owner "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" \
      start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    if [ -n "$watch" ]; then
      # Watches this server by its pid file, not by the directory or the pid
      # alone: a server started there later by another run writes its own, and
      # a stopped postmaster may linger as a zombie that kill -0 still finds.
      # Detached from the caller's terminal and output, so that nothing waits.
      postmaster=$(head -1 "$dir/data/postmaster.pid")
      ours="[ \"\$(head -1 '$dir/data/postmaster.pid' 2>/dev/null)\" = $postmaster ]"
      setsid bash -c "while kill -0 $watch 2>/dev/null && $ours; do sleep 1; done
                      if $ours; then '$self' stop '$dir'; fi" </dev/null >/dev/null 2>&1 &
    fi
    ;;
  *)
    echo "usage: $0 start|stop ABSOLUTE_DIR [WATCH_PID] [SETTING=VALUE...]" >&2
    exit 2
    ;;
esac
