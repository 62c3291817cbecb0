#!/usr/bin/env bash
# Started as root, the embedded default host runs no daemon as root.  The
# host is started from this build tree as scripts/run starts it, with a
# stand-in console that, while the daemons serve, writes down the real uid
# of every program the host started; each must be the host's own account.
#   daemonUidsTest.sh SOURCE-TREE BUILD-TREE
# Exit status 77 (skipped) when it cannot check: not run as root, or no
# account to run the daemons as.
set -euo pipefail
src=$1 build=$2
account=tamric-standin
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the daemons' uids differ from the caller's only when the host is started as root"
  exit 77
fi
if ! id -u "$account" >/dev/null 2>&1; then
  echo "skipped: no account $account (scripts/install-deps creates it)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tamric-uids.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # the account reaches the programs and the data through it

# The build's programs, and a console that only looks around.
bin=$work/bin
for program in demo/tamric-demo-setup demo/tamric-demo-session authd/tamric-authd-standin \
               hostd/tamric-hostd-standin ruk/tamric-ruk-standin; do
  mkdir -p "$bin/tests/peers/$(dirname "$program")"
  ln -s "$build/tests/peers/$program" "$bin/tests/peers/$program"
done
mkdir -p "$bin/apps/vazeLinux"
cat >"$bin/apps/vazeLinux/tamric-server-console" <<'EOF'
#!/usr/bin/env bash
# Name and real uid of every process the host started (this one's siblings).
for stat in /proc/[0-9]*/stat; do
  pid=${stat#/proc/}
  pid=${pid%/stat}
  line=$(cat "$stat" 2>/dev/null) || continue
  read -r -a fields <<<"${line##*) }"
  if [ "$pid" != $$ ] && [ "${fields[1]}" = "$PPID" ]; then
    echo "$(cat "/proc/$pid/comm") $(awk '/^Uid:/ {print $2}' "/proc/$pid/status")"
  fi
done >"$UIDS_OUT"
EOF
chmod 755 "$bin/apps/vazeLinux/tamric-server-console"

mkdir -p "$work/home"
UIDS_OUT=$work/uids HOME=$work/home \
  "$src/tests/peers/demo/run-demo-host" --bin "$bin" --data "$work/data" --console --timeout 60 >/dev/null
cat "$work/uids"

expected=$(id -u "$account")
status=0
for daemon in tamric-hostd-st tamric-authd-st; do   # names as the kernel shortens them
  uid=$(awk -v d="$daemon" '$1 == d {print $2}' "$work/uids")
  if [ "$uid" != "$expected" ]; then
    echo "FAIL: $daemon runs as uid '${uid:-none}', not $account ($expected)"
    status=1
  fi
done
if awk '$2 == 0 {found = 1} END {exit !found}' "$work/uids"; then
  echo "FAIL: the host started a program as root"
  status=1
fi
exit $status
