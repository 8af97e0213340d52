#!/usr/bin/env bash
# Stops or starts the portal or its backend in the running headless Wayland session
# (scripts/lib/wayland.sh, whose folder is TOVIMAR_WAYLAND_DIR), by process id:
#   wayland-service.sh stop|start portal|portal-wlr
# For the tests that need the portal to go away and come back.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wayland.sh"
WAYLAND_DIR=${TOVIMAR_WAYLAND_DIR:?not in the headless Wayland session}
wayland_service "$@"
