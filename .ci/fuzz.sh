#!/usr/bin/env bash
# Builds the two libFuzzer harnesses in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time on a copy of
# its seed corpus. Any crash, sanitizer report, leak or timeout fails.
#
# Usage: bash .ci/fuzz.sh [seconds per fuzzer, default 60]
# Needs clang with libFuzzer. Under CI (CI=true) or with KESTRUNE_INSTALL_TOOLS=1
# missing Debian packages are installed; elsewhere the script names them and
# skips (status 0).
# Crashing inputs are kept in fuzz/build/artifacts/<fuzzer>/; to replay one:
#   fuzz/build/<fuzzer> fuzz/build/artifacts/<fuzzer>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=fuzz/build
started=$SECONDS
# shellcheck source=tools.sh
. .ci/tools.sh

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
    > "$probe/probe.cpp"
links_with_libfuzzer() {
    clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null
}

echo "== clang and libFuzzer"
if ! command -v clang++ >/dev/null && ! need_packages clang; then
    skip_step fuzzing "needs clang++ with libFuzzer (Debian packages clang and libclang-rt-<version>-dev)"
    exit 0
fi
command -v clang++ >/dev/null || { echo "error: package clang is in, clang++ is not on PATH" >&2; exit 1; }
if ! links_with_libfuzzer; then
    # libFuzzer ships with clang's runtime package, which clang only recommends.
    major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
    if ! need_packages "libclang-rt-$major-dev"; then
        skip_step fuzzing "clang++ cannot link -fsanitize=fuzzer: needs libFuzzer (Debian package libclang-rt-$major-dev)"
        exit 0
    fi
    if ! links_with_libfuzzer; then
        echo "error: clang++ -fsanitize=fuzzer does not link even with libclang-rt-$major-dev" >&2
        clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe"
        exit 1
    fi
fi
clang++ --version | head -n1

echo "== build"
mkdir -p "$build"
python_home=$(python -c 'import sys; print(sys.base_prefix)')
numpy_include=$(python -c 'import numpy; print(numpy.get_include())')
python_config=$(python -c 'import sys, os
print(os.path.join(os.path.dirname(os.path.realpath(sys.executable)),
                   "python%d.%d-config" % sys.version_info[:2]))')
[ -x "$python_config" ] || python_config=python3-config
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Icodec)
clang++ "${flags[@]}" fuzz/decode_fuzzer.cpp codec/state.cpp codec/decoder.cpp \
    -o "$build/decode_fuzzer"
# shellcheck disable=SC2046
clang++ "${flags[@]}" $("$python_config" --includes) -I"$numpy_include" \
    -DPY_ARRAY_UNIQUE_SYMBOL=kestrune_ARRAY_API \
    -DKESTRUNE_PYTHON_HOME="\"$python_home\"" \
    fuzz/roundtrip_fuzzer.cpp codec/state.cpp codec/encoder.cpp codec/decoder.cpp codec/chunks.cpp \
    $("$python_config" --embed --ldflags) -o "$build/roundtrip_fuzzer"

# Inputs up to: streams of a few full tables; data long enough for table
# resets and the encoder's ratio test (every 10000 bytes).
declare -A max_len=([decode_fuzzer]=16384 [roundtrip_fuzzer]=40000)
# run_fuzzer NAME: one fuzzer for $seconds on a copy of its seed corpus
# (new inputs go into the copy; the seed corpus in the repository stays).
run_fuzzer() {
    local fuzzer=$1
    local corpus=$build/corpus/$fuzzer artifacts=$build/artifacts/$fuzzer
    rm -rf "$corpus"
    mkdir -p "$corpus" "$artifacts"
    cp fuzz/corpus/$fuzzer/* "$corpus/"
    "$build/$fuzzer" -max_total_time="$seconds" -max_len="${max_len[$fuzzer]}" \
        -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
        > "$build/$fuzzer.log" 2>&1
}

# Both fuzzers at once: each runs for a time, not a count of inputs.
echo "== decode_fuzzer and roundtrip_fuzzer side by side, ${seconds} s"
declare -A pid=()
for fuzzer in decode_fuzzer roundtrip_fuzzer; do
    run_fuzzer "$fuzzer" &
    pid[$fuzzer]=$!
done
status=0
for fuzzer in decode_fuzzer roundtrip_fuzzer; do
    echo "== $fuzzer"
    if ! wait "${pid[$fuzzer]}"; then
        status=1
        echo "$fuzzer FAILED; the last of its log ($build/$fuzzer.log):"
        tail -n 60 "$build/$fuzzer.log"
        ls -l "$build/artifacts/$fuzzer"
    else
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' \
            "$build/$fuzzer.log" || true
        echo "corpus: $(ls "$build/corpus/$fuzzer" | wc -l) inputs"
    fi
done
echo "== fuzzing done in $((SECONDS - started)) s"
exit $status
