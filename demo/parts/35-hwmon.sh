# The hardware monitors: memory and processor load by parameter id, the
# processor temperature of the demo panel's hwmon device
# (demo/sysfs/hwmon.umockdev) with its alarm, and a USB stick plugged into the
# panel's first USB port and pulled again, as the section "status" shows it.
# demo/usb-stick.py puts the stick (demo/usb-stick.umockdev) into the daemon's
# sysfs tree $SYSFS and sends the uevents that the daemon's udev monitor
# receives. Sourced by scripts/demo once the daemon is up.

# The helpers answer the error text on failure and never fail themselves.
param() {
  local out
  out="$(tavrix_call GetParamInt u "$1" 2>&1)" || true
  echo "${out#i }"
}
status_get() { busctl --address="$SYS_ADDR" get-property com.kestrova.tavrix /com/kestrova/tavrix/status \
  com.kestrova.tavrix.status "$1" 2>&1 || true; }
status_call() { busctl --address="$SYS_ADDR" call com.kestrova.tavrix /com/kestrova/tavrix/status \
  com.kestrova.tavrix.status "$@" 2>&1 || true; }
usb_state() { echo "StatusUSB0 $(status_get StatusUSB0), LabelUSB0 $(status_get LabelUSB0)"; }
usb_attached() { [[ "$(status_get StatusUSB0)" == "b $1" ]]; }
temp_is() { [[ "$(status_call GetTemp y 0)" == "i $1" ]]; }
HWMON="$SYSFS/sys/class/hwmon/hwmon0"
STICK="$ROOT/demo/usb-stick.umockdev"

say "memory: MemTotal $(param 150) MB, MemAvail $(param 151) MB (GetParamInt 150, 151)"
[[ "$(param 150)" =~ ^[1-9][0-9]*$ ]] || fail "MemTotal is not published"
[[ "$(param 151)" =~ ^[1-9][0-9]*$ ]] || fail "MemAvail is not published"
cores="$(param 161)"
[[ "$cores" =~ ^[1-9][0-9]*$ ]] || { fail "NoCPUCores is not published"; cores=0; }
per_core=""
for ((i = 0; i < cores && i < 8; i++)); do per_core+=" $(param $((162 + i)))%"; done
say "processors: NoCPUCores $cores, CPUUsage $(param 160)% over the last 3 s, per core:$per_core (GetParamInt 160 to 169)"

say "temperature sensor cpu: hwmon0 of $SYSFS, channel labelled CPU"
say "  GetTempCount: $(status_call GetTempCount), GetTemp 0: $(status_call GetTemp y 0) (millidegrees)"
wait_for 10 temp_is 45000 || fail "GetTemp 0 does not answer the sensor's reading"
hw_file() { cat "$HWMON/$1" 2>/dev/null || echo "?"; }
limits="temp1_max $(hw_file temp1_max), temp1_max_hyst $(hw_file temp1_max_hyst), update_interval $(hw_file update_interval)"
say "  limits written by the daemon: $limits"
[[ "$limits" == "temp1_max 95000, temp1_max_hyst 5000, update_interval 5000" ]] \
  || fail "the module settings' limits were not written to the hwmon device"
echo 91000 > "$HWMON/temp1_input"
say "  temp1_input changed to 91000 (alarm limit 90 degrees); the monitor reads every 5 s (TempMonCylce)"
if wait_for 12 temp_is 91000 && wait_for 5 grep -q 'GpioPlugin: setSysDigitalOut(1, output)' "$LOG"; then
  say "  GetTemp 0: $(status_call GetTemp y 0); the alarm output cpu_alarm is switched on through the GPIO plug-in:"
  grep -m1 'GpioPlugin: setSysDigitalOut' "$LOG" | sed 's/^/    /' || true
else
  fail "the temperature above the limit did not switch the alarm output on"
fi
echo 45000 > "$HWMON/temp1_input"

say "USB interfaces (section status): NoUsbIfs $(status_get NoUsbIfs)"
for i in 0 1; do
  say "  IfNameUSB$i $(status_get IfNameUSB$i), PathUSB$i $(status_get PathUSB$i), StatusUSB$i $(status_get StatusUSB$i)"
done
usb_attached false || fail "StatusUSB0 is not false before the stick is plugged in"

mkdir -p /mnt/usb
# link_is <target>: /mnt/usb/usba points there ("": there is nothing there).
link_is() { if [[ -z "$1" ]]; then [[ ! -e /mnt/usb/usba && ! -L /mnt/usb/usba ]]; else [[ "$(readlink /mnt/usb/usba)" == "$1" ]]; fi; }
say "plugging a FAT stick labelled PANEL_USB into port 1-1 (demo/usb-stick.py: sysfs devices and add uevents)"
if /usr/bin/python3 "$ROOT/demo/usb-stick.py" "$SYSFS" plug "$STICK"; then
  if wait_for 10 usb_attached true; then
    say "  $(usb_state), UsbStatus0 (GetParamInt 152) $(param 152)"
    # The link is made just after the status is set.
    wait_for 10 link_is /dev/sda1 || fail "the link /mnt/usb/usba does not point to /dev/sda1"
    say "  link: /mnt/usb/usba -> $(readlink /mnt/usb/usba)"
    [[ "$(status_get LabelUSB0)" == 's "PANEL_USB"' ]] || fail "LabelUSB0 is not the stick's label"
    grep -F 'USB flash drive added' "$LOG" | sed 's/^/    /' || true
  else
    fail "the plugged stick did not appear in the status section: $(usb_state)"
  fi
else
  fail "usb-stick.py could not plug the stick"
fi

say "pulling it (its sysfs devices go first, then the remove uevents)"
if /usr/bin/python3 "$ROOT/demo/usb-stick.py" "$SYSFS" pull "$STICK"; then
  if wait_for 10 usb_attached false; then
    # The link goes just after the status.
    wait_for 10 link_is "" || fail "the link /mnt/usb/usba is still there"
    say "  $(usb_state), UsbStatus0 $(param 152), link /mnt/usb/usba: $(readlink /mnt/usb/usba 2>/dev/null || echo gone)"
    grep -F 'USB flash drive removed' "$LOG" | sed 's/^/    /' || true
  else
    fail "the pulled stick is still attached: $(usb_state)"
  fi
else
  fail "usb-stick.py could not pull the stick"
fi
