#!/usr/bin/env bash
# A free-threaded CPython 3.13 (built with --disable-gil) for the test suite.
#
# Built from Debian 13's python3.13 source package into a folder outside the
# clone, which later runs on the same machine reuse. Building (and installing
# the Debian packages it needs) happens only where .ci/tools.sh allows it;
# elsewhere a cached build is used, or the step is skipped and named.
#
# Prints the interpreter's path, alone, on standard output and exits 0, or
# exits 3 after recording a skip. Everything else goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/tools.sh
exec 3>&1 1>&2

cache=${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}
prefix=$cache/python3.13t
python=$prefix/bin/python3.13t
jobs=${KESTRUNE_BUILD_JOBS:-$(nproc)}

if "$python" -c 'import sys; assert not sys._is_gil_enabled()' 2>/dev/null; then
    echo "free-threaded CPython (cached): $python"
    echo "$python" >&3
    exit 0
fi

if ! install_allowed; then
    skip_step "free-threaded CPython 3.13" \
        "not built yet at $prefix (built under CI or with KESTRUNE_INSTALL_TOOLS=1)"
    exit 3
fi

need_packages dpkg-dev build-essential pkg-config libssl-dev zlib1g-dev \
    libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev \
    libncurses-dev uuid-dev libexpat1-dev

# The URI of the machine's own Debian archive: the first one its apt sources
# name for a suite that is not a security suite.
debian_archive_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk '
            /^[[:space:]]*$/ { if (uri != "" && suites !~ /-security/ && types ~ /deb/) { print uri; exit }
                               uri = ""; suites = ""; types = ""; next }
            /^URIs:/   { uri = $2 }
            /^Suites:/ { suites = $0 }
            /^Types:/  { types = $0 }
            END { if (uri != "" && suites !~ /-security/ && types ~ /deb/) print uri }
        ' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        awk '$1 == "deb" && $0 !~ /-security/ {
                 for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f"
    done
}
uri=$(debian_archive_uri | head -n 1)
if [ -z "$uri" ]; then
    echo "error: no Debian archive found in the machine's apt sources" >&2
    exit 1
fi

# A private apt setup that knows only trixie's source packages, so the
# machine's own package lists and sources stay as they are.
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$cache/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" \
    > "$apt_dir/trixie-src.list"
apt_private=(apt-get -q
    -o "Dir::Etc::SourceList=$apt_dir/trixie-src.list"
    -o "Dir::Etc::SourceParts=$apt_dir/none"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root")
"${apt_private[@]}" update

start=$SECONDS
src=$cache/src
rm -rf "$src" && mkdir -p "$src"
(cd "$src" && "${apt_private[@]}" source --download-only python3.13)
dsc=$(ls "$src"/python3.13_*.dsc)
# Debian's own patches fit the interpreter to Debian's /usr layout
# (dist-packages, multiarch paths); this one lives in its own prefix, so the
# upstream source is built as it is.
(cd "$src" && dpkg-source --skip-patches -x "$dsc" tree)

build=$src/tree/build-ft
mkdir -p "$build"
cd "$build"
../configure --disable-gil --prefix="$prefix" \
    --with-pkg-config=yes > configure.log
make -j"$jobs" > make.log 2>&1 || { tail -n 50 make.log >&2; exit 1; }
rm -rf "$prefix"
make install > install.log 2>&1 || { tail -n 50 install.log >&2; exit 1; }
cd / && rm -rf "$src"

"$python" -c 'import sys; assert not sys._is_gil_enabled()'
echo "free-threaded CPython built from $(basename "$dsc") in $((SECONDS - start)) s: $python"
echo "$python" >&3
