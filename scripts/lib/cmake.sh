# How the stages configure, build and test.
#
# Every CI build compiles each library as a few unity files (one parse of the heavy headers for
# several sources), compiles the tests against one shared precompiled header, links with lld and
# keeps only line tables as debug information (enough for stack traces and sanitizer reports). A
# developer's own build keeps CMake's usual flags.
CI_BUILD_ARGS=(
    -DCMAKE_UNITY_BUILD=ON
    -DTOVIMAR_TEST_PCH=ON
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_C_FLAGS_DEBUG=-g1
    -DCMAKE_CXX_FLAGS_DEBUG=-g1
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
)
# The optimised build (build/normal) that the programs, the page, the namespace tests, the
# benchmark and the desktop end-to-end tests use. The unit tests are left out of it: they run once,
# under the sanitizers (stage 20), instead of twice. It also builds tovimar-desktop-probe, the
# program with the test-only commands that the end-to-end tests use (never installed).
NORMAL_BUILD_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIMAR_SANITIZED_TESTS_IN_ALL=OFF
    -DTOVIMAR_DESKTOP_PROBE=ON)
# The sanitizer builds use clang: it compiles the instrumented code about twice as fast as gcc.
CLANG_ARGS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# Compiler launcher arguments: ccache when the machine has it (a CI machine that keeps its cache
# between runs rebuilds only what changed).
ccache_args() {
    if command -v ccache >/dev/null 2>&1 && [[ -z "${CCACHE_DISABLE:-}" ]]; then
        echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
}
# configure DIR [cmake args...]: configures DIR with Ninja and the CI flags.
configure() {
    local dir=$1
    shift
    # shellcheck disable=SC2046 # zero or two words
    cmake -S "$ROOT" -B "$dir" -G Ninja $(ccache_args) "${CI_BUILD_ARGS[@]}" "$@"
}
# configure_and_build DIR [cmake args...]: configures DIR and builds everything in it.
configure_and_build() {
    local dir=$1
    shift
    configure "$dir" "$@"
    cmake --build "$dir" -j "$JOBS"
}
# build_normal: configures and builds build/normal as every stage that uses it expects.
build_normal() {
    configure_and_build "$ROOT/build/normal" "${NORMAL_BUILD_ARGS[@]}"
}
# configure_and_build_targets DIR "TARGET..." [cmake args...]: the same, building only TARGETs.
configure_and_build_targets() {
    local dir=$1
    local targets=$2
    shift 2
    configure "$dir" "$@"
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$dir" -j "$JOBS" --target $targets
}
run_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 "$@"
}
