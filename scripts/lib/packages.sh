# apt_install PACKAGE...: installs Debian packages (apt-get update first), as root or through sudo.
apt_install() {
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get -o DPkg::Lock::Timeout=300 update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -q \
        --no-install-recommends "$@"
}
# install_missing_packages FILE: installs the Debian packages listed in FILE that are not installed yet.
# apt-get update runs only when something is missing.
install_missing_packages() {
    local wanted missing=()
    wanted=$(grep -v '^\s*#' "$1" | grep -v '^\s*$')
    for p in $wanted; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        apt_install "${missing[@]}"
    fi
}
# install_node_if_missing [npm]: Node.js (the desktop program's end-to-end tests and its headless
# show), and npm with "npm" (the page's tests), from Debian (Node.js 18) where `node` or `npm` is
# missing. A Node.js that is already there, for example a newer one from another source, is left
# alone: Debian's npm package conflicts with the npm such a Node.js brings. Everything here runs
# on Node.js 18 and 20.
install_node_if_missing() {
    local missing=()
    command -v node >/dev/null 2>&1 || missing+=(nodejs)
    if [ "${1:-}" = npm ] && ! command -v npm >/dev/null 2>&1; then
        missing+=(npm)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        apt_install "${missing[@]}"
    fi
}
