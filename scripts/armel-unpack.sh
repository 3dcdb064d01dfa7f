#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Downloads Debian's armel packages into DIR/debs with an apt state of its
# own (lists and cache under DIR, removed afterwards), so the machine's apt
# and dpkg are left as they were: no foreign architecture is configured;
# and unpacks them with dpkg -x into DIR/root.new, for the caller to finish
# and move to DIR/root.  Used by musl-armel.sh and openssl-armel.sh.
# usage: armel-unpack.sh DIR PACKAGE...
set -euo pipefail
dir=$1
shift
rm -rf "$dir/apt" "$dir/debs" "$dir/root.new"
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs" "$dir/root.new"
apt_opts=(-qq -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
    -o Dir::State::status=/dev/null -o APT::Architecture=armel -o APT::Architectures::=armel
    -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >&2
(cd "$dir/debs" && apt-get "${apt_opts[@]}" download "$@" >&2)
rm -rf "$dir/apt"
for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$dir/root.new"; done
