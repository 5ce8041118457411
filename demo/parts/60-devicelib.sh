# Device-access library: a simulated controller in shared memory (zent-sim)
# with remote panels behind its display links and system modules, the example
# programs reading it through libzent-sim.so, and the same program with the
# real libzent.so, which finds no /dev/vlox here.
ZENT_TOOL="$BUILD/devicelib/zent-sim"
ZENT_EXAMPLE="$BUILD/devicelib/examples/zent_device_type"
ZENT_PANELS="$BUILD/devicelib/examples/zent_panels"
ZENT_VALUES="$BUILD/devicelib/examples/zent_values"
ZENT_FIRMWARE="$BUILD/devicelib/examples/zent_firmware"
ZENT_MODEL=/kvrzent-demo
if [[ ! -x "$ZENT_TOOL" || ! -x "$ZENT_EXAMPLE" || ! -x "$ZENT_PANELS" || ! -x "$ZENT_VALUES" || ! -x "$ZENT_FIRMWARE" ]]; then
  fail "device library tool or examples not built in $BUILD/devicelib"
else
  say "simulated controller $ZENT_MODEL: a panel PC (device id 24) with hypervisor"
  "$ZENT_TOOL" -n "$ZENT_MODEL" create --device-id 24 --hypervisor | sed 's/^/    /' \
    || fail "zent-sim could not create the simulated controller"
  say "ZENT_SIM=$ZENT_MODEL devicelib/examples/zent_device_type (linked against libzent-sim.so):"
  zent_out="$(ZENT_SIM="$ZENT_MODEL" "$ZENT_EXAMPLE" 2>&1)" || fail "the example program failed"
  sed 's/^/    /' <<<"$zent_out"
  grep -qx 'device type: 30' <<<"$zent_out" || fail "the example did not print device type 30"
  say "ioctls the simulated controller answered (zent-sim log):"
  "$ZENT_TOOL" -n "$ZENT_MODEL" log | sed 's/^/    /'
  say "the same program with the real libzent.so preloaded (no /dev/vlox on this machine):"
  zent_status=0
  zent_out="$(ZENT_SIM="$ZENT_MODEL" LD_PRELOAD="$BUILD/devicelib/libzent.so" "$ZENT_EXAMPLE" 2>&1)" || zent_status=$?
  sed 's/^/    /' <<<"$zent_out"
  if ((zent_status == 0)) || ! grep -q "KvrZent: Failed to open IO device, errno = 2" <<<"$zent_out"; then
    fail "the real library did not report the missing device"
  fi
  "$ZENT_TOOL" -n "$ZENT_MODEL" remove || true

  say "simulated controller $ZENT_MODEL: a controller (device id 14) with panels 3 and 5 and a panel 7 whose link is down"
  "$ZENT_TOOL" -n "$ZENT_MODEL" create --device-id 14 --hypervisor | sed 's/^/    /' \
    || fail "zent-sim could not create the simulated controller"
  "$ZENT_TOOL" -n "$ZENT_MODEL" panel 3 --modules 0,1,2 --temperature 38 \
    && "$ZENT_TOOL" -n "$ZENT_MODEL" panel 5 --modules 0,1,3,4 --temperature 45 \
    && "$ZENT_TOOL" -n "$ZENT_MODEL" panel 7 --link-down \
    || fail "zent-sim could not add the panels"
  say "ZENT_SIM=$ZENT_MODEL devicelib/examples/zent_panels: panels, module versions and temperatures"
  zent_out="$(ZENT_SIM="$ZENT_MODEL" "$ZENT_PANELS" 2>&1)" || fail "the panel listing failed"
  sed 's/^/    /' <<<"$zent_out"
  grep -q '^  module 1  Panel Link 3       version 2.03     temperature 39.00 C$' <<<"$zent_out" \
    && grep -q '^  module 4  HDBaseT 5          version 5.05     temperature 49.00 C$' <<<"$zent_out" \
    && grep -qx 'panel 7: link down' <<<"$zent_out" \
    || fail "the panel listing did not show the simulated panels"
  say "one module exchange of it (zent-sim log): claim, link check, command 127 choosing the panel, link check, read, release"
  zent_log="$("$ZENT_TOOL" -n "$ZENT_MODEL" log 4096)" || fail "zent-sim could not show its log"
  grep -m1 -B7 -A2 'cmdread     command 122' <<<"$zent_log" | sed 's/^/    /' || fail "no module exchange in the log"
  zent_claims="$("$ZENT_TOOL" -n "$ZENT_MODEL" dump | grep 'violations')"
  sed 's/^/    /' <<<"$zent_claims"
  grep -q 'violations 0$' <<<"$zent_claims" || fail "the panel reads were not all inside the controller claim"
  "$ZENT_TOOL" -n "$ZENT_MODEL" remove || true

  say "simulated controller $ZENT_MODEL: a panel PC (device id 24) with hypervisor, system modules 0, 2, 8 and 11 and supply values"
  "$ZENT_TOOL" -n "$ZENT_MODEL" create --device-id 24 --hypervisor | sed 's/^/    /' \
    && "$ZENT_TOOL" -n "$ZENT_MODEL" system --modules 0,2,8,11 --serial 0x2024 --supply 1203,24,330 \
    || fail "zent-sim could not create the panel PC"
  say "ZENT_SIM=$ZENT_MODEL devicelib/examples/zent_values: the controller's values and its system modules"
  zent_out="$(ZENT_SIM="$ZENT_MODEL" "$ZENT_VALUES" 2>&1)" || fail "the value listing failed"
  sed 's/^/    /' <<<"$zent_out"
  grep -qx 'controller: Panel PC QXC 80 (QXC80), device type 30' <<<"$zent_out" \
    && grep -qx '  supply values 3: 12030, 7: 2400, 8: 3300' <<<"$zent_out" \
    && grep -q '^  module  8  Fan Kit (System)       FANK  version 9.00   temperature 43.00 C .* fan 2400 rpm$' <<<"$zent_out" \
    || fail "the value listing did not show the simulated values"
  say "the same controller as zent-sim shows it (its values and system modules):"
  zent_dump="$("$ZENT_TOOL" -n "$ZENT_MODEL" dump)" || fail "zent-sim could not show the controller"
  sed -n '/^controller values/,/^faults/p' <<<"$zent_dump" | sed '$d' | sed 's/^/    /'
  grep -q 'violations 0$' <<<"$zent_dump" || fail "the value reads were not all inside the controller claim"
  "$ZENT_TOOL" -n "$ZENT_MODEL" remove || true

  say "simulated controller $ZENT_MODEL: a controller (device id 14, no hypervisor: downloads are offered) with panel 3, whose link chip reads as code LK10"
  "$ZENT_TOOL" -n "$ZENT_MODEL" create --device-id 14 | sed 's/^/    /' \
    && "$ZENT_TOOL" -n "$ZENT_MODEL" panel 3 --chip 0x722C --modules 0,1 \
    || fail "zent-sim could not create the controller with its panel"
  say "ZENT_SIM=$ZENT_MODEL devicelib/examples/zent_firmware 3: a 128 KiB link-chip image downloaded to panel 3 and read back"
  zent_dir="$RUN/zent-firmware"
  mkdir -p "$zent_dir"
  zent_out="$(ZENT_SIM="$ZENT_MODEL" "$ZENT_FIRMWARE" 3 "$zent_dir" 2>&1)" || fail "the firmware example failed"
  sed 's/^/    /' <<<"$zent_out"
  grep -qx 'download \[##########\] 100%' <<<"$zent_out" \
    && grep -qx 'upload   \[##########\] 100%' <<<"$zent_out" \
    && grep -q '^read back 131072 bytes into .*: identical$' <<<"$zent_out" \
    && cmp -s "$zent_dir/panel-link.bin" "$zent_dir/panel-link-back.bin" \
    || fail "the image did not come back identical"
  say "where it lies in the simulated panel (zent-sim dump): the link chip's image area, command 32 with p2 3"
  zent_dump="$("$ZENT_TOOL" -n "$ZENT_MODEL" dump)" || fail "zent-sim could not show the controller"
  sed -n '/^memory behind/,/^panel chosen/p' <<<"$zent_dump" | sed '$d' | sed 's/^/    /'
  grep -q '^  command 32 p1 3 p2 3: 13[0-9]* bytes written' <<<"$zent_dump" \
    || fail "the simulated panel holds no image"
  "$ZENT_TOOL" -n "$ZENT_MODEL" remove || true
fi
