# The compositor ordane: on its own Xvfb (or in a window of the display given
# by DISPLAY), reading its start-up settings from the running daemon, with
# its bus interface on the user bus and a small Qt client drawn; a
# screenshot goes into the pictures' folder ($SHOT_DIR).
ORDANE="$BUILD/compositor/ordane"
ORDANE_CLIENT="$BUILD/tests/compositor/ordane_testclient"
if [[ ! -x "$ORDANE" ]]; then
  fail "no $ORDANE"
else
  if [[ -n "${DISPLAY:-}" ]]; then
    ORDANE_DISPLAY="$DISPLAY"
    say "ordane in a window on $ORDANE_DISPLAY"
  else
    start_xvfb ordane || { fail "Xvfb did not start"; return 0; }
    ORDANE_DISPLAY="$XVFB_DISPLAY"
    say "ordane on Xvfb $ORDANE_DISPLAY (1280x800)"
  fi
  mkdir -p "$RUN/xdg" && chmod 0700 "$RUN/xdg"
  gui_env --gl
  ORDANE_ENV=(DISPLAY="$ORDANE_DISPLAY" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$RUN/xdg" "${GUI_ENV[@]}")
  # The compositor's dbusmock peer (the daemon's start-up waited for it)
  # gives the name to the real one.
  if [[ -n "${COMP_MOCK_PID:-}" ]]; then
    kill "$COMP_MOCK_PID" 2>/dev/null || true
    wait_for 10 bash -c "! busctl --address='$USER_ADDR' status com.kestrova.Ordane > /dev/null 2>&1" \
      || fail "the compositor's dbusmock peer did not leave the bus"
  fi
  env "${ORDANE_ENV[@]}" "$ORDANE" --wayland-socket-name ordane-demo > "$RUN/ordane.out" 2>&1 &
  ORDANE_PID=$!
  PIDS+=($ORDANE_PID)
  ordane_prop() { busctl --address="$USER_ADDR" get-property com.kestrova.Ordane /com/kestrova/Ordane com.kestrova.Ordane "$@" 2>/dev/null; }
  ordane_ready() { [[ "$(ordane_prop Ready)" == "b true" ]]; }
  if wait_for 30 ordane_ready; then
    say "ordane is up (pid $ORDANE_PID), com.kestrova.Ordane on the user bus:"
    busctl --address="$USER_ADDR" introspect --no-pager com.kestrova.Ordane /com/kestrova/Ordane com.kestrova.Ordane \
      | sed 's/^/    /'
    # The daemon's waiting time (minutes, user parameter 22) reached ordane in milliseconds.
    wait_time="$(tavrix_call GetParamInt u 22 2>/dev/null | awk '{print $2}')"
    # Ordane publishes a value a moment after it took it: waited for.
    idle_is() { [[ "$(ordane_prop IdleTime | awk '{print $2}')" == "$1" ]]; }
    [[ -n "$wait_time" ]] && wait_for 10 idle_is "$((wait_time * 60000))"
    idle="$(ordane_prop IdleTime | awk '{print $2}')"
    say "  screensaver waiting time from tavrix: ${wait_time:-?} min; ordane's IdleTime: ${idle:-?} ms"
    if [[ -n "$wait_time" && "$idle" != "$((wait_time * 60000))" ]]; then
      fail "ordane did not take the daemon's screensaver waiting time"
    fi
  else
    fail "ordane did not become ready"
    sed 's/^/    /' "$RUN/ordane.out"
  fi
  if [[ -x "$ORDANE_CLIENT" ]]; then
    env DISPLAY= QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=ordane-demo XDG_RUNTIME_DIR="$RUN/xdg" \
      QT_WAYLAND_DISABLE_WINDOWDECORATION=1 \
      "$ORDANE_CLIENT" --size 640x400 --color '#00ff00' --marker > "$RUN/ordane-client.out" 2>&1 &
    PIDS+=($!)
    if wait_for 30 grep -q 'painted #00ff00 640x400' "$RUN/ordane-client.out"; then
      say "a Qt client (640x400, green with a red corner) drawn through ordane"
    else
      fail "the Qt client did not draw"
    fi
  fi
  SHOT="$SHOT_DIR/ordane-screenshot.png"
  centre_is_green() {
    import -display "$ORDANE_DISPLAY" -window root "$SHOT" 2>/dev/null && [[ "$(pixel "$SHOT" 640 400)" == "0,255,0" ]]
  }
  if wait_for 20 centre_is_green; then
    say "screenshot: $SHOT"
  else
    fail "the client is not on the screen (screenshot: $SHOT)"
  fi
  if ((ONCE)); then
    kill -TERM "$ORDANE_PID" 2>/dev/null || true
    ordane_status=0
    wait "$ORDANE_PID" || ordane_status=$?
    ((ordane_status == 0)) || { fail "ordane exit status $ordane_status"; sed 's/^/    /' "$RUN/ordane.out"; }
  else
    say "  talk to it: busctl --address=$USER_ADDR call com.kestrova.Ordane /com/kestrova/Ordane com.kestrova.Ordane SetRotation u 1"
  fi
fi
