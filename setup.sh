#!/usr/bin/env bash
# Installs what the build needs (Debian packages, Boost.Python for CPython 3.13),
# then configures and builds quillon. Running it again only rebuilds what changed.
#
#   ./setup.sh                 build into build/
#   ./setup.sh --sanitize      build the C++ tests and the module with clang, ASan and UBSan into build-asan/
#   ./setup.sh --fuzz          build the libFuzzer targets into build-asan/, over the same engine
#   ./setup.sh --tsan          build the disk, open-files race and session transfer tests with ThreadSanitizer into build-tsan/
#   ./setup.sh --python PATH   use this CPython 3.13 interpreter (or set QUILLON_PYTHON)
#   ./setup.sh --werror        treat warnings in quillon's own sources as errors (as CI does)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir="$root/build"
build_type=RelWithDebInfo
sanitize=OFF
fuzz=OFF
tsan=OFF
werror=OFF
python=${QUILLON_PYTHON:-}

while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON; build_dir="$root/build-asan"; build_type=Debug ;;
    --fuzz) sanitize=ON; fuzz=ON; build_dir="$root/build-asan"; build_type=Debug ;;
    --tsan) tsan=ON; build_dir="$root/build-tsan" ;;
    --werror) werror=ON ;;
    --python) python=$2; shift ;;
    --python=*) python=${1#--python=} ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

# --- Debian packages -------------------------------------------------------
packages=(build-essential cmake ninja-build ccache dpkg-dev xz-utils clang-format
          libboost1.81-all-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev lld llvm mktorrent transmission-cli aria2 opentracker transmission-daemon
          libusrsctp-dev miniupnpd-nftables nftables chromium)
# clang, its runtimes, lld and llvm-symbolizer make the sanitizer and fuzz build and name the lines of
# its reports. Chromium runs a test's page as a WebTorrent peer of a session, headless.
# Node.js and npm run bittorrent-tracker for the WebSocket tracker interop test; a Node.js already
# installed (which brings its own npm) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=no
apt_update() {
  [ "$apt_updated" = yes ] && return
  say "apt-get update"
  apt-get update -qq
  apt_updated=yes
}
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- CPython 3.13 -----------------------------------------------------------
is_python313() {
  [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null
}
if [ -n "$python" ]; then
  is_python313 "$python" || { echo "setup.sh: $python is not a working CPython 3.13" >&2; exit 1; }
else
  candidates=("$(command -v python3.13 || true)")
  for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do candidates+=("$p"); done
  for p in "${candidates[@]}"; do
    if is_python313 "$p"; then python=$p; break; fi
  done
  if [ -z "$python" ]; then
    echo "setup.sh: no CPython 3.13 found (looked on PATH and in pyenv's versions)." >&2
    echo "          Install one, or name it with --python PATH or QUILLON_PYTHON=PATH." >&2
    exit 1
  fi
fi
python=$("$python" -c 'import sys; print(sys.executable)')
py_include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
py_tag=$("$python" -c 'import sys; print("py%d%d" % sys.version_info[:2])')

# --- Boost.Python for this interpreter ---------------------------------------
# Debian ships Boost.Python for its own CPython only, so compile it from Debian's
# boost1.81 source package against our interpreter, once per interpreter.
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quillon"
bp_dir="$cache/boost-python-1.81-$py_tag-$(printf '%s' "$python" | md5sum | cut -c1-8)"
bp_lib="$bp_dir/lib/libboost_python.a"
if [ ! -f "$bp_lib" ]; then
  src_dir="$cache/boost1.81-src"
  if [ ! -d "$src_dir/libs/python/src" ]; then
    if ! ls "$cache"/boost1.81_*.orig.tar.* >/dev/null 2>&1; then
      if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
        say "enabling Debian source packages"
        cat > /etc/apt/sources.list.d/quillon-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
        apt_updated=no
      fi
      apt_update
      say "downloading the boost1.81 source package"
      mkdir -p "$cache"
      (cd "$cache" && apt-get source --download-only -qq -o APT::Sandbox::User=root boost1.81 >/dev/null)
    fi
    say "extracting Boost.Python sources"
    tmp=$(mktemp -d "$cache/extract.XXXXXX")
    tar -xf "$cache"/boost1.81_*.orig.tar.* -C "$tmp" --strip-components=1 --wildcards '*/libs/python/src/*'
    rm -rf "$src_dir"
    mv "$tmp" "$src_dir"
  fi
  say "compiling Boost.Python for $py_tag"
  obj_dir=$(mktemp -d "$cache/bp-obj.XXXXXX")
  (cd "$src_dir/libs/python/src" && find . -name '*.cpp' -not -path './numpy/*') |
    xargs -P "$(nproc)" -I{} sh -c '
      out="$1/$(echo "$2" | tr / _ | sed "s/^\._//; s/\.cpp$/.o/")"
      g++ -std=c++17 -O2 -fPIC -w -DNDEBUG -DBOOST_PYTHON_STATIC_LIB -DBOOST_PYTHON_SOURCE \
          -I"$3" -c "$4/$2" -o "$out"' _ "$obj_dir" {} "$py_include" "$src_dir/libs/python/src"
  mkdir -p "$bp_dir/lib"
  ar rcs "$bp_lib.tmp" "$obj_dir"/*.o
  mv "$bp_lib.tmp" "$bp_lib"
  rm -rf "$obj_dir"
fi

# --- bittorrent-tracker for the WebSocket tracker interop test -------------------
# Version 9 from npm, without running any install script, into the cache (never into the tree).
bt_dir="$cache/bittorrent-tracker"
if [ ! -f "$bt_dir/node_modules/bittorrent-tracker/package.json" ]; then
  say "installing bittorrent-tracker 9 from npm"
  mkdir -p "$bt_dir"
  (cd "$bt_dir" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error bittorrent-tracker@9 >/dev/null) ||
    echo "setup.sh: bittorrent-tracker could not be installed; its interop test will skip" >&2
fi

# --- Configure and build ------------------------------------------------------
# --werror turns the option on in an existing build; without it the build keeps what it has.
# A sanitizer build that an older set-up configured with GCC starts over with clang.
if [ "$sanitize" = ON ] && [ -f "$build_dir/CMakeCache.txt" ] \
   && ! grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build_dir/CMakeCache.txt"; then
  rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
fi
if [ ! -f "$build_dir/build.ninja" ] || ! grep -qs "^QUILLON_PYTHON:FILEPATH=$python\$" "$build_dir/CMakeCache.txt" \
   || ! grep -qs "^QUILLON_BOOST_PYTHON_LIB:FILEPATH=$bp_lib\$" "$build_dir/CMakeCache.txt" \
   || { [ "$werror" = ON ] && ! grep -qs "^QUILLON_WERROR:BOOL=ON\$" "$build_dir/CMakeCache.txt"; }; then
  say "configuring $build_dir"
  cmake_args=(-S "$root" -B "$build_dir" -G Ninja
              -DCMAKE_BUILD_TYPE="$build_type"
              -DQUILLON_PYTHON:FILEPATH="$python"
              -DQUILLON_SANITIZE="$sanitize"
              -DQUILLON_BOOST_PYTHON_LIB:FILEPATH="$bp_lib")
  [ "$sanitize" = ON ] && cmake_args+=(-DCMAKE_CXX_COMPILER=clang++)
  [ "$tsan" = ON ] && cmake_args+=(-DQUILLON_TSAN=ON)
  [ "$werror" = ON ] && cmake_args+=(-DQUILLON_WERROR=ON)
  cmake "${cmake_args[@]}" >/dev/null
fi
say "building $build_dir"
if [ "$tsan" = ON ]; then
  # Only what the disk tests, the open-files race test and the session transfer tests link.
  cmake --build "$build_dir" --target test_disk test_torrent_file_status test_session_transfer
elif [ "$fuzz" = ON ]; then
  cmake --build "$build_dir" --target fuzz
else
  cmake --build "$build_dir"
fi
