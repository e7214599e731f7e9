#!/usr/bin/env bash
# scripts/check-sources against a small CMake project: it must pass when every .cpp and .qml
# file is in a target, and fail, naming the file or folder, when one is left out.
set -euo pipefail
check=${1:?usage: check_sources_test.sh <scripts/check-sources>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fixture project: one target listing src/a.cpp, src/a.h and src/qml/Main.qml.
make_fixture() {
  rm -rf "$work/p" "$work/b"
  mkdir -p "$work/p/src/qml"
  cat >"$work/p/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES NONE)
option(VANT_BUILD_TOOLS "" ON)
add_custom_target(app SOURCES src/a.cpp src/a.h src/qml/Main.qml)
CM
  touch "$work/p/src/a.cpp" "$work/p/src/a.h" "$work/p/src/qml/Main.qml"
}

# name | change to the fixture | cmake arguments | expected exit | text the output must hold
cases=(
  "all listed||-DVANT_BUILD_TOOLS=ON|0|every .cpp and .qml file"
  "stray source|echo '#error stray' >src/stray.cpp||1|src/stray.cpp"
  "stray source in a subfolder|mkdir -p src/deep && touch src/deep/x.cpp||1|src/deep/x.cpp"
  "stray QML file|touch src/qml/Stray.qml||1|src/qml/Stray.qml"
  "unlisted header is fine|touch src/only_included.h||0|every .cpp and .qml file"
  "folder nobody adds|mkdir -p tools/t && touch tools/t/CMakeLists.txt tools/t/main.cpp||1|tools/t"
  "folder left out by a limited build|mkdir -p tools/t && touch tools/t/CMakeLists.txt tools/t/main.cpp|-DVANT_BUILD_TOOLS=OFF|0|limited build"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name change args want text <<<"$c"
  make_fixture
  (cd "$work/p" && eval "$change")
  # shellcheck disable=SC2086
  cmake -S "$work/p" -B "$work/b" $args >/dev/null
  set +e
  out=$("$check" "$work/b" src tools 2>&1)
  got=$?
  set -e
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: $name: exit $got (want $want), output:"; echo "$out"
    failed=1
  else
    echo "PASS: $name"
  fi
done
exit $failed
