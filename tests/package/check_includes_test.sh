#!/usr/bin/env bash
# scripts/check-includes against small source trees (it must fail, naming the file and the
# direction, on an include or a QML import up or across the layers, a folder with no layer, a
# QML module that no folder builds, a helper file that reaches into the client, and a file of
# the helper's portable core that includes a system header or a system's own file), then
# against this checkout, which must pass.
set -euo pipefail
check=${1:?usage: check_includes_test.sh <scripts/check-includes> <source root>}
source_root=${2:?usage: check_includes_test.sh <scripts/check-includes> <source root>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fixture tree: a few folders of src/ that include downwards, and the helper on the wire.
make_fixture() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/utils" "$work/t/src/models" "$work/t/src/tunnelwire" "$work/t/src/services" \
    "$work/t/tools/tunneld"
  echo '#pragma once' >"$work/t/src/utils/error.h"
  printf '#pragma once\n#include "utils/error.h"\n' >"$work/t/src/models/record.h"
  printf '#pragma once\n#include "utils/error.h"\n' >"$work/t/src/tunnelwire/wire.h"
  printf '#include "models/record.h"\n#include "tunnelwire/wire.h"\n#include "service.moc"\n' \
    >"$work/t/src/services/service.cpp"
  echo '#pragma once' >"$work/t/src/services/service.h"
  printf '#include "tunnelwire/wire.h"\n#include "daemon.h"\n' >"$work/t/tools/tunneld/daemon.cpp"
  # QML modules: each folder names its URI; its QML sits in qml/ or beside the code.
  mkdir -p "$work/t/src/theme/qml" "$work/t/src/widgets/qml" "$work/t/src/screens/views" "$work/t/src/shell/qml"
  printf 'vant_qml_module(vant_theme\n  URI Vant.Theme)\n' >"$work/t/src/theme/CMakeLists.txt"
  printf 'vant_qml_module(vant_widgets\n  URI Vant.Widgets)\n' >"$work/t/src/widgets/CMakeLists.txt"
  printf 'vant_qml_module(vant_screens\n  URI Vant.Screens)\n' >"$work/t/src/screens/views/CMakeLists.txt"
  printf 'vant_qml_module(vant_shell\n  URI Vant)\n' >"$work/t/src/shell/CMakeLists.txt"
  printf 'import QtQuick\nimport Vant.Theme\nItem {}\n' >"$work/t/src/theme/qml/Button.qml"
  printf 'import QtQuick\nimport Vant.Theme\nimport Vant.Widgets\nItem {}\n' >"$work/t/src/widgets/qml/Card.qml"
  printf 'import QtQuick\nimport Vant.Theme\nimport Vant.Widgets\nItem {}\n' >"$work/t/src/screens/views/Screen.qml"
  printf 'import QtQuick\nimport Vant.Widgets\nItem {}\n' >"$work/t/src/shell/qml/Main.qml"
}

# name | change to the fixture | expected exit | text the output must hold
cases=(
  "down the layers||0|includes and QML imports run down the layers"
  "up|echo '#include \"services/service.h\"' >>src/utils/error.h|1|src/utils/error.h: includes services/service.h up"
  "across|echo '#include \"models/record.h\"' >>src/tunnelwire/wire.h|1|src/tunnelwire/wire.h: includes models/record.h across"
  "folder with no layer|mkdir -p src/extra && touch src/extra/x.cpp|1|src/extra has no place"
  "QML import up|echo 'import Vant.Widgets' >>src/theme/qml/Button.qml|1|src/theme/qml/Button.qml: imports Vant.Widgets up"
  "QML import across|echo 'import Vant.Screens' >>src/shell/qml/Main.qml|1|src/shell/qml/Main.qml: imports Vant.Screens across"
  "QML import beside the code, across|echo 'import Vant' >>src/screens/views/Screen.qml|1|src/screens/views/Screen.qml: imports Vant across"
  "QML module no folder builds|echo 'import Vant.Gone' >>src/widgets/qml/Card.qml|1|imports Vant.Gone, a module that no folder builds"
  "QML in a folder with no layer|mkdir -p src/extra/qml && echo 'import Vant.Theme' >src/extra/qml/X.qml|1|src/extra has no place"
  "helper reaches into the client|echo '#include \"services/service.h\"' >>tools/tunneld/daemon.cpp|1|the helper includes services/service.h"
  "helper core on a system header|echo '#include <sys/socket.h>' >>tools/tunneld/daemon.cpp|1|tools/tunneld/daemon.cpp: the helper's portable core includes sys/socket.h"
  "helper core on a system's own file|echo '#include \"socket_linux.h\"' >>tools/tunneld/daemon.cpp|1|the helper's portable core includes socket_linux.h"
  "helper seam header on a system header|printf '#pragma once\\n#include <csignal>\\n' >tools/tunneld/host.h|1|tools/tunneld/host.h: the helper's portable core includes csignal"
  "helper's system file on system headers|printf '#include <sys/socket.h>\\n#include <unistd.h>\\n#include \"daemon.h\"\\n' >tools/tunneld/socket_linux.cpp|0|run down the layers"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name change want text <<<"$c"
  make_fixture
  (cd "$work/t" && eval "$change")
  set +e
  out=$("$check" "$work/t" 2>&1)
  got=$?
  set -e
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: $name: exit $got (want $want), output:"
    echo "$out"
    failed=1
  else
    echo "ok: $name"
  fi
done

if ! "$check" "$source_root"; then
  echo "FAIL: this checkout has includes that run up or across"
  failed=1
fi
exit "$failed"
