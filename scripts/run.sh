#!/usr/bin/env bash
# Starts the router in the foreground inside a throwaway network namespace
# with one veth LAN, so its "auto" interface choice finds that LAN and
# nothing reaches this machine's real network. Ctrl-C stops it in order.
#   scripts/run.sh BUILD_DIR [CONFIG]
# Without CONFIG it runs the example, whose placeholder secrets the router
# refuses, with secrets made up for this run.
set -euo pipefail
build=${1:?build dir}
top=$(cd "$(dirname "$0")/.." && pwd)
config=${2:-}
bin="$build/router/viderezedu"
[ -x "$bin" ] || { echo "run: $bin not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run: needs root to make a network namespace" >&2; exit 1; }
if [ -z "$config" ]; then
  config=$(mktemp --suffix=.yaml)
  trap 'rm -f "$config"' EXIT
  secret() { od -An -N15 -tx1 /dev/urandom | tr -d ' \n'; }
  sed -e "s/change-this-pre-shared-key/$(secret)$(secret)/" -e "s/change-this-passphrase/$(secret)/" \
    "$top/examples/viderezedu.yaml" >"$config"
  echo "run: examples/viderezedu.yaml with secrets made up for this run"
fi

export VIDEREZEDU_CONFIG=$config
unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add eth0 type veth peer name lan0
  ip addr add 10.77.0.2/24 dev eth0
  ip link set eth0 up
  ip link set lan0 up
  ip route add 224.0.0.0/4 dev eth0
  # Configured peers lie behind it; nothing answers in the namespace.
  ip route add default dev eth0
  echo "run: namespace LAN eth0 10.77.0.2/24; Ctrl-C stops the router"
  exec "$0"
' "$bin"
