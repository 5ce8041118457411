# The client hardware over the bus: the status RGB LED and the ambient light
# sensor of the demo panel (demo/sysfs/clienthw.umockdev), which the daemon
# finds in its sysfs tree $SYSFS/sys.
# Sourced by scripts/demo once the daemon is up.

hw_call() { tavrix_call "$@" 2>&1; }
led() { cat "$SYSFS/sys/class/leds/status:$1/brightness" 2>/dev/null || echo "?"; }
leds() { echo "red $(led red), green $(led green), blue $(led blue)"; }
ALS_DIR="$SYSFS/sys/bus/iio/devices/iio:device0"
als() { hw_call GetLightSensor y 0; }
als_is() { [[ "$(als)" == "d $1" ]]; }

say "status RGB LED after the start-up, which resets the client hardware (the tree began with 31 on each): $(leds)"
[[ "$(leds)" == "red 0, green 0, blue 0" ]] || fail "the RGB LED was not reset at start-up"
say "GetRGBLedCount: $(hw_call GetRGBLedCount)"
out="$(hw_call SetRGBLed yyyy 0 255 128 0)"
say "SetRGBLed 0 255 128 0: ${out:-empty reply}"
say "  LED files in the tree: $(leds)"
[[ "$(leds)" == "red 255, green 128, blue 0" ]] || fail "SetRGBLed did not reach the LED files"
rgb="$(hw_call GetRGBLed y 0)"
say "GetRGBLed 0: $rgb"
[[ "$rgb" == "yyy 255 128 0" ]] || fail "GetRGBLed does not read the LED files back"

say "ambient light sensor light-sensor@29 (vcnl4010) at /sys/bus/iio/devices/iio:device0"
say "  integration time written by the daemon: $(cat "$ALS_DIR/in_illuminance_integration_time" 2>/dev/null)"
[[ "$(cat "$ALS_DIR/in_illuminance_integration_time" 2>/dev/null)" == "0.100" ]] \
  || fail "the integration time was not written"
say "GetLightSensorCount: $(hw_call GetLightSensorCount)"
wait_for 5 als_is 321.5 || fail "GetLightSensor does not answer the sensor's value"
say "GetLightSensor 0: $(als) (in_illuminance_input holds $(cat "$ALS_DIR/in_illuminance_input"))"
# Replaced whole, as the driver's file changes: the reader never sees it
# emptied half-way.
echo 55.25 > "$ALS_DIR/in_illuminance_input.new"
mv -f "$ALS_DIR/in_illuminance_input.new" "$ALS_DIR/in_illuminance_input"
wait_for 5 als_is 55.25 || fail "GetLightSensor does not follow the sensor"
say "  in_illuminance_input changed to 55.25: GetLightSensor 0: $(als)"
say "GetLightSensor 7 (no such sensor): $(hw_call GetLightSensor y 7)"

out="$(hw_call ResetClientHw)"
say "ResetClientHw: ${out:-empty reply}; LED files: $(leds)"
[[ "$(leds)" == "red 0, green 0, blue 0" ]] || fail "ResetClientHw did not turn the RGB LED off"
