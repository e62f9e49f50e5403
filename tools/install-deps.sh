#!/bin/sh
# Installs the Debian packages listed in tools/deps.txt that are not installed yet.
# Runs apt-get only when something is missing, so a prepared machine costs one dpkg query.
set -eu
list="$(dirname "$0")/deps.txt"
missing=""
for package in $(grep -v '^#' "$list" | grep -v '^[[:space:]]*$'); do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
        "install ok installed") ;;
        *) missing="$missing $package" ;;
    esac
done
[ -z "$missing" ] && exit 0
echo "deps: installing$missing"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends $missing
