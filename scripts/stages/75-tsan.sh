#!/usr/bin/env bash
# The cast engine's tests under ThreadSanitizer: the engine is where threads meet (capture, pacing,
# sound, watches, supervisor, the link's workers), so its tests also run with data races reported:
# the cast's life, its sources, reconnection, the failure paths, the soak (shorter: 6 casts) and the
# link's streaming session. Only the targets these need are built. The application's command router
# and a cast's life in the application (start, pairing code, end) run here too.
set -euo pipefail
. "$ROOT/scripts/lib/builds.sh"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
dir="$ROOT/build/tsan"
use_build tsan
TOVIMAR_SOAK_CASTS=${TOVIMAR_SOAK_CASTS:-6} run_ctest "$dir" \
    -R '^(CastEventText|LinkErrorToCastError|CheckCastConfig|ResultChannel|EngineThread|ShouldTakeFrame|RepeatPeriod|GapAverage|SoundPacketizer|CastLifecycle|CastSources|Reconnection|FailurePaths|Soak|SendSideTest|StreamingTest|CommandRouter|CastingFixture|StatusPayload|StageTiming|FrameHandover)\.' \
    -LE 'netns|nosan|wayland'
