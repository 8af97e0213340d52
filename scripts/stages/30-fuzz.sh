#!/usr/bin/env bash
# Runs each libFuzzer target of the link's parsers of receiver bytes for a bounded time, starting
# from the seeds checked in beside it; any crash, leak, sanitizer report, time-out or excess memory
# fails the stage. The seeds are copied first so that the run never adds files to the tree; what a
# failing run found is kept under build/fuzz/findings.
set -euo pipefail
build="$ROOT/build/fuzz"
seconds=${TOVIMAR_FUZZ_SECONDS:-60}

. "$ROOT/scripts/lib/cmake.sh"
configure "$build" "${CLANG_ARGS[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIMAR_FUZZ=ON
# Only the fuzz targets: the rest of the tree is built and tested by the gcc stages.
cmake --build "$build" -j "$JOBS" --target link_frame_reader_fuzz link_control_message_fuzz \
    link_txt_record_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/findings"

# name, seed folder, extra libFuzzer options
targets=(
    "link_frame_reader_fuzz|$ROOT/core/link/fuzz/corpus/frame_reader|-malloc_limit_mb=9"
    "link_control_message_fuzz|$ROOT/core/link/fuzz/corpus/control_message|"
    "link_txt_record_fuzz|$ROOT/core/link/fuzz/corpus/txt_record|"
)

names=()
pids=()
for entry in "${targets[@]}"; do
    IFS='|' read -r name seeds extra <<<"$entry"
    mkdir -p "$work/$name"
    cp "$seeds"/* "$work/$name/"
    (
        # Every seed once at its full size (the nesting bombs fill a whole 64 KiB control frame),
        # then mutations kept small, where the fuzzer makes most runs a second.
        # shellcheck disable=SC2086 # $extra holds zero or more options
        "$build/core/link/$name" "$seeds"/* -rss_limit_mb=512 -timeout=10 \
            -artifact_prefix="$build/findings/$name-" $extra
        # shellcheck disable=SC2086
        "$build/core/link/$name" "$work/$name" -max_total_time="$seconds" -max_len=4096 \
            -rss_limit_mb=512 -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$build/findings/$name-" $extra
    ) >"$work/$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "${names[$i]}: nothing found ($(grep -m1 -o 'Done [0-9]* runs' "$work/${names[$i]}.log"))"
    else
        echo "${names[$i]}: FAILED, last lines of its log:"
        tail -n 60 "$work/${names[$i]}.log"
        status=1
    fi
done
exit "$status"
