#!/usr/bin/env bash
# The README's first installation, run exactly as written (its shell block that names
# --menu-entry), from the archive this build's own packaging makes, in homes whose paths hold what
# shells, tar and desktop entries treat specially. Each home ends with the program in place and
# answering, the menu entry and icons beside it, and the command in ~/.local/bin.
# Arguments: README.md, the build's CPackConfig.cmake, the cpack program.
set -euo pipefail
readme=$1
cpack_config=$2
cpack=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$cpack_config" -B "$work/packages" >/dev/null
made=$(find "$work/packages" -maxdepth 1 -name '*.tar.gz')
[ -n "$made" ] || { echo "CPack made no archive"; exit 1; }

# The first shell block that runs --menu-entry.
block=$(awk '
    /^```sh$/ { inside = 1; text = ""; next }
    /^```$/ { if (inside && text ~ /--menu-entry/) { printf "%s", text; exit } inside = 0; next }
    inside { text = text $0 "\n" }' "$readme")
[ -n "$block" ] || { echo "README.md has no first installation block"; exit 1; }
named=$(grep -o 'Tovimar-Desktop-[^ "]*\.tar\.gz' <<<"$block" | head -n1)
[ "$named" = "$(basename "$made")" ] ||
    { echo "README.md installs $named; this build packs $(basename "$made")"; exit 1; }
mkdir -p "$work/download"
cp "$made" "$work/download/$named"
version=$(sed -n 's/^Tovimar-Desktop-\([0-9.]*\)-.*/\1/p' <<<"$named")

failed=0
homes=('Ann Lee' 'ann\x\\y' 'ann%50' 'ann$HOME`id`' "ann'q\"" 'Ånn 李' '-ann')
for name in "${homes[@]}"; do
    home="$work/homes/$name"
    mkdir -p "$home"
    if ! (cd "$work/download" &&
        env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin bash -euo pipefail -c "$block") \
        >"$work/out" 2>&1; then
        echo "home \"$name\": the README's commands failed:"
        cat "$work/out"
        failed=1
        continue
    fi
    data="$home/.local/share"
    answer=$("$home/.local/bin/tovimar-desktop" --version 2>&1 || true)
    checks=(
        "$data/tovimar-desktop/bin/tovimar-desktop"
        "$data/tovimar-desktop/bin/tovimar-updater"
        "$data/applications/tovimar-desktop.desktop"
        "$data/icons/hicolor/256x256/apps/tovimar-desktop.png"
    )
    for file in "${checks[@]}"; do
        [ -f "$file" ] || { echo "home \"$name\": $file is missing"; failed=1; }
    done
    [ "$answer" = "Tovimar Desktop $version" ] ||
        { echo "home \"$name\": ~/.local/bin/tovimar-desktop --version said: $answer"; failed=1; }
    grep -q "^Exec=.*tovimar-desktop" "$data/applications/tovimar-desktop.desktop" 2>/dev/null ||
        { echo "home \"$name\": the menu entry names no program"; failed=1; }
done
exit "$failed"
