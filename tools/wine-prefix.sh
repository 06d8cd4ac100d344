#!/usr/bin/env bash
# The Wine prefix the Windows tests run in: start <prefix> | stop <prefix>.
#
# start creates the prefix once (wineboot -i, 5 to 11 s and about 700 MB, so
# it lives in the build tree and is reused), then keeps one persistent
# wineserver for it and starts its system processes (services.exe and the
# device host that carries the virtual HID devices) detached from every
# pipe: a services.exe that inherits a test's output pipe holds ctest open.
# stop ends that prefix's wineserver and everything it runs, and nothing
# else: wineserver addresses one prefix, no process is killed by name.
set -euo pipefail

action=${1:?usage: wine-prefix.sh start|stop <prefix>}
prefix=${2:?usage: wine-prefix.sh start|stop <prefix>}
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac

export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No prompts to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="

quiet() { "$@" </dev/null >/dev/null 2>&1; }

case $action in
  start)
    command -v wine >/dev/null || { echo "wine-prefix: wine is not installed (tools/install-deps.sh)" >&2; exit 1; }
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [[ ! -f $prefix/.orvel-ready ]]; then
      rm -rf "$prefix"
      echo "wine-prefix: creating $prefix"
      if ! quiet wineboot -i; then
        echo "wine-prefix: wineboot -i failed for $prefix" >&2
        exit 1
      fi
      # The first boot can leave two services.exe behind; one restart of
      # this prefix's server settles it.
      quiet wineserver -k || true
      quiet wineserver -w || true
      touch "$prefix/.orvel-ready"
    fi
    # A server left from an earlier run (or one still shutting down after a
    # program run by hand) would race with the boot below: end it first.
    quiet wineserver -k || true
    quiet wineserver -w || true
    # Without a persistent server, Wine shuts the prefix down about 1.4 s
    # after its last process and every test would boot it again. The server
    # and the prefix's system processes outlive this script: they must not
    # inherit the lock's descriptor, or they hold the lock until the server
    # ends and the next start waits for it forever.
    quiet wineserver -p 9>&- || true
    # The services the prefix's service control manager starts inherit its
    # debug channels and its standard error: with ReportEventW's channels
    # on, the file beside the prefix records every event a service writes
    # (Wine accepts the entries and stores none).
    : >"$prefix.services.log"
    if ! WINEDEBUG=-all,fixme+advapi,trace+eventlog wine wineboot </dev/null >/dev/null \
         2>>"$prefix.services.log" 9>&-; then
      echo "wine-prefix: wineboot failed in $prefix" >&2
      exit 1
    fi
    echo "wine-prefix: $prefix ready"
    ;;
  stop)
    [[ -d $prefix ]] || exit 0
    quiet wineserver -k || true
    quiet wineserver -w || true
    ;;
  *)
    echo "wine-prefix: unknown action $action (start or stop)" >&2
    exit 2
    ;;
esac
