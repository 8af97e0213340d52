#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time, all at once, starting from the seeds checked in
# beside it: the link's parsers of receiver bytes, the receiver address parser, the access-unit
# splitter (what ffmpeg writes), and what the application reads from outside or from files a crash
# or a person may have damaged (the page's bridge messages, the single-instance request,
# settings.json, the usage files, curl's answers, the previous run's crash evidence). Any crash,
# leak, sanitizer report, time-out or excess memory fails the stage. The seeds are copied first so
# that the run never adds files to the tree; what a failing run found is kept under
# build/fuzz/findings.
set -euo pipefail
build="$ROOT/build/fuzz"
seconds=${TOVIMAR_FUZZ_SECONDS:-60}

. "$ROOT/scripts/lib/builds.sh"
use_build fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/findings"

# program (under the build folder), seed folder, extra libFuzzer options
targets=(
    "core/link/link_frame_reader_fuzz|$ROOT/core/link/fuzz/corpus/frame_reader|-malloc_limit_mb=9"
    "core/link/link_control_message_fuzz|$ROOT/core/link/fuzz/corpus/control_message|"
    "core/link/link_txt_record_fuzz|$ROOT/core/link/fuzz/corpus/txt_record|"
    "core/link/link_receiver_address_fuzz|$ROOT/core/link/fuzz/corpus/receiver_address|"
    "core/encode/access_unit_splitter_fuzz|$ROOT/core/encode/fuzz/corpus/access_unit_splitter|"
    "app/shell/shell_bridge_message_fuzz|$ROOT/app/shell/fuzz/corpus/bridge_message|"
    "app/shell/shell_instance_request_fuzz|$ROOT/app/shell/fuzz/corpus/instance_request|"
    "app/core/app_settings_fuzz|$ROOT/app/core/fuzz/corpus/settings|"
    "app/services/services_usage_files_fuzz|$ROOT/app/services/fuzz/corpus/usage_files|"
    "app/services/services_curl_answer_fuzz|$ROOT/app/services/fuzz/corpus/curl_answer|"
    "app/services/services_crash_evidence_fuzz|$ROOT/app/services/fuzz/corpus/crash_evidence|"
)

names=()
pids=()
for entry in "${targets[@]}"; do
    IFS='|' read -r program seeds extra <<<"$entry"
    name=$(basename "$program")
    mkdir -p "$work/$name" "$work/$name.tmp"
    cp "$seeds"/* "$work/$name/"
    (
        # The targets that read files make their folder here, not in the machine's /tmp.
        export TMPDIR="$work/$name.tmp"
        # Every seed once at its full size (the nesting bombs fill a whole 64 KiB control frame),
        # then mutations kept small, where the fuzzer makes most runs a second.
        # shellcheck disable=SC2086 # $extra holds zero or more options
        "$build/$program" "$seeds"/* -rss_limit_mb=512 -timeout=10 \
            -artifact_prefix="$build/findings/$name-" $extra
        # shellcheck disable=SC2086
        "$build/$program" "$work/$name" -max_total_time="$seconds" -max_len=4096 \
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
