#!/usr/bin/env bash
# The main job: build Keldor, then show it at work on a fresh data directory.
#
# Usage: scripts/demo.sh [--no-build] [DATA_DIR]
#   DATA_DIR   where the demo's data directory goes (default: a new directory
#              under /tmp). It must be missing, empty, or left by an earlier
#              demo run (it then holds .keldor-demo and is emptied first).
#   --no-build use the programs already built (in $KELDOR_BIN, default
#              build/dev/bin).
#
# Each step is a function; add a step by writing its function and naming it
# in STEPS below. Steps share DATA (the data directory), WORK (scratch files
# beside it) and nsf (the administrator's tool on DATA).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=1
DATA=
for arg in "$@"; do
  case "$arg" in
    --no-build) BUILD=0 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "demo: unknown option $arg" >&2; exit 2 ;;
    *) DATA=$arg ;;
  esac
done
BIN=${KELDOR_BIN:-$ROOT/build/dev/bin}
WORK=

step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }
nsf() { "$BIN/nsf" --data "$DATA" "$@"; }

# ---- steps -------------------------------------------------------------------

build() {
  step "Build (installs missing Debian packages, then builds everything)"
  bash scripts/build.sh dev
}

prepare_data_dir() {
  step "A fresh data directory"
  if [ -z "$DATA" ]; then
    DATA=$(mktemp -d /tmp/keldor-demo.XXXXXX)
  elif [ -e "$DATA" ]; then
    [ -d "$DATA" ] || fail "$DATA is not a directory"
    if [ -n "$(ls -A "$DATA")" ] && [ ! -e "$DATA/.keldor-demo" ]; then
      fail "$DATA is not empty and was not made by this demo; give a new or empty directory"
    fi
    # Only what an earlier run of this demo left is removed.
    find "$DATA" -mindepth 1 -delete
  else
    mkdir -p "$DATA"
  fi
  chmod 0700 "$DATA"
  DATA=$(cd "$DATA" && pwd)
  touch "$DATA/.keldor-demo"
  WORK=$DATA/.demo-work
  mkdir -p "$WORK"
  echo "data directory: $DATA"
  [ -x "$BIN/nsf" ] || fail "$BIN/nsf is missing; build first (run without --no-build)"
}

document_round_trip() {
  step "Store a document with an attachment, then read it back"
  # A file with text and binary parts, so the round trip shows every byte survives.
  { echo "Quarterly figures"; head -c 65536 /dev/urandom; } >"$WORK/figures.bin"

  nsf create docs.nsf --title "Demo documents"
  local stored noteid unid
  stored=$(nsf put docs.nsf --form Memo "Subject=Quarterly figures" "From=Demo" \
    --list "Tags=finance;q3" --attach "$WORK/figures.bin:figures.xls")
  read -r noteid unid <<<"$stored"
  echo "stored note $noteid, universal ID $unid"

  step "nsf show docs.nsf $noteid"
  nsf show docs.nsf "$noteid"

  step "nsf ls docs.nsf"
  nsf ls docs.nsf

  step "nsf extract docs.nsf $unid figures.xls"
  nsf extract docs.nsf "$unid" figures.xls "$WORK/figures.out"
  if cmp -s "$WORK/figures.bin" "$WORK/figures.out"; then
    echo "the extracted attachment matches the original ($(stat -c %s "$WORK/figures.out") bytes)"
  else
    fail "the extracted attachment differs from the original"
  fi
}

# The demo, in order. Later steps (the server, the mail road) go here.
STEPS=(prepare_data_dir document_round_trip)
[ "$BUILD" = 1 ] && STEPS=(build "${STEPS[@]}")

for s in "${STEPS[@]}"; do
  "$s"
done
step "Done"
echo "data directory: $DATA"
