#!/bin/sh
# A daemon that cannot start: run-demo-host says so with the reason, from
# the daemon's own errors and the end of its log, not only that it ended.
# The fault: where the daemon's socket folder is recorded lies a folder
# that holds more than sockets, which the daemon must not clear.
#   failedStart.sh RUN-DEMO-HOST BUILD DATA
set -u
run=$1 bin=$2 data=$3
rm -rf "$data" && mkdir -p "$data/run/sockets-tamric%2Dserverd/keep" || exit 2
out=$("$run" --bin "$bin" --data "$data" --session --timeout 60 2>&1)
status=$?
fail() {
  echo "$1; it printed:" >&2
  echo "$out" >&2
  exit 1
}
[ "$status" = 1 ] || fail "exit status $status, not 1"
for want in "tamric-hostd-standin ended before it was ready:" \
            "cannot make a socket folder for $data/run/sockets-tamric%2Dserverd" \
            "the last lines of $data/hostd.log"; do
  case "$out" in
    *"$want"*) ;;
    *) fail "missing \"$want\"" ;;
  esac
done
[ -d "$data/run/sockets-tamric%2Dserverd/keep" ] || fail "the folder it was not to clear is gone"
rm -rf "$data"
