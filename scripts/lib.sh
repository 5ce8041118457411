# Shared by the project's scripts. Source it; it sets ROOT.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ccache hashes the paths inside the tree relative to it: a clone in another
# folder (CI's) finds the cache of this one.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# Every Debian package the project needs to build, test and run its demo.
TVX_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache clang libfuzzer-14-dev libclang-rt-14-dev
  libsystemd-dev libtinyxml2-dev libinput-dev libudev-dev libssl-dev openssl libpam0g-dev libpam-modules
  zlib1g-dev
  qtbase5-dev qtbase5-private-dev qtwebengine5-dev libqt5waylandcompositor5-dev qtwayland5-private-dev
  libqt5waylandclient5-dev qtwayland5 qtdeclarative5-dev libwayland-dev wayland-protocols weston
  dbus-daemon dbus systemd python3-dbusmock python3-dbus python3-gi umockdev libumockdev-dev gir1.2-umockdev-1.0
  libx11-dev xvfb x11-utils xdotool imagemagick fonts-dejavu-core
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps iproute2
)

# Installs what is missing; does nothing (and runs no apt-get) when all is there.
tvx_install_packages() {
  local missing=() p
  for p in "${TVX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# tvx_configure <build dir> [cmake args...]: configures once, reconfigures
# only when the arguments changed.
tvx_configure() {
  local dir="$1"; shift
  local stamp="$dir/.tvx-configure-args"
  local args="$*"
  if [[ -f "$dir/build.ninja" && -f "$stamp" && "$(cat "$stamp")" == "$args" ]]; then
    return 0
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  echo "$args" > "$stamp"
}

tvx_jobs() { nproc; }

# The sanitizers' settings of the test runs (scripts/test, scripts/stress-suites).
tvx_sanitizer_env() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"
}

# The test trees: build/test (clang, ASan + UBSan, fuzzers) and build/tsan
# (the thread tests under TSan); configured, not built.
tvx_configure_asan() {
  tvx_configure "$ROOT/build/test" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTVX_SANITIZE=address,undefined -DTVX_FUZZ=ON -DTVX_PAM_CONFDIR="$ROOT/tests/data/apps/pam.d"
}
tvx_configure_tsan() {
  tvx_configure "$ROOT/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTVX_SANITIZE=thread -DTVX_BUILD_BENCH=OFF -DTVX_PAM_CONFDIR="$ROOT/tests/data/apps/pam.d"
}
