#!/usr/bin/env bash
# Every manual page renders without a warning from man or groff (all of
# groff's warnings, not only the default undefined macros), and names
# every option its program's usage text lists.
set -euo pipefail
dir=$1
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
need uecp-monitor.1 --decode --hex --send --count --duration --reconnect --help
need orvel-sim.1 --ids --name speed= option= report3= status= loop= unplug= replug= debug=
need orvelbridge.8 -install -auto -uninstall -remove -start -stop -status -debug -port: -clients: -control: -SCL: -U: -T: -silent -help \
  ORVELBRIDGE_SIMULATOR ORVELBRIDGE_STATE_DIR ORVELBRIDGE_ECHO_EVENTS 0x40000200 0xC0000211
exit $fail
