#!/usr/bin/env bash
# A short run of the cast latency benchmark (bench/cast_latency/run --smoke): our cast and the
# ffmpeg pipeline each send a second or two of numbered pictures, to prove the measurement still
# works end to end. It asserts only that a table came out with pictures delivered and that the
# cast reported its per-stage timing; the figures themselves are for the full benchmark on a quiet
# machine. Where the headless Wayland session can run (as root: its compositor runs as another
# user), our cast through the ScreenCast portal sends its second too. Here everything is built, so a
# run that skips (a sender missing) fails the stage.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"

build="$ROOT/build/normal"
build_normal
if [[ ! -x "$build/tools/cast/tovimar-cast" ]]; then
    echo "FAILED: the cast latency smoke run needs tovimar-cast, which the build did not make"
    exit 1
fi

pipelines=(cast ffmpeg)
wayland=()
if [[ $(id -u) -eq 0 ]]; then
    wayland=(--wayland)
    pipelines+=(cast-portal)
else
    echo "note: not root, so no Wayland session: the portal run is left out"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$ROOT/bench/cast_latency/run" --smoke --build "$build" --out "$out" "${wayland[@]}" | tee "$out/run.log"
if grep -q 'SKIPPED' "$out/run.log"; then
    echo "FAILED: the smoke run skipped a part of the measurement"
    exit 1
fi

for pipeline in "${pipelines[@]}"; do
    summary="$out/desktop-30-$pipeline.summary.json"
    if ! grep -Eq '"delivered": [1-9]' "$summary" 2>/dev/null; then
        echo "FAILED: the $pipeline run delivered no picture; its files:"
        tail -n 20 "$out"/desktop-30-"$pipeline".* 2>/dev/null || true
        exit 1
    fi
done
for pipeline in "${pipelines[@]}"; do
    [[ $pipeline == ffmpeg ]] && continue
    if ! grep -q '"stage": "total"' "$out/desktop-30-$pipeline.summary.json"; then
        echo "FAILED: the $pipeline run's summary has no per-stage timing"
        exit 1
    fi
done
echo "cast latency smoke run: ${pipelines[*]} delivered pictures"
