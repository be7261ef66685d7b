#!/usr/bin/env bash
# Installs what is missing, builds the project and runs the main job. Until the
# desktop application exists, the main job lists the programs that are built
# and how to start them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash deps/install.sh
source tools/build-common.sh
lmr_configure build Release
lmr_build build

if [[ -x build/ui/LumoraFennix ]]; then
  exec build/ui/LumoraFennix "$@"
fi

cat <<TEXT

Built:
  build/relay/evtrelayd                    the file-system event relay daemon
      sudo build/relay/evtrelayd --socket /tmp/evtrelayd.sock
      (installed as a socket-activated service with: cmake --build build --target install-relay)
  build/tests/service/lmr-test-service     the test sync service (HTTPS on 127.0.0.1)
      build/tests/service/lmr-test-service --state /tmp/lumora-service --port 0
  build/api/liblumora-api.so               the service API library
Engine libraries are in build/daemon/; tests run with ./test.sh.
TEXT
