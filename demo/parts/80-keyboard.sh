# On-screen keyboard: a small host loads libklavro as the input method would
# and shows the keyboard (on an X server of its own when the run is unattended
# or there is no display); xdotool clicks keys, the texts the keyboard sends
# are checked, and screenshots of two pages go to $SHOT_DIR.
KBD_HOST="$BUILD/demo/keyboard/klavro-demo"
KBD_PLUGIN="$BUILD/keyboard/libklavro.so"
KBD_OUT="$RUN/keyboard.out"

kbd_step() {
  if [[ ! -x "$KBD_HOST" || ! -f "$KBD_PLUGIN" ]]; then
    fail "keyboard host or plug-in not built ($KBD_HOST, $KBD_PLUGIN)"
    return 0
  fi

  # The keyboard's style sheet, in this mount namespace only.
  mkdir -p /usr/share/klavro
  mount -t tmpfs tmpfs /usr/share/klavro
  cp "$ROOT/keyboard/dark.qss" /usr/share/klavro/dark.qss
  say "style sheet: /usr/share/klavro/dark.qss (private tmpfs)"

  local display="${DISPLAY:-}"
  if ((ONCE)) || [[ -z "$display" ]]; then
    start_xvfb keyboard || { fail "Xvfb did not start"; return 0; }
    display="$XVFB_DISPLAY"
    say "X server of its own: Xvfb on $display"
  fi

  # libxkbcommon trips ASan's strict string checks (sanitizer builds).
  DISPLAY="$display" QT_QPA_PLATFORM=xcb ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}suppressions=$ROOT/tests/asan-gui.supp" \
    "$KBD_HOST" "$KBD_PLUGIN" > "$KBD_OUT" 2> "$RUN/keyboard.err" < /dev/null &
  PIDS+=($!)
  local host=$!
  if ! wait_for 30 grep -qx ready "$KBD_OUT"; then
    fail "the keyboard host did not come up"
    sed 's/^/    /' "$RUN/keyboard.err"
    return 0
  fi
  say "klavro-demo is up (pid $host): $(grep -c '^button ' "$KBD_OUT") keys on screen"

  local sent=0
  kbd_sent() { [[ "$(grep -c '^key ' "$KBD_OUT")" -ge "$1" ]]; }
  kbd_click() { # <key name> [sends]: clicks the key; waits for its text when it sends one
    local pos
    pos="$(awk -v n="$1" '$1 == "button" && $2 == n { print $3, $4 }' "$KBD_OUT")"
    [[ -n "$pos" ]] || { fail "no key $1 on screen"; return 1; }
    # shellcheck disable=SC2086
    DISPLAY="$display" xdotool mousemove $pos click 1 || { fail "xdotool could not click $1"; return 1; }
    if [[ "${2:-}" == sends ]]; then
      sent=$((sent + 1))
      wait_for 10 kbd_sent "$sent" || { fail "key $1 sent nothing"; return 1; }
    fi
  }
  kbd_shot() { # <file>
    DISPLAY="$display" import -window root "$1" || fail "screenshot $1 failed"
  }

  say "typing: h e l l o, space, the numbers page: 2, the second page: euro sign, enter"
  local k
  for k in Bnt15 Bnt2 Bnt18 Bnt18 Bnt8 BtnSpace; do kbd_click "$k" sends || return 0; done
  kbd_shot "$SHOT_DIR/keyboard-letters.png"
  kbd_click BtnNumbers && kbd_click Bnt1 sends || return 0
  kbd_shot "$RUN/keyboard-numbers.png"
  kbd_click BtnShift && kbd_click Bnt0 sends || return 0
  # The key's text comes before the second page is drawn: its picture is
  # the first that differs from the numbers page.
  kbd_page_turned() {
    DISPLAY="$display" import -window root "$SHOT_DIR/keyboard-symbols.png" 2> /dev/null &&
      [[ "$(compare -metric AE "$RUN/keyboard-numbers.png" "$SHOT_DIR/keyboard-symbols.png" null: 2>&1 || true)" != 0 ]]
  }
  wait_for 10 kbd_page_turned || fail "the second page did not show"
  kbd_click BtnEnter sends || return 0
  wait_for 10 grep -q '^entered ' "$KBD_OUT" || fail "the host got no enter"

  say "texts the keyboard sent (klavro-demo's output):"
  grep -E '^(key|entered) ' "$KBD_OUT" | sed 's/^/    /'
  local want got
  want="$(printf '%s\n' h e l l o ' ' 2 '€' KEY_ENTER)"
  got="$(sed -n 's/^key //p' "$KBD_OUT")"
  [[ "$got" == "$want" ]] || fail "the keyboard sent other texts than typed"
  grep -qx 'entered hello 2€' "$KBD_OUT" || fail "the host's line is not \"hello 2€\""

  local shot colours
  for shot in "$SHOT_DIR/keyboard-letters.png" "$SHOT_DIR/keyboard-symbols.png"; do
    colours="$(identify -format '%k' "$shot" 2>/dev/null || echo 0)"
    say "screenshot $shot: $colours colours"
    ((colours > 10)) || fail "screenshot $shot is nearly uniform"
  done
  local differ
  differ="$(compare -metric AE "$SHOT_DIR/keyboard-letters.png" "$SHOT_DIR/keyboard-symbols.png" null: 2>&1 || true)"
  say "pixels that changed with the page: $differ"
  [[ "$differ" =~ ^[0-9]+$ ]] && ((differ > 0)) || fail "the page change does not show on screen"

  if ((ONCE == 0)); then
    say "the keyboard host stays up on display $display; screenshots in $RUN"
  fi
}
kbd_step
