# Network configuration through ConnMan. The daemon came up before ConnMan:
# it found no service and waits for ConnMan's ServicesChanged. The ConnMan
# stand-in (dbusmock, tests/support/connman.py) comes up with an Ethernet
# and a Wi-Fi service; the daemon applies the saved settings; then a request
# as the link daemon sends it (ConfigureNetIF) reaches ConnMan. The demo runs
# in a host-name namespace of its own: the panel's host name is set for real
# there, never on this machine.
# Sourced by scripts/demo once the daemon is up.

network_step() {
  local calls="$RUN/connman.calls"
  local eth=/net/connman/service/ethernet_020000000001_cable
  local wifi=/net/connman/service/wifi_020000000002_managed_psk
  # The ConnMan calls so far: "<object path> SetProperty <name> <value>".
  connman_calls() { sed -n 's/^[0-9.]* \(\/[^ ]* SetProperty .*\)$/\1/p' "$calls" 2>/dev/null; }
  has_call() { connman_calls | grep -qxF "$1"; }

  if grep -qF '[info]SConnManCtrl::getServices: ConnMan is not on the bus' "$LOG"; then
    say "at start-up ConnMan was not on the bus: the daemon's watcher waits for its ServicesChanged"
  else
    fail "the daemon did not find ConnMan missing at start-up"
  fi
  say "host name in the demo's namespace: $(hostname)"

  say "ConnMan stand-in on the system bus: $eth (eth0), $wifi (no interface)"
  setsid /usr/bin/python3 -m dbusmock --system -t "$ROOT/tests/support/connman.py" -l "$calls" \
    -p "{\"services\": [{\"id\": \"${eth##*/}\", \"interface\": \"eth0\"},
                        {\"id\": \"${wifi##*/}\", \"interface\": \"\", \"type\": \"wifi\"}]}" \
    > "$calls.out" 2>&1 < /dev/null &
  PIDS+=($!)
  wait_for 20 has_name "$SYS_ADDR" net.connman || { fail "the ConnMan stand-in did not start"; cat "$calls.out"; return 0; }

  say "ConnMan sends ServicesChanged: the daemon lists the services and applies the saved settings (Mode DHCPClient, DNS from DHCP, domain DnsSuffix)"
  emit_until_applied() {
    busctl --address="$SYS_ADDR" call net.connman / org.freedesktop.DBus.Mock EmitServicesChanged > /dev/null 2>&1
    has_call "$wifi SetProperty \"IPv6.Configuration\" {\"Method\": \"off\"}"
  }
  wait_for 20 emit_until_applied || fail "the saved network settings did not reach ConnMan"
  connman_calls | sed 's/^/    /'
  local want
  for want in "$eth SetProperty \"Domains.Configuration\" [\"DnsSuffix\"]" \
              "$eth SetProperty \"IPv4.Configuration\" {\"Method\": \"dhcp\"}" \
              "$eth SetProperty \"AutoConnect\" True" "$wifi SetProperty \"AutoConnect\" True" \
              "$eth SetProperty \"IPv6.Configuration\" {\"Method\": \"off\"}"; do
    has_call "$want" || fail "missing ConnMan call: $want"
  done
  say "host name (empty Hostname: the device's default): $(hostname)"
  [[ "$(hostname)" == panel-demo ]] || fail "the host name is not the default panel-demo"

  local before
  before="$(connman_calls | wc -l)"
  say "busctl call ... ConfigureNetIF sa{sv} eth0: Manual 192.168.100.20/255.255.255.0 via 192.168.100.1, host panel-line-3, DNS 192.168.100.1"
  local out
  out="$(tavrix_call ConfigureNetIF 'sa{sv}' eth0 9 Mode s Manual IpAddress s 192.168.100.20 \
    Netmask s 255.255.255.0 Gateway s 192.168.100.1 Hostname s panel-line-3 DnsDomain s plant.example \
    DnsActivated b true DnsFromDhcp b false DnsServer0 s 192.168.100.1 2>&1)" || fail "ConfigureNetIF failed: $out"
  say "  the calls it made:"
  connman_calls | tail -n +"$((before + 1))" | sed 's/^/    /'
  for want in "$eth SetProperty \"Domains.Configuration\" [\"plant.example\"]" \
              "$eth SetProperty \"IPv4.Configuration\" {\"Method\": \"manual\", \"Address\": \"192.168.100.20\", \"Netmask\": \"255.255.255.0\", \"Gateway\": \"192.168.100.1\"}" \
              "$eth SetProperty \"Nameservers.Configuration\" [\"192.168.100.1\", \"\", \"\"]"; do
    has_call "$want" || fail "missing ConnMan call: $want"
  done
  [[ "$(connman_calls | tail -n +"$((before + 1))" | grep -c AutoConnect)" == 0 ]] \
    || fail "AutoConnect was sent a second time"
  say "  host name now: $(hostname)"
  [[ "$(hostname)" == panel-line-3 ]] || fail "the host name was not set"

  before="$(connman_calls | wc -l)"
  say "a request with a host name that is none (panel;reboot) is refused whole:"
  out="$(tavrix_call ConfigureNetIF 'sa{sv}' eth0 2 Mode s DHCPClient Hostname s 'panel;reboot' 2>&1 || true)"
  say "  $out"
  [[ "$out" == *"host name is not valid, nothing applied"* ]] || fail "the bad host name was not refused"
  [[ "$(connman_calls | wc -l)" == "$before" && "$(hostname)" == panel-line-3 ]] || fail "something was applied"
}
network_step
