#!/usr/bin/env bash
# The desk as a user installs it, from the Debian package of a build directory:
# the package's files and control data, the installed desktop entry and
# AppStream metadata, the unpacked desk started from its desktop entry and
# through WebDriver, its headless host, and, where the machine allows it
# (root on Debian), the package installed with apt, started and purged. Then
# the same package carrying the CLI (the build setting TORVIN_DESK_BUNDLED_CLI),
# made from a real npm registry on loopback that holds the CLI's stand-in,
# and the package build failing when the registry or the version is not there.
# Needs a display (scripts/with-display.sh gives one) and no network.
#
#   tests/package/check.sh <build-dir>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: check.sh <build-dir>}" && pwd)"
shots="$root/artifacts/package"
app_id=com.torvin.desk
mkdir -p "$shots"
work="$(mktemp -d "${TMPDIR:-/tmp}/torvin-desk-package-XXXXXX")"
launched=""
bus_pid=""
registry_pid=""
cleanup() {
  if [ -n "$launched" ]; then kill "$launched" 2>/dev/null; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null; fi
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null; wait "$registry_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
ms() { date +%s%3N; }
check() { # check <what> <command...>: passes when the command succeeds
  local what="$1"; shift
  if "$@" >"$work/out.txt" 2>&1; then ok "$what"; else fail "$what"; sed 's/^/     /' "$work/out.txt"; fi
}

# ---- The package --------------------------------------------------------------
started=$(ms)
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL the package builds"
  exit 1
fi
deb="$(ls "$work"/out/torvin-desk_*.deb)"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, built in $(( $(ms) - started )) ms"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
check "file name and version come from the project" \
  test "$(basename "$deb")" = "torvin-desk_${version}_$(dpkg --print-architecture).deb" -a \
  "$(dpkg-deb -f "$deb" Version)" = "$version"

# Exactly these files: the two programs, the resource directory, the desktop
# entry, the icons and the metadata. No test program, no benchmark, no stand-in.
# The resource directory holds the icon and the private tmux server's own
# configuration (never the user's).
expected_files() {
  printf '%s\n' ./usr/bin/torvin-desk ./usr/bin/torvin-desk-invoke \
    ./usr/lib/torvin-desk/resources/icons/icon.png \
    ./usr/lib/torvin-desk/resources/tmux/torvin-desk.conf \
    "./usr/share/applications/$app_id.desktop" "./usr/share/metainfo/$app_id.metainfo.xml" \
    "./usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  for size in 16 24 32 48 64 128 256 512; do
    echo "./usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  done
}
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
expected_files | sort >"$work/expected"
check "the package holds exactly the expected files" diff -u "$work/expected" "$work/files"

depends="$(dpkg-deb -f "$deb" Depends)"
has_depends() { for lib in "$@"; do grep -qwF "$lib" <<<"$depends" || { echo "Depends: $depends"; return 1; }; done; }
check "Depends are computed from the programs' libraries, beside the programs the desk runs" \
  has_depends libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libbrotli1 libsecret-1-0 git tmux
control_members() { dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' '; }
no_maintainer_scripts() { [ "$(control_members)" = "./control ./md5sums " ] || { control_members; return 1; }; }
check "no maintainer scripts" no_maintainer_scripts

# ---- Unpacked into a temporary prefix ------------------------------------------
prefix="$work/root"
dpkg-deb -x "$deb" "$prefix"
share="$prefix/usr/share"
entry="$share/applications/$app_id.desktop"
check "desktop-file-validate accepts the desktop entry" desktop-file-validate "$entry"
check "appstreamcli accepts the metadata" appstreamcli validate --no-net "$share/metainfo/$app_id.metainfo.xml"

key() { sed -n "s/^$1=//p" "$entry"; }
entry_fits() {
  [ "$(key Exec)" = torvin-desk ] && [ "$(key TryExec)" = torvin-desk ] &&
    [ "$(key Icon)" = "$app_id" ] && [ "$(key StartupWMClass)" = "$app_id" ] &&
    [ -x "$prefix/usr/bin/$(key TryExec)" ] &&
    [ -f "$share/icons/hicolor/scalable/apps/$(key Icon).svg" ] &&
    [ -n "$(key 'Name\[zh_CN\]')" ] && [ -n "$(key 'Comment\[zh_CN\]')" ] &&
    grep -q "<release version=\"$version\"" "$share/metainfo/$app_id.metainfo.xml" &&
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop<" "$share/metainfo/$app_id.metainfo.xml"
}
check "the entry starts torvin-desk with the installed icon; the metadata names the entry and this version" entry_fits
png_sizes_fit() {
  for size in 16 24 32 48 64 128 256 512; do
    identify -format '%wx%h\n' "$share/icons/hicolor/${size}x${size}/apps/$app_id.png" | grep -qx "${size}x${size}" || return 1
  done
}
check "every PNG icon has its directory's size" png_sizes_fit
no_build_paths() {
  ! grep -rlF -e "$build" -e "$root/" "$prefix" && ! grep -rlF "bundles/torvin/dist/cli.js" "$prefix"
}
check "nothing installed names the build tree, the checkout or the stand-in" no_build_paths

# The headless host from the prefix answers; with no CLI installed the lookup
# ends at the bare name, and without a download site the update check is not
# a failure.
sandbox="$work/sandbox"
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/config"
invoke_replies() {
  printf '%s\n' '{"id":1,"cmd":"get_torvin_info"}' '{"id":2,"cmd":"check_desk_update"}' |
    env -i HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" TORVIN_CONFIG_DIR="$sandbox/config" \
      PATH="$prefix/usr/bin:/usr/bin:/bin" npm_config_registry= TORVIN_DESK_DOWNLOAD_BASE= \
      "$1/torvin-desk-invoke"
}
# invoke_answers <bin dir> [bundled CLI's version]: without a bundled CLI the
# lookup ends at the bare name and no version is read.
invoke_answers() {
  invoke_replies "$1" | node -e '
    const bundled = process.argv[1];
    const lines = require("fs").readFileSync(0, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const info = lines.find((l) => l.id === 1), desk = lines.find((l) => l.id === 2);
    const cli = bundled
      ? /\/lib\/torvin-desk\/resources\/torvin\/dist\/cli\.js$/.test(info?.value.path) && info.value.activeSource === "Desk 捆绑" &&
        info.value.bundledVersion === bundled && info.value.versionKnown === true
      : info?.value.path === "torvin" && info.value.activeSource === "系统 PATH" && info.value.versionKnown === false;
    const fine = info?.ok && cli && desk?.ok && desk.value.siteConfigured === false && desk.value.updateAvailable === false;
    if (!fine) { console.log(JSON.stringify(lines)); process.exit(1); }' "${2:-}"
}
check "torvin-desk-invoke from the prefix answers, and finds no stand-in" invoke_answers "$prefix/usr/bin"

# The desktop entry starts the desk the way a launcher does, on a session bus
# of its own (GTK names the window's application only for an application on a
# bus); its window's class and application id are the entry's, so a desktop
# groups them.
window_pid() { xprop -id "$1" _NET_WM_PID 2>/dev/null | awk '/= / {print $3}'; }
# Other tests may have desks open on the same display: the one started here
# is the one whose process has this sandbox in its environment. GDK's hidden
# client leader is named after the program, so only real windows match.
sandbox_window() {
  local id pid
  for id in $(xwininfo -root -tree | awk '/"Torvin Desk": \(/ {print $1}'); do
    pid="$(window_pid "$id")"
    if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "TORVIN_CONFIG_DIR=$sandbox/config"; then
      echo "$id"
      return
    fi
  done
}
launch_from_entry() {
  local bus
  bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)" || return 1
  bus_pid="$(sed -n 2p <<<"$bus")"
  env HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_DATA_DIRS="$share:/usr/share" \
    PATH="$prefix/usr/bin:/usr/bin:/bin" TORVIN_CONFIG_DIR="$sandbox/config" \
    npm_config_registry= TORVIN_DESK_DOWNLOAD_BASE= NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")" WEBKIT_DISABLE_DMABUF_RENDERER=1 \
    gio launch "$entry" >"$work/launch.log" 2>&1 || return 1
  local window="" until=$(( $(date +%s) + 60 ))
  while [ -z "$window" ] && [ "$(date +%s)" -lt "$until" ]; do
    window="$(sandbox_window)"
    [ -n "$window" ] || sleep 0.2
  done
  [ -n "$window" ] || { echo "no window; launch log:"; cat "$work/launch.log"; return 1; }
  launched="$(window_pid "$window")"
  xprop -id "$window" WM_CLASS _GTK_APPLICATION_ID _NET_WM_ICON >"$work/props" 2>&1
  sleep 3
  import -window root "$shots/launched-from-entry.png" 2>/dev/null
  grep -qx "WM_CLASS(STRING) = \"$app_id\", \"$app_id\"" "$work/props" &&
    grep -qx "_GTK_APPLICATION_ID(UTF8_STRING) = \"$app_id\"" "$work/props" &&
    grep -q "^_NET_WM_ICON(CARDINAL) = " "$work/props" || { cut -c1-200 "$work/props"; return 1; }
}
check "the desktop entry starts the desk; its window has the entry's class, id and an icon" launch_from_entry
if [ -n "$launched" ]; then
  kill "$launched" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$launched" 2>/dev/null || break; sleep 0.1; done
  launched=""
fi
if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null; bus_pid=""; fi

export WEBKIT_DISABLE_DMABUF_RENDERER=1
check "the unpacked desk shows its page, finds no CLI and keeps no browsing data" \
  node "$here/installed_desk.mjs" "$prefix/usr/bin/torvin-desk" "$shots/installed-prefix.png"

# ---- Installed with apt, started, purged ---------------------------------------
# apt_round_trip <deb> <screenshot> [bundled CLI's version]
apt_round_trip() {
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "$1" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; return 1; }
  dpkg-query -L torvin-desk >"$work/installed" || return 1
  local status=0
  invoke_answers /usr/bin "${3:-}" || { echo "the installed headless host did not answer"; status=1; }
  node "$here/installed_desk.mjs" /usr/bin/torvin-desk "$2" "${3:-}" || status=1
  apt-get purge -y -qq -o DPkg::Lock::Timeout=600 torvin-desk >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; return 1; }
  while read -r path; do
    case "$path" in /usr/bin/*|/usr/lib/torvin-desk*|*/$app_id.*) [ -e "$path" ] && { echo "left behind: $path"; status=1; } ;; esac
  done <"$work/installed"
  # Purged means no state at all: not even "config-files".
  local known
  known="$(dpkg-query -W -f='${Status}' torvin-desk 2>/dev/null)"
  case "$known" in
    "" | *" not-installed") ;;
    *) echo "dpkg still knows torvin-desk: $known"; status=1 ;;
  esac
  return $status
}
# with_apt <what> <deb> <screenshot> [bundled CLI's version]
with_apt() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skip $1: not running as root"
  elif ! command -v apt-get >/dev/null || [ ! -f /etc/debian_version ]; then
    echo "skip $1: not a Debian system"
  elif dpkg-query -W -f='${Status}' torvin-desk 2>/dev/null | grep -q 'ok installed'; then
    echo "skip $1: a torvin-desk package is already installed here and is left alone"
  else
    # Checkouts on one machine take turns: they share the system's package.
    exec 9>/tmp/torvin-desk-package-test.lock
    if flock -w 900 9; then
      check "$1" apt_round_trip "${@:2}"
    else
      fail "the system package is busy with another checkout's test"
    fi
    exec 9>&-
  fi
}
with_apt "apt installs the package, the installed desk starts, and purge leaves nothing" \
  "$deb" "$shots/installed-apt.png"

