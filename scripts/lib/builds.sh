# The builds of the stages after the first, and building them ahead of their stages.
#
# Each build has a name and a function that configures and builds it (build_NAME); a stage calls
# use_build NAME, which builds it there and then, or, when scripts/test builds it ahead, waits for
# that build and shows its output as if the stage had built it.
#
# Building ahead: scripts/test starts builds_ahead_start with the names in the order the stages use
# them (TOVIMAR_BUILDS_AHEAD lists them to the stages). One background job then makes them one
# after the other, at idle priority (SCHED_IDLE, or nice 19 where that cannot be had): it takes only
# the processor time that the running stage leaves (a browser, network timers, a desktop that waits
# for its windows), and the stage's tests are not slowed by it. Its output goes to build/ahead/NAME.log, its end to NAME.status. A stage that finds
# its build failed runs the build itself, so that the error appears in that stage's output.
. "$ROOT/scripts/lib/cmake.sh"

AHEAD_DIR="$ROOT/build/ahead"

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer: only the tests that run
# there (tovimar_sanitized_tests), not the benchmarks and programs no such test starts.
build_asan() {
    configure_and_build_targets "$ROOT/build/asan" tovimar_sanitized_tests "${CLANG_ARGS[@]}" \
        -DCMAKE_BUILD_TYPE=Debug -DTOVIMAR_SANITIZE=address,undefined
}

# The libFuzzer targets only: the rest of the tree is built and tested by the other builds.
FUZZ_TARGETS=(link_frame_reader_fuzz link_control_message_fuzz link_txt_record_fuzz
    access_unit_splitter_fuzz shell_bridge_message_fuzz shell_instance_request_fuzz
    app_settings_fuzz services_usage_files_fuzz services_curl_answer_fuzz
    services_crash_evidence_fuzz link_receiver_address_fuzz)
build_fuzz() {
    configure "$ROOT/build/fuzz" "${CLANG_ARGS[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIMAR_FUZZ=ON
    cmake --build "$ROOT/build/fuzz" -j "$JOBS" --target "${FUZZ_TARGETS[@]}"
}

# The cast engine's tests, the application's command router and a cast's life in the application,
# under ThreadSanitizer: only the targets these need.
TSAN_TARGETS=(sender_boundary_test sender_pacing_rules_test sender_sound_packetizer_test
    sender_cast_lifecycle_test sender_cast_sources_test sender_reconnect_test
    sender_failure_paths_test sender_soak_test link_session_test sender_stage_timing_test
    sender_frame_handover_test
    app_router_test app_casting_test)
build_tsan() {
    configure "$ROOT/build/tsan" "${CLANG_ARGS[@]}" -DCMAKE_BUILD_TYPE=Debug -DTOVIMAR_SANITIZE=thread
    cmake --build "$ROOT/build/tsan" -j "$JOBS" --target "${TSAN_TARGETS[@]}"
}

# builds_ahead_start NAME...: builds NAMEs one after the other in the background, at idle priority.
# The job leads a process group of its own (job control in the subshell that starts it), whose id
# builds_ahead_stop ends. It stays in the caller's session: where the kernel shares the processors
# between sessions first (autogroup), a job in a session of its own would get half of them,
# whatever its priority.
BUILDS_AHEAD_GROUP=""
builds_ahead_start() {
    rm -rf "$AHEAD_DIR"
    mkdir -p "$AHEAD_DIR"
    local idle=(chrt --idle 0)
    "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
    # shellcheck disable=SC2016 # the job's own script, expanded by the job
    BUILDS_AHEAD_GROUP=$(
        set -m
        "${idle[@]}" bash -c '
            . "$ROOT/scripts/lib/builds.sh"
            for name in "$@"; do
                started=$SECONDS
                if "build_$name" >"$AHEAD_DIR/$name.log" 2>&1; then
                    echo "passed $((SECONDS - started))" >"$AHEAD_DIR/$name.status"
                else
                    echo "FAILED $((SECONDS - started))" >"$AHEAD_DIR/$name.status"
                fi
            done' builds-ahead "$@" </dev/null >/dev/null 2>&1 &
        echo $!
    )
    echo "$BUILDS_AHEAD_GROUP" >"$AHEAD_DIR/group"
    export TOVIMAR_BUILDS_AHEAD=" $* "
}

builds_ahead_stop() {
    [ -n "$BUILDS_AHEAD_GROUP" ] || return 0
    kill -- -"$BUILDS_AHEAD_GROUP" 2>/dev/null || true
    local _
    for _ in $(seq 100); do
        kill -0 -- -"$BUILDS_AHEAD_GROUP" 2>/dev/null || break
        sleep 0.1
    done
    BUILDS_AHEAD_GROUP=""
}

# use_build NAME: the build NAME, made here, or waited for when it is being built ahead.
use_build() {
    local name=$1 waited=$SECONDS status
    if [[ ${TOVIMAR_BUILDS_AHEAD:-} != *" $name "* ]]; then
        "build_$name"
        return
    fi
    while [ ! -s "$AHEAD_DIR/$name.status" ]; do
        if ! kill -0 -- -"$(cat "$AHEAD_DIR/group")" 2>/dev/null; then
            echo "the builds ahead ended before the $name build was made" >&2
            break
        fi
        sleep 1
    done
    cat "$AHEAD_DIR/$name.log" 2>/dev/null || true
    read -r status _ <"$AHEAD_DIR/$name.status" 2>/dev/null || status=missing
    echo "($name build made ahead: $(cut -d' ' -f2 "$AHEAD_DIR/$name.status" 2>/dev/null) s at idle priority; waited $((SECONDS - waited)) s for it here)"
    if [ "$status" != passed ]; then
        echo "the $name build made ahead did not pass: building it here"
        "build_$name"
    fi
}
