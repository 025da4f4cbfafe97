#!/usr/bin/env bash
# Installs every Debian and npm package the desk needs to build, run and test.
# Idempotent: when everything is already present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

DEBIAN_PACKAGES=(
  # git is also a run-time need: tasks are git worktrees, made and merged by it.
  build-essential cmake ninja-build pkg-config git ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev brotli libfontconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus-x11 x11-utils xdotool imagemagick fonts-noto-cjk fonts-noto-color-emoji
  chromium
  librsvg2-bin dpkg-dev desktop-file-utils appstream libglib2.0-bin
  dunst
  # The assistant's keys in the desktop's keyring; the tests run GNOME Keyring
  # on a private bus and look the keys up with secret-tool.
  libsecret-1-dev gnome-keyring libsecret-tools
  # Terminal sessions that outlive the window run on a private tmux server.
  tmux
  # The fuzz targets: libFuzzer comes with clang's runtime. Clang 19, because
  # older ones cannot compile std::expected from GCC 12's library.
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm: the machine's own copy when there is one, else Debian's.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of the page and of the tests' loopback registry, each
# locked by its package-lock.json. Skipped when node_modules already matches
# the lock file.
for dir in apps/desktop/page tests/registry; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
