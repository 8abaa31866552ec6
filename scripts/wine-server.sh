#!/usr/bin/env bash
# start: one wineserver for the project's 64-bit prefix (scripts/wine-run.sh), with Wine's own
# services, that stays up until `stop`. The Windows programs of a test run then share it, rather
# than each starting a server and services that end again as it ends: a start is quicker, and no
# program starts while a server and its services are shutting down (ten test programs in a row
# once hung in CI with servers coming and going).
# stop: ends that server and every program still running in the prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEPREFIX="${LXU_WINEPREFIX:-/var/cache/lxu/wine64}"
server=/usr/lib/wine/wineserver

stop() {
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
}

case "${1:-}" in
  start)
    scripts/wine-run.sh cmd /c exit 0 # makes the prefix on first use
    stop                              # a server left by an earlier run, with its own persistence
    # The server and the services outlive this script: none of their streams may be its own, or
    # whoever reads its output would wait for them to end.
    "$server" -p </dev/null >/dev/null 2>&1
    scripts/wine-run.sh cmd /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: scripts/wine-server.sh start|stop" >&2
    exit 2
    ;;
esac
