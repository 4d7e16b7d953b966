#!/usr/bin/env bash
# The codec's own C++ tests (tests/codec/codec_tests.cpp), on every compiler
# and processor we can reach from here:
#   - natively with GCC, then with AddressSanitizer and UBSan, and under
#     valgrind's memcheck for reads of memory nobody wrote;
#   - cross-built with Debian's compilers for aarch64 (little-endian) and
#     s390x (big-endian) and run under qemu-user.
# (.ci/clang.sh builds the Python module with Clang and runs the suite on it.)
#
# Usage: bash .ci/codec.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/tools.sh
build=build/ci
started=$SECONDS

# cmake_tests NAME [cmake options]: configures the codec with its tests only
# (no Python) into $build/NAME, builds it with warnings as errors, runs ctest.
cmake_tests() {
    local name=$1
    shift
    echo "== codec tests: $name"
    cmake -S . -B "$build/$name" -DKESTRUNE_PYTHON_MODULE=OFF -DKESTRUNE_CODEC_TESTS=ON \
        -DKESTRUNE_WERROR=ON "$@" > "$build/$name.configure.log"
    cmake --build "$build/$name" --parallel
    ctest --test-dir "$build/$name" --output-on-failure
}

mkdir -p "$build"
cmake_tests gcc -DCMAKE_CXX_COMPILER=g++

ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    cmake_tests gcc-sanitize -DCMAKE_CXX_COMPILER=g++ -DKESTRUNE_SANITIZE=ON

# The decoder's table is not zeroed before a run. Memcheck reports a branch
# on bytes nobody wrote, which the sanitizers above do not see: any entry the
# decoder looked at before defining it in the current epoch.
if need_packages valgrind; then
    echo "== codec tests under valgrind memcheck"
    valgrind --tool=memcheck --error-exitcode=1 -q "$build/gcc/codec_tests"
else
    skip_step "codec tests under memcheck" "needs valgrind"
fi

for arch in aarch64 s390x; do
    if ! need_packages "g++-$arch-linux-gnu" qemu-user; then
        skip_step "codec tests on $arch" "needs g++-$arch-linux-gnu and qemu-user"
        continue
    fi
    # qemu finds the target's C and C++ runtime under -L.
    cmake_tests "$arch" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
        -DCMAKE_CXX_COMPILER="$arch-linux-gnu-g++" \
        "-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-$arch;-L;/usr/$arch-linux-gnu"
done

echo "== codec tests done in $((SECONDS - started)) s"
