#!/bin/sh
# Starts and stops the Wine session the Windows test programs run in (CTest's setup and cleanup
# fixtures), in the WINEPREFIX of the environment (the windows test preset sets it).
#   wine_session.sh start WINE WINESERVER LOG   makes the prefix if new, and starts its server
#   wine_session.sh stop WINE WINESERVER        stops the server and Wine's system programs
#
# Wine's system programs (services.exe, explorer.exe, ...) start with the first program of a
# session and inherit its output. Started here with their output in LOG, and kept by a server
# that lingers between tests, they never hold a test's output open: CTest would wait for them to
# end (a few seconds a test) before it counts the test as finished. The server ends by itself a
# minute or two after the last program, should the cleanup not run.
set -eu
action=$1
wine=$2
wineserver=$3

if [ -z "${WINEPREFIX:-}" ]; then
    echo "WINEPREFIX is not set: run the tests with ctest --preset windows" >&2
    exit 1
fi

case "$action" in
start)
    log=$4
    mkdir -p "$WINEPREFIX"
    # A session left by an interrupted run would refuse the new server.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -p60 </dev/null >"$log" 2>&1
    "$wine" wineboot --init </dev/null >>"$log" 2>&1
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
stop)
    # Fails only when no server runs: it has ended already (see above).
    "$wineserver" -k || true
    ;;
*)
    echo "usage: $0 start|stop WINE WINESERVER [LOG]" >&2
    exit 2
    ;;
esac
