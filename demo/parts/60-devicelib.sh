# Device-access library: a simulated controller in shared memory (zent-sim),
# the example program reading it through libzent-sim.so, and the same
# program with the real libzent.so, which finds no /dev/vlox here.
ZENT_TOOL="$BUILD/devicelib/zent-sim"
ZENT_EXAMPLE="$BUILD/devicelib/examples/zent_device_type"
ZENT_MODEL=/kvrzent-demo
if [[ ! -x "$ZENT_TOOL" || ! -x "$ZENT_EXAMPLE" ]]; then
  fail "device library tool or example not built in $BUILD/devicelib"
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
fi
