#!/usr/bin/env bash
# Installs what is missing, builds the project and runs the main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash deps/install.sh
source tools/build-common.sh
lmr_configure build Release
lmr_build build
echo "Built programs:"
find build -maxdepth 4 -type f -perm -u+x \( -name 'evtrelayd' -o -name 'lumora-*' -o -name 'LumoraFennix' \) -print | sort
if [[ -x build/ui/LumoraFennix ]]; then
  exec build/ui/LumoraFennix "$@"
fi
