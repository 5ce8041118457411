# Screen and buzzer: brightness over the bus into the simulated backlight
# /mnt/backlight (the platform stand-in's folder; the system-control
# stand-in writes the device value it gets to its brightness file, the
# screen service writes bl_power), idle and wake-up through the compositor
# (the dbusmock peer of com.kestrova.Ordane that scripts/demo starts on the
# user bus), and a beep through the buzzer stand-in.
# Sourced by scripts/demo once the daemon is up.

BL=/mnt/backlight
bl() { cat "$BL/$1" 2>/dev/null || echo "-"; }
bl_is() { [[ "$(bl brightness)" == "$1" && "$(bl bl_power)" == "$2" ]]; }
show_bl() { say "  $BL: brightness $(bl brightness), bl_power $(bl bl_power) (max_brightness $(bl max_brightness))"; }
expect_bl() { # <brightness> <bl_power> <what>
  if wait_for 5 bl_is "$1" "$2"; then show_bl; else show_bl; fail "$3: expected brightness $1, bl_power $2"; fi
}

# Each reconfiguration (as after the start application ended above) sends
# the same three again.
say "compositor calls of the start-up and of each reconfiguration (screensaver 10 min, rotation in effect 0):"
grep -E ' (SetIdleTimeSec|EnableScrSaver|DisableScrSaver|SetRotation)' "$COMP_CALLS" | cut -d' ' -f2- | sed 's/^/    /'
calls="$(grep -oE ' (SetIdleTimeSec|EnableScrSaver|DisableScrSaver|SetRotation)( [0-9]+)?$' "$COMP_CALLS" \
  | head -n 3 | tr -d '\n')"
[[ "$calls" == " SetIdleTimeSec 600 EnableScrSaver SetRotation 0" ]] \
  || fail "the compositor did not get the idle time before the enable call: $calls"

say "backlight at start-up: Displaybrightness 70 % of max_brightness 255"
expect_bl 178 0 "start-up brightness"

say "SetBrightness 40 over the bus"
tavrix_call SetBrightness u 40 > /dev/null || fail "SetBrightness 40 failed"
expect_bl 102 0 "SetBrightness 40"
say "  CurrentDispBrightness (GetParamInt 142): $(tavrix_call GetParamInt u 142)"

say "SetBrightness 101 (out of range):"
if out="$(tavrix_call SetBrightness u 101 2>&1)"; then fail "SetBrightness 101 was accepted"; fi
say "  $out"
expect_bl 102 0 "after SetBrightness 101"

say "SetBrightnessRaw 0 switches the backlight off, SetBrightnessRaw 80 on again"
tavrix_call SetBrightnessRaw u 0 > /dev/null || fail "SetBrightnessRaw 0 failed"
expect_bl 0 4 "SetBrightnessRaw 0"
tavrix_call SetBrightnessRaw u 80 > /dev/null || fail "SetBrightnessRaw 80 failed"
expect_bl 204 0 "SetBrightnessRaw 80"

say "the compositor reports the screen idle (IdleNotify true): backlight off, ScreenBlank"
busctl --address="$USER_ADDR" call com.kestrova.Ordane /com/kestrova/Ordane org.freedesktop.DBus.Mock SetIdle b true \
  > /dev/null || fail "the compositor peer did not take SetIdle"
expect_bl 0 4 "idle"
blank="$(busctl --address="$SYS_ADDR" get-property com.kestrova.tavrix /com/kestrova/tavrix com.kestrova.tavrix \
  ScreenBlank 2>&1 || true)"
say "  ScreenBlank: $blank"
[[ "$blank" == "b true" ]] || fail "ScreenBlank is not true while idle"

say "EmulateInputEvent over the bus: the daemon wakes the compositor, the backlight comes back at 80 %"
tavrix_call EmulateInputEvent > /dev/null || fail "EmulateInputEvent failed"
expect_bl 204 0 "wake-up"
grep -q ' EmulateInputEvent$' "$COMP_CALLS" || fail "the compositor got no EmulateInputEvent"

say "BeepParam 1000 200 over the bus (buzzer stand-in):"
tavrix_call BeepParam uu 1000 200 > /dev/null || fail "BeepParam failed"
if wait_for 5 grep -q 'BuzzerPlugin: beep(1000, 200) direct' "$LOG"; then
  grep 'BuzzerPlugin: beep(1000, 200) direct' "$LOG" | sed 's/^/    /'
else
  fail "the buzzer plug-in got no beep"
fi
