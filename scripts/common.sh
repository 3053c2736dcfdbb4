# Shared by the scripts: installs what is missing and builds. Two build
# folders: ./build is the tests' Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer; ./build-release is the optimised program without
# sanitizers that scripts/run starts. Both fail on any compiler warning.
set -euo pipefail

ZELVO_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZELVO_BUILD=${ZELVO_BUILD:-$ZELVO_SRC/build}
ZELVO_RELEASE_BUILD=${ZELVO_RELEASE_BUILD:-$ZELVO_SRC/build-release}

ZELVO_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  libx11-dev libxext-dev libxi-dev libxtst-dev libxv-dev libxau-dev libxdmcp-dev libxmu-dev
  xtrans-dev x11proto-dev
  xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool xterm twm mesa-utils libgl1-mesa-dri xdm
  libgl-dev libglx-mesa0
  python3 python3-xlib libxml2-utils x11-common xfonts-base xfonts-75dpi xcb-proto x11-xkb-utils
  fonts-dejavu-core gtk-3-examples xinput gir1.2-gtk-3.0 python3-gi
  clang
)

install_packages() {
  local missing=()
  for p in "${ZELVO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The tests' build: everything, Debug, sanitizers on.
build_zelvo() {
  cmake -S "$ZELVO_SRC" -B "$ZELVO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELVO_SANITIZE=ON -DZELVO_WERROR=ON >/dev/null
  ninja -C "$ZELVO_BUILD"
}

# The thread tests under ThreadSanitizer, in a folder of their own (it
# excludes AddressSanitizer); only their program and the layers it links.
ZELVO_TSAN_BUILD=${ZELVO_TSAN_BUILD:-$ZELVO_SRC/build-tsan}
build_and_run_tsan_tests() {
  cmake -S "$ZELVO_SRC" -B "$ZELVO_TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELVO_SANITIZE=OFF -DZELVO_TSAN=ON -DZELVO_WERROR=ON >/dev/null
  ninja -C "$ZELVO_TSAN_BUILD" tsan_tests
  (cd "$ZELVO_TSAN_BUILD" && ctest --output-on-failure -R '^tsan\.')
}

# The optimised build without sanitizers; builds the targets given (the
# program and its wrapper when none are).
build_release() {
  cmake -S "$ZELVO_SRC" -B "$ZELVO_RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZELVO_SANITIZE=OFF -DZELVO_WERROR=ON >/dev/null
  ninja -C "$ZELVO_RELEASE_BUILD" "${@:-zelvo}"
}
