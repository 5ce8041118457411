# Link daemon: the simulated runtime makes its end of the shared-memory link,
# melvok starts beside the daemon, registers its variables with it, sets the
# link up and publishes the link state as com.kestrova.melvok on the user bus.
# Then a configuration request of the runtime changes a parameter of the
# daemon through melvok, and the reply comes back to the runtime.
MELVOK="$BUILD/link/melvok"
RTSIM="$BUILD/platform/rtsim/rtsim"

# rtsim_replies <output file> <count>: rtsim has printed that many replies.
rtsim_replies() { [[ "$(grep -c '^reply: ' "$1" || true)" -ge "$2" ]]; }

link_step() {
  if [[ ! -x "$MELVOK" || ! -x "$RTSIM" ]]; then
    fail "melvok or rtsim not built ($MELVOK, $RTSIM)"
    return 0
  fi
  local out="$RUN/melvok.out" err="$RUN/melvok.err" rtout="$RUN/rtsim.out" rtin="$RUN/rtsim.in"

  say "rtsim: the runtime's end of the link (shared memories ShmMelvokZr and ShmMelvokTerminal in the private /dev/shm)"
  # It waits for melvok's end of the link, then sends the requests written to
  # its standard input (a FIFO this step keeps open on descriptor 7), one per
  # line, and stays once that ends.
  mkfifo "$rtin"
  exec 7<>"$rtin"
  setsid "$RTSIM" -k -w 60000 > "$rtout" 2> "$RUN/rtsim.err" < "$rtin" 7>&- &
  PIDS+=($!)
  local rtsim=$!
  wait_for 10 grep -qx 'rtsim: ready' "$rtout" || { fail "rtsim did not start"; exec 7>&-; return 0; }
  ls -l /dev/shm | grep -E 'ShmMelvok' | sed 's/^/    /'
  # Register write 1: the runtime's status is 4.
  echo "01 01 04" >&7

  say "starting melvok (serial device and rate from the daemon's configuration)"
  setsid "$MELVOK" > "$out" 2> "$err" < /dev/null 7>&- &
  PIDS+=($!)
  local melvok=$!
  if ! wait_for 30 has_name "$USER_ADDR" com.kestrova.melvok; then
    fail "com.kestrova.melvok did not appear on the user bus"
    sed 's/^/    /' "$out" "$err"
    exec 7>&-
    return 0
  fi
  say "com.kestrova.melvok is on the user bus (melvok pid $melvok)"
  wait_for 30 grep -q '^reply: ' "$rtout" || fail "the runtime's request got no reply"
  say "melvok's output:"
  sed 's/^/    /' "$out"
  say "rtsim's first request, register write 1 (runtime status 4), and melvok's reply:"
  sed 's/^/    /' "$rtout"
  grep -qx 'reply: 01' "$rtout" || fail "the reply is not the register write's success reply"
  local status
  status="$(melvok_prop StatusZr)"
  say "com.kestrova.melvok StatusZr: $status"
  [[ "$status" == "y 4" ]] || fail "StatusZr is not the runtime's status 4"

  # Method 2 (set a configuration value to a number): the key GifDelayMs, a
  # zero byte, then 250 as signed 32 bits, little-endian.
  local before after key request
  before="$(tavrix_call GetParamInt u 27 2>&1 || true)"
  say "the daemon's GifDelayMs (parameter 27) before: $before"
  key="$(printf '%s' GifDelayMs | od -An -tx1 -v | tr -s ' \n' ' ')"
  request="02 02${key}00 FA 00 00 00"
  say "rtsim sends a configuration request: $request (method 2: GifDelayMs := 250)"
  echo "$request" >&7
  if wait_for 30 rtsim_replies "$rtout" 2; then
    say "the reply that reached rtsim: $(grep '^reply: ' "$rtout" | tail -n1)"
  else
    fail "the configuration request got no reply"
  fi
  [[ "$(grep '^reply: ' "$rtout" | tail -n1)" == "reply: 02" ]] || fail "the reply is not the method's success reply"
  after="$(tavrix_call GetParamInt u 27 2>&1 || true)"
  say "the daemon's GifDelayMs after: $after"
  [[ "$after" == "i 250" ]] || fail "the daemon's GifDelayMs is not 250"
  local gif
  gif="$(melvok_prop GifDelayMS)"
  say "com.kestrova.melvok GifDelayMS (read from the daemon): $gif"
  [[ "$gif" == "i 250" ]] || fail "GifDelayMS is not 250"
  # The same request puts the earlier value back (melvok saves the user
  # configuration when it starts, and the demo leaves it as it found it).
  local old="${before#i }" le
  le="$(printf '%08x' "$((old & 0xffffffff))" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4 \3 \2 \1/')"
  request="02 02${key}00 ${le}"
  say "rtsim puts it back: $request (GifDelayMs := $old)"
  echo "$request" >&7
  wait_for 30 rtsim_replies "$rtout" 3 || fail "the second configuration request got no reply"
  after="$(tavrix_call GetParamInt u 27 2>&1 || true)"
  [[ "$after" == "$before" ]] || fail "GifDelayMs was not put back: $after"
  # No more requests: rtsim keeps its end of the link open.
  exec 7>&-

  local visumode
  visumode="$(tavrix_call GetCfgString s VisuMode 2>&1 || true)"
  say "the daemon holds melvok's variables: GetCfgString VisuMode: $visumode"
  [[ "$visumode" == 's "Web"' ]] || fail "VisuMode is not Web in the daemon"

  say "busctl --address=\$USER_ADDR introspect com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok:"
  busctl --address="$USER_ADDR" introspect --no-pager com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok \
    | sed 's/^/    /' || fail "com.kestrova.melvok cannot be introspected"
  local p v
  say "busctl --address=\$USER_ADDR get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok ...:"
  for p in StatusText StatusZr IpAddrZr AnimationEnabled ShowLogos ShowZrStatus GifOffsetX GifOffsetY GifDelayMS; do
    v="$(melvok_prop "$p")"
    printf '    %-16s %s\n' "$p" "$v"
  done
  v="$(melvok_prop StatusText)"
  [[ "$v" == 's "Waiting for configuration..."' ]] || fail "StatusText is not the waiting text"
  v="$(melvok_prop ShowLogos)"
  local want
  want="$(tavrix_call GetParamBool u 92 2>&1 || true)"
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
