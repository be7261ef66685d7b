#!/bin/sh
# Installs the file-system event relay evtrelayd as a socket-activated system
# service. Run as root (the application runs it through pkexec):
#
#   install-relay-helper.sh PROGRAM
#
# PROGRAM is the relay program the application ships. It is copied to
# /usr/local/libexec/lumora-fennix/evtrelayd (root-owned, mode 0755), the
# units beside this script go to /etc/systemd/system with ExecStart pointing
# at the copy, and the socket is enabled and started.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "install-relay-helper.sh: must run as root" >&2
  exit 1
fi
if [ $# -ne 1 ] || [ ! -f "$1" ] || [ ! -x "$1" ]; then
  echo "usage: install-relay-helper.sh PROGRAM (an executable file)" >&2
  exit 2
fi
here=$(dirname "$(readlink -f "$0")")
target_dir=/usr/local/libexec/lumora-fennix
unit_dir=/etc/systemd/system
install -d -m 0755 -o root -g root "$target_dir"
install -m 0755 -o root -g root "$1" "$target_dir/evtrelayd.new"
mv -f "$target_dir/evtrelayd.new" "$target_dir/evtrelayd"
sed "s#^ExecStart=.*#ExecStart=$target_dir/evtrelayd#" "$here/evtrelayd.service" > "$unit_dir/evtrelayd.service.new"
mv -f "$unit_dir/evtrelayd.service.new" "$unit_dir/evtrelayd.service"
install -m 0644 -o root -g root "$here/evtrelayd.socket" "$unit_dir/evtrelayd.socket"
systemctl daemon-reload
systemctl enable evtrelayd.socket
systemctl restart evtrelayd.socket
# A running relay keeps the old program until it restarts.
systemctl try-restart evtrelayd.service || true
