# Idle screen: snoval as the panel starts it (no arguments) takes its
# settings and the runtime's state from the link daemon's service
# com.kestrova.melvok and shows the waiting screen: the status text, the
# loading animation, "Zr status:" with the state word and the diagnostics
# button. The link part's melvok is used while it runs; otherwise rtsim and
# melvok are started here. snoval runs on an X server of its own (in a
# window on $DISPLAY otherwise); a screenshot goes into $SHOT_DIR. In
# the unattended run it is ended with Exit, as the link daemon ends it at
# the hand-over.
SNOVAL="$BUILD/idlescreen/snoval"
SNV_SHOT="$SHOT_DIR/snoval.png"
SNV_LOG="$RUN/snoval.log"

# Mean brightness (0 black .. 1 white) of a rectangle of the screenshot.
snv_mean() { convert "$SNV_SHOT" -crop "$1" +repage -colorspace Gray -format '%[fx:mean]' info: 2> /dev/null; }
snv_white() { [[ "$(snv_mean "$1")" == "1" ]]; }
snv_drawn() { local m; m="$(snv_mean "$1")"; [[ -n "$m" && "$m" != "1" ]]; }

snoval_step() {
  if [[ ! -x "$SNOVAL" ]]; then
    fail "no $SNOVAL"
    return 0
  fi
  local melvok_pid="" rtsim_pid=""
  if has_name "$USER_ADDR" com.kestrova.melvok; then
    say "com.kestrova.melvok is on the user bus (the link part's melvok)"
  else
    say "starting rtsim and melvok for the idle screen (the link part has stopped its own)"
    setsid "$BUILD/platform/rtsim/rtsim" -k -w 60000 "01 01 04" > "$RUN/snoval-rtsim.out" 2> "$RUN/snoval-rtsim.err" \
      < /dev/null &
    rtsim_pid=$!
    PIDS+=($rtsim_pid)
    wait_for 10 grep -qx 'rtsim: ready' "$RUN/snoval-rtsim.out" || fail "rtsim did not start"
    setsid "$BUILD/link/melvok" > "$RUN/snoval-melvok.out" 2> "$RUN/snoval-melvok.err" < /dev/null &
    melvok_pid=$!
    PIDS+=($melvok_pid)
    if ! wait_for 30 has_name "$USER_ADDR" com.kestrova.melvok; then
      fail "com.kestrova.melvok did not appear"
      return 0
    fi
    wait_for 30 grep -q '^reply: ' "$RUN/snoval-rtsim.out" || fail "the runtime's request got no reply"
  fi
  local p
  say "what snoval reads from com.kestrova.melvok:"
  for p in ShowZrStatus ShowLogos AnimationEnabled StatusText StatusZr IpAddrZr; do
    printf '    %-16s %s\n' "$p" "$(melvok_prop "$p")"
  done
  local state word
  state="$(melvok_prop StatusZr | awk '{print $2}')"
  case "$state" in
    0) word="N/A" ;; 1) word="BOOT" ;; 2) word="DIAG" ;; 3) word="SERV" ;; 4) word="RUN" ;; *) word="INIT" ;;
  esac

  local display="${DISPLAY:-}"
  local env_=()
  if [[ -z "$display" ]]; then
    start_xvfb idlescreen || { fail "Xvfb did not start"; return 0; }
    display="$XVFB_DISPLAY"
    say "X server of its own: $display (Xvfb, 1280x800)"
  fi
  mkdir -p "$RUN/snoval-xdg" && chmod 0700 "$RUN/snoval-xdg"
  gui_env
  env_=(DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none XDG_RUNTIME_DIR="$RUN/snoval-xdg"
    "${GUI_ENV[@]}")
  # Started plain, snoval also takes ShowZrStatus and ShowLogos from the link
  # daemon; any argument keeps its own choice (the state shown, no logos).
  local args=()
  if [[ "$(melvok_prop ShowZrStatus)" != "b true" ]]; then
    args=(--showbootlogo=false)
    say "this model's configuration does not show the runtime's state (ShowZrStatus false): snoval is started" \
      "with ${args[*]}, which keeps the state shown; the rest still comes from the link daemon"
  else
    say "starting snoval (no arguments: its settings come from the link daemon)"
  fi
  env "${env_[@]}" setsid "$SNOVAL" "${args[@]}" > "$SNV_LOG" 2>&1 < /dev/null &
  local snoval_pid=$!
  PIDS+=($snoval_pid)
  if ! wait_for 30 has_name "$USER_ADDR" com.kestrova.Snoval; then
    fail "com.kestrova.Snoval did not appear"
    sed 's/^/    /' "$SNV_LOG"
    return 0
  fi
  say "com.kestrova.Snoval is on the user bus (snoval pid $snoval_pid):"
  busctl --address="$USER_ADDR" introspect --no-pager com.kestrova.Snoval /com/kestrova/Snoval com.kestrova.Snoval \
    | sed 's/^/    /' || fail "com.kestrova.Snoval cannot be introspected"

  # White, the status text near a quarter of the height, the loading
  # animation at the bottom, the state and button in the bottom-right
  # corner, nothing in the other corners.
  snv_shown() {
    DISPLAY="$display" import -window root "$SNV_SHOT" 2> /dev/null &&
      snv_white 200x150+0+0 && snv_white 200x150+1080+0 && snv_white 200x150+0+650 &&
      snv_drawn 640x40+320+200 && snv_drawn 200x210+540+590 && snv_drawn 160x60+1120+740
  }
  # On the caller's display only the picture is taken (its size is not known).
  snv_taken() {
    wait_for 30 grep -q '^Snoval: screen ' "$SNV_LOG" && sleep 1 &&
      DISPLAY="$display" import -window root "$SNV_SHOT" 2> /dev/null
  }
  if { [[ -n "${DISPLAY:-}" ]] && snv_taken; } || wait_for 30 snv_shown; then
    say "snoval shows the waiting screen: \"$(melvok_prop StatusText | sed 's/^s "\(.*\)"$/\1/')\", the loading" \
      "animation and \"Zr status: $word\" with the diagnostics button; screenshot: $SNV_SHOT"
  else
    fail "snoval's waiting screen did not appear as expected"
    sed 's/^/    /' "$SNV_LOG"
  fi
  say "snoval's log:"
  sed 's/^/    /' "$SNV_LOG"

  if ((ONCE)); then
    say "ending snoval with Exit, as the link daemon does at the hand-over"
    busctl --address="$USER_ADDR" call com.kestrova.Snoval /com/kestrova/Snoval com.kestrova.Snoval Exit \
      || fail "Exit failed"
    local status=0
    wait "$snoval_pid" || status=$?
    ((status == 0)) || { fail "snoval exit status $status"; sed 's/^/    /' "$SNV_LOG"; }
    has_name "$USER_ADDR" com.kestrova.Snoval && fail "com.kestrova.Snoval is still on the bus"
    if [[ -n "$melvok_pid" ]]; then
      kill -TERM "$melvok_pid" 2> /dev/null || true
      wait "$melvok_pid" 2> /dev/null || true
      kill -TERM "$rtsim_pid" 2> /dev/null || true
      wait "$rtsim_pid" 2> /dev/null || true
    fi
  else
    say "snoval stays up; talk to it:"
    say "  busctl --address=$USER_ADDR call com.kestrova.Snoval /com/kestrova/Snoval com.kestrova.Snoval SetZrStatus i 4"
    say "  busctl --address=$USER_ADDR call com.kestrova.Snoval /com/kestrova/Snoval com.kestrova.Snoval Exit"
  fi
}
snoval_step
