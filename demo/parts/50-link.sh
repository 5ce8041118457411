# Link daemon: the simulated runtime makes its end of the shared-memory link,
# melvok starts beside the daemon, registers its variables with it, sets the
# link up and publishes the link state as com.kestrova.melvok on the user bus.
MELVOK="$BUILD/link/melvok"
RTSIM="$BUILD/platform/rtsim/rtsim"

link_step() {
  if [[ ! -x "$MELVOK" || ! -x "$RTSIM" ]]; then
    fail "melvok or rtsim not built ($MELVOK, $RTSIM)"
    return 0
  fi
  local out="$RUN/melvok.out" err="$RUN/melvok.err" rtout="$RUN/rtsim.out"

  say "rtsim: the runtime's end of the link (shared memories ShmMelvokZr and ShmMelvokTerminal in the private /dev/shm)"
  # It waits for melvok's end of the link, sends one request (register write
  # 1: runtime status 4) and stays.
  setsid "$RTSIM" -k -w 60000 "01 01 04" > "$rtout" 2> "$RUN/rtsim.err" < /dev/null &
  PIDS+=($!)
  local rtsim=$!
  wait_for 10 grep -qx 'rtsim: ready' "$rtout" || { fail "rtsim did not start"; return 0; }
  ls -l /dev/shm | grep -E 'ShmMelvok' | sed 's/^/    /'

  say "starting melvok (serial device and rate from the daemon's configuration)"
  setsid "$MELVOK" > "$out" 2> "$err" < /dev/null &
  PIDS+=($!)
  local melvok=$!
  if ! wait_for 30 has_name "$USER_ADDR" com.kestrova.melvok; then
    fail "com.kestrova.melvok did not appear on the user bus"
    sed 's/^/    /' "$out" "$err"
    return 0
  fi
  say "com.kestrova.melvok is on the user bus (melvok pid $melvok)"
  wait_for 30 grep -q '^reply: ' "$rtout" || fail "the runtime's request got no reply"
  say "melvok's output:"
  sed 's/^/    /' "$out"
  say "rtsim's request and the reply (the request handling comes later: every request gets its class's failure reply):"
  sed 's/^/    /' "$rtout"
  grep -qx 'reply: 81' "$rtout" || fail "the reply is not the register write's failure reply"

  local visumode
  visumode="$(busctl --address="$SYS_ADDR" call com.kestrova.tavrix /com/kestrova/tavrix com.kestrova.tavrix \
    GetCfgString s VisuMode 2>&1 || true)"
  say "the daemon holds melvok's variables: GetCfgString VisuMode: $visumode"
  [[ "$visumode" == 's "Web"' ]] || fail "VisuMode is not Web in the daemon"

  say "busctl --address=\$USER_ADDR introspect com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok:"
  busctl --address="$USER_ADDR" introspect --no-pager com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok \
    | sed 's/^/    /' || fail "com.kestrova.melvok cannot be introspected"
  local p v
  say "busctl --address=\$USER_ADDR get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok ...:"
  for p in StatusText StatusZr IpAddrZr AnimationEnabled ShowLogos ShowZrStatus GifOffsetX GifOffsetY GifDelayMS; do
    v="$(busctl --address="$USER_ADDR" get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok \
      "$p" 2>&1 || true)"
    printf '    %-16s %s\n' "$p" "$v"
  done
  v="$(busctl --address="$USER_ADDR" get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok \
    StatusText 2>&1 || true)"
  [[ "$v" == 's "Waiting for configuration..."' ]] || fail "StatusText is not the waiting text"
  v="$(busctl --address="$USER_ADDR" get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok \
    ShowLogos 2>&1 || true)"
  local want
  want="$(busctl --address="$SYS_ADDR" call com.kestrova.tavrix /com/kestrova/tavrix com.kestrova.tavrix \
    GetParamBool u 92 2>&1 || true)"
  [[ "$v" == "$want" ]] || fail "ShowLogos ($v) is not the daemon's ShowBootlogoWeb ($want)"

  if ((ONCE)); then
    say "stopping melvok (SIGTERM) and rtsim"
    kill -TERM "$melvok" 2>/dev/null || true
    local status=0
    wait "$melvok" || status=$?
    ((status == 0)) || fail "melvok exit status $status"
    grep -qx 'kvr melvok daemon stopped' "$out" || fail "melvok did not print its stop line"
    has_name "$USER_ADDR" com.kestrova.melvok && fail "com.kestrova.melvok is still on the bus"
    kill -TERM "$rtsim" 2>/dev/null || true
    wait "$rtsim" 2>/dev/null || true
    say "melvok stopped: $(tail -n1 "$out")"
  else
    say "melvok and rtsim stay up; try:"
    say "  busctl --address=$USER_ADDR get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok StatusText"
  fi
}
link_step
