# build_and_test DIR [cmake args...]: configures DIR with Ninja, builds it and runs its CTest suite
# (all tests but those labelled netns, which need the namespaces of their own stage).
# Compiler launcher arguments: ccache when the machine has it (a CI machine that keeps its cache
# between runs rebuilds only what changed).
ccache_args() {
    if command -v ccache >/dev/null 2>&1 && [[ -z "${CCACHE_DISABLE:-}" ]]; then
        echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
}
configure_and_build() {
    local dir=$1
    shift
    # shellcheck disable=SC2046 # zero or two words
    cmake -S "$ROOT" -B "$dir" -G Ninja $(ccache_args) "$@"
    cmake --build "$dir" -j "$JOBS"
}
# configure_and_build_targets DIR "TARGET..." [cmake args...]: the same, building only TARGETs.
configure_and_build_targets() {
    local dir=$1
    local targets=$2
    shift 2
    # shellcheck disable=SC2046
    cmake -S "$ROOT" -B "$dir" -G Ninja $(ccache_args) "$@"
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$dir" -j "$JOBS" --target $targets
}
run_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 "$@"
}
