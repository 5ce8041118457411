# Bus callers are untrusted: a caller that is not root cannot change what
# the daemon runs or as whom, and cannot make it hold unbounded texts.
# Sourced by scripts/demo once the daemon is up.

# The buses' sockets lie in the run folder; let other users reach them.
chmod 0711 "$RUN"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

say "as the user nobody: SetCfgString User root (a value of the daemon configuration)"
out="$(as_nobody busctl --address="$SYS_ADDR" call com.kestrova.tavrix /com/kestrova/tavrix com.kestrova.tavrix \
  SetCfgString ss User root 2>&1 || true)"
say "  $out"
[[ "$out" == *"Access denied"* ]] || fail "SetCfgString of a daemon value by a caller other than root was not refused"
user="$(tavrix_call GetCfgString s User 2>&1 || true)"
say "  User is still: $user"
[[ "$user" == 's "nobody"' ]] || fail "User changed"

say "as the user nobody: AddCfgVar with a name of 70 KiB"
out="$(as_nobody busctl --address="$SYS_ADDR" call com.kestrova.tavrix /com/kestrova/tavrix com.kestrova.tavrix \
  AddCfgVar s "$(head -c 71680 /dev/zero | tr '\0' x)" 2>&1 || true)"
say "  $out"
[[ "$out" == *"longer than 65536 bytes"* ]] || fail "a text over 64 KiB was taken"