# ---- With the CLI bundled from an npm registry ---------------------------------
# verdaccio on loopback, holding the stand-in published as torvin@0.0.0-dev
# (with one dependency), and a version without dist/cli.js.
bundled_version=0.0.0-dev
node "$root/tests/registry/registry.mjs" "$work/registry.url" >"$work/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 600); do [ -s "$work/registry.url" ] && break; sleep 0.2; done
registry_url="$(cat "$work/registry.url" 2>/dev/null)"
# bundled_package <package@version> <out dir> [npm registry]: the package of this build
# with that CLI, as make package BUNDLED_CLI=<package@version> makes it.
bundled_package() {
  env npm_config_registry="${3:-$registry_url}" npm_config_fetch_retries=0 \
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$2" -D CPACK_TORVIN_DESK_BUNDLED_CLI="$1"
}
if [ -z "$registry_url" ]; then
  cat "$work/registry.log"
  fail "the loopback npm registry starts"
else
  started=$(ms)
  if ! bundled_package "torvin@$bundled_version" "$work/bundled" >"$work/bundled.log" 2>&1; then
    cat "$work/bundled.log"
    fail "the package builds with a bundled CLI"
  else
    bundled_deb="$(ls "$work"/bundled/torvin-desk_*.deb)"
    echo "bundled package: $(stat -c %s "$bundled_deb") bytes, built in $(( $(ms) - started )) ms"
    resources=./usr/lib/torvin-desk/resources
    bundled_files_fit() {
      dpkg-deb -c "$bundled_deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/bundled-files"
      { expected_files; printf '%s\n' "$resources/torvin/dist/cli.js" "$resources/torvin/package.json" \
          "$resources/node_modules/torvin-stand-in-helper/index.js" \
          "$resources/node_modules/torvin-stand-in-helper/package.json"; } | sort | diff -u - "$work/bundled-files"
    }
    check "the package carries the CLI and what it needs beside it, nothing of npm's own" bundled_files_fit
    bundled_depends() {
      local line; line="$(dpkg-deb -f "$bundled_deb" Depends)"
      grep -qF "nodejs (>= 18.17.0)" <<<"$line" && grep -qwF libgtk-3-0 <<<"$line" || { echo "Depends: $line"; return 1; }
    }
    check "it depends on Node.js at the CLI's lowest version, beside the libraries" bundled_depends

    bundled_prefix="$work/bundled-root"
    dpkg-deb -x "$bundled_deb" "$bundled_prefix"
    check "the unpacked headless host runs the bundled CLI, with its version" \
      invoke_answers "$bundled_prefix/usr/bin" "$bundled_version"
    resolves_beside() {
      node -e 'require("module").createRequire(process.argv[1]).resolve("torvin-stand-in-helper")' \
        "$bundled_prefix/usr/lib/torvin-desk/resources/torvin/dist/cli.js"
    }
    check "the CLI's dependency resolves from beside it" resolves_beside
    check "the unpacked desk shows the bundled CLI as Desk 捆绑 with its version" \
      node "$here/installed_desk.mjs" "$bundled_prefix/usr/bin/torvin-desk" "$shots/installed-bundled.png" "$bundled_version"
    with_apt "apt installs the package with its CLI and Node.js, the desk shows it, purge leaves nothing" \
      "$bundled_deb" "$shots/installed-apt-bundled.png" "$bundled_version"
  fi

  # A package is never built without the CLI it was asked for.
  closed_port="$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')"
  refused() { # refused <package@version> <expected words> [registry]
    local out="$work/refused-$RANDOM"
    if bundled_package "$1" "$out" "${3:-}" >"$out.log" 2>&1; then echo "built"; return 1; fi
    grep -qF "$2" "$out.log" || { tail -20 "$out.log"; return 1; }
    ! ls "$out"/*.deb >/dev/null 2>&1 || { echo "a package was left: $(ls "$out")"; return 1; }
  }
  check "registry down: the package build fails and says so" \
    refused "torvin@$bundled_version" "could not install torvin@$bundled_version from http://127.0.0.1:$closed_port/" \
    "http://127.0.0.1:$closed_port/"
  check "a version the registry does not have: the package build fails and says so" \
    refused "torvin@9.9.9" "could not install torvin@9.9.9"
  check "a package without dist/cli.js: the package build fails and says so" \
    refused "torvin@0.0.1-no-cli" "has no dist/cli.js"
fi

echo "package checks: $failures failed"
[ "$failures" -eq 0 ]
