# build_and_test DIR [cmake args...]: configures DIR with Ninja, builds it and runs its CTest suite
# (all tests but those labelled netns, which need the namespaces of their own stage).
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$JOBS"
}
run_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300 "$@"
}
