# Input: the daemon reads the demo panel's touch screen and keys (evdev
# devices of the testbed, demo/sysfs/input.umockdev) through libinput.
# Recorded events (evemu files in demo/input) are replayed into the running
# daemon's devices: a press of the bad-touch key becomes KeyActivity on the
# system bus; the service gesture, while another start application runs,
# becomes the main loop's service request, which starts the service
# application again. Last of the parts: the request switches the start
# application. Sourced by scripts/demo once the daemon is up.

IN_REPLAY="$SYSFS.replay"
IN_SIGNALS="$RUN/input-signals.txt"
replay() { echo "$1 $2" > "$IN_REPLAY"; }
log_count() { grep -c -F "$1" "$LOG" 2>/dev/null || true; }
key_signals_at_least() { [[ "$(grep -c 'Member=KeyActivity' "$IN_SIGNALS" 2>/dev/null || true)" -ge "$1" ]]; }
apps_more_than() { [[ "$(app_pids | wc -l)" -gt "$1" ]]; }
# set_startmode <mode>: the user parameter Startmode (id 0), saved, so that
# the re-read of LoadConfig keeps it (the model 4QXA74 stores it).
set_startmode() { tavrix_call SetParamInt ui 0 "$1" > /dev/null && tavrix_call SaveConfig > /dev/null; }

if [[ ! -p "$IN_REPLAY" ]]; then
  fail "the input testbed is not running (no $IN_REPLAY)"
else
  say "input devices found by the daemon: $(log_count '[debug]libinput device added') (touch screen, keys)"
  [[ "$(log_count '[debug]libinput device added')" == 2 ]] || fail "the daemon did not find both input devices"
  touch_points="$(tavrix_call GetParamString u 121 2>&1 || true)"
  say "GetParamString 121 (MaxTouchPoints, the touch screen's slots): $touch_points"
  [[ "$touch_points" == 's "5"' ]] || fail "MaxTouchPoints is not the touch screen's 5 slots"

  busctl --address="$SYS_ADDR" monitor --match="type='signal',interface='com.kestrova.tavrix',member='KeyActivity'" \
    > "$IN_SIGNALS" 2>&1 &
  PIDS+=($!)
  # The monitor says so once the bus has made it one (the name the bus gave
  # it comes before that: a key replayed then could pass unseen).
  wait_for 10 grep -q 'Monitoring' "$IN_SIGNALS" 2>/dev/null || fail "busctl monitor did not start"
  say "replaying demo/input/bad-touch-key.events (F2, the bad-touch key) on /dev/input/event1"
  replay /dev/input/event1 "$ROOT/demo/input/bad-touch-key.events"
  if wait_for 10 key_signals_at_least 2; then
    say "KeyActivity on the system bus (key position 3 pressed, then released):"
    grep -A8 'Member=KeyActivity' "$IN_SIGNALS" | grep -E 'UINT16|BYTE' | paste - - | sed 's/^ */    /'
  else
    fail "no KeyActivity for the replayed key press"
  fi

  # The service request is posted only while another start application
  # runs: the link-daemon unit (start mode 3) takes over first. The mode is
  # saved for the re-read of LoadConfig, and put back afterwards. The input
  # reader leaves service-application mode once the unit has been started.
  posting() { [[ "$(grep -c '\[debug\]EvDevParser: service requests are posted' "$LOG")" -gt "$1" ]]; }
  posted_before="$(grep -c '\[debug\]EvDevParser: service requests are posted' "$LOG" || true)"
  if set_startmode 3 && tavrix_call LoadConfig > /dev/null \
      && wait_for 10 grep -q 'StartUnit "melvok.service"' "$SYS_CALLS" && wait_for 10 posting "$posted_before"; then
    say "start application switched to the link-daemon unit (Startmode 3 saved, LoadConfig):"
    grep -F 'StartUnit "melvok.service"' "$SYS_CALLS" | cut -d' ' -f2- | sed 's/^/    /'
  else
    fail "start mode 3 did not start the link-daemon unit"
  fi
  started_before="$(app_pids | wc -l)"
  say "replaying demo/input/service-swipe.events (one finger from the top edge down the middle) on /dev/input/event0"
  replay /dev/input/event0 "$ROOT/demo/input/service-swipe.events"
  if wait_for 10 grep -q '\[debug\]SystemCtrl: service request' "$LOG"; then
    grep -E 'Down x:|Motion x:|SystemCtrl: service request' "$LOG" | sed 's/^/    /'
    if wait_for 20 apps_more_than "$started_before"; then
      say "  the service application started: $(app_pids | tail -n1 | sed 's/^/pid /')"
    else
      fail "the service request did not start the service application"
    fi
  else
    fail "the replayed swipe did not reach the main loop as a service request"
  fi
  set_startmode 0 || fail "Startmode could not be put back to 0"
  say "Startmode put back to 0 (saved): $(tavrix_call GetParamInt u 0 2>&1 || true)"
fi
