#!/usr/bin/env bash
# Every manual page renders without a warning from man or groff (all of
# groff's warnings, not only the default undefined macros), and names
# every option its program's usage text lists; orvelbridge's page every
# switch its command line takes, as the program's own list gives them.
# usage: man_pages.sh MAN_DIR SWITCH_LIST_PROGRAM
set -euo pipefail
dir=$1
switch_list=$2
fail=0
for page in orvelbridge.8 uecp-monitor.1 orvel-sim.1; do
  if [[ ! -s $dir/$page ]]; then
    echo "missing: $dir/$page"
    fail=1
    continue
  fi
  if grep -q '@VERSION@' "$dir/$page"; then
    echo "$page: the version was not filled in"
    fail=1
  fi
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$dir/$page" 2>&1 >/dev/null) || {
    echo "$page: man failed: $warnings"
    fail=1
  }
  if [[ -n $warnings ]]; then
    echo "$page: warnings:"
    echo "$warnings"
    fail=1
  fi
done

# The options each program documents in its usage must appear in its page.
text() { LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$dir/$1" 2>/dev/null | col -b; }
need() { # page option...
  local page=$1 body
  shift
  body=$(text "$page")
  for o in "$@"; do
    if ! grep -qF -- "$o" <<<"$body"; then
      echo "$page: does not mention $o"
      fail=1
    fi
  done
}
# Each switch as a word of its own and in any case ("-app" is not found in
# "-application"); one that takes a value ("-PORT:") is followed by it.
need_switches() { # page switch...
  local page=$1 body o
  shift
  body=$(text "$page")
  for o in "$@"; do
    if [[ $o == *: ]]; then
      grep -qiF -- "$o" <<<"$body" && continue
    else
      grep -qiwF -- "$o" <<<"$body" && continue
    fi
    echo "$page: does not mention the switch $o"
    fail=1
  done
}
need uecp-monitor.1 --decode --hex --send --count --duration --reconnect --help
need orvel-sim.1 --ids --name --phys speed= option= report3= status= loop= unplug= replug= debug= serial=
need orvelbridge.8 -install -auto -uninstall -remove -start -stop -status -debug -port: -clients: -control: -device: -device:path= -device:any -list -SN: -SCL: -U: -T: -silent -help \
  -alarms -alarm-absent: -alarm-lost: -alarm-pi: -alarm-ps: -alarm-ps-static: -alarm-errors: -alarm-clock: \
  -alarm-group: -mqtt -mqtt: -mqtt-prefix: -mqtt-client: -mqtt-user: -mqtt-password-file: -mqtt-ca: \
  -mqtt-groups: 0x40000270 0x80000271 0x80000274 \
  ORVELBRIDGE_SIMULATOR ORVELBRIDGE_STATE_DIR ORVELBRIDGE_ECHO_EVENTS 0x40000200 0xC0000211 0x8000021C
mapfile -t switches < <("$switch_list")
if ((${#switches[@]} == 0)); then
  echo "$switch_list gave no switch list"
  fail=1
fi
need_switches orvelbridge.8 "${switches[@]}"
exit $fail
