#!/usr/bin/env bash
# The main job: build Keldor, then show it at work on a fresh data directory.
#
# Usage: scripts/demo.sh [--no-build] [--keep] [DATA_DIR]
#   DATA_DIR   where the demo's data directory goes (default: a new directory
#              under /tmp). It must be missing, empty, or left by an earlier
#              demo run (it then holds .keldor-demo and is emptied first).
#   --no-build use the programs already built (in $KELDOR_BIN, default
#              build/dev/bin).
#   --keep     leave the server running afterwards, for mail of your own
#              (stop it with: nsf --data DATA_DIR server stop).
#
# Each step is a function; add a step by writing its function and naming it
# in STEPS below. Steps share DATA (the data directory), WORK (scratch files
# beside it) and nsf (the administrator's tool on DATA).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=1
KEEP=0
declare -A SENT
DATA=
SMTP_PORT=
SERVER_PID=
CONSOLE_URL=
for arg in "$@"; do
  case "$arg" in
    --no-build) BUILD=0 ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
  local log=/tmp/keldor-demo-build.log
  if ! bash scripts/build.sh dev >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "the build failed; the whole log is in $log"
  fi
  echo "built (log: $log)"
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


# ---- the mail road -----------------------------------------------------------

start_server() {
  step "Start the server (notesd) with the mail and replication tasks and the hook"
  "$BIN/notesd" --data "$DATA" >"$WORK/notesd.out" 2>&1 </dev/null &
  SERVER_PID=$!
  # Stop the server on any way out unless it is to keep running.
  trap 'if [ "$KEEP" = 0 ] && [ -n "$SERVER_PID" ]; then nsf server stop >/dev/null 2>&1 || kill "$SERVER_PID" 2>/dev/null || true; fi' EXIT
  # Up once both tasks say so on their own status lines (one task's "Ready"
  # says nothing of the other's).
  local i status=
  for i in $(seq 1 150); do
    status=$(nsf server status 2>/dev/null || true)
    if grep -q '^mailsweep .*Ready' <<<"$status" && grep -q '^repsweep .*Ready' <<<"$status"; then break; fi
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/notesd.out" >&2; fail "the server stopped"; }
    sleep 0.2
  done
  nsf server status
}

configure() {
  step "People, an administrator group, and the mail task's configuration"
  nsf create mail/jdoe.nsf --title "Jane Doe's mail" >/dev/null
  nsf create mail/aadmin.nsf --title "Ann Admin's mail" >/dev/null
  nsf person add "Jane Doe/Acme" --short jdoe --mailfile mail/jdoe.nsf \
    --internet jane.doe@acme.example >/dev/null
  nsf person add "Ann Admin/Acme" --short aadmin --mailfile mail/aadmin.nsf >/dev/null
  nsf group add "Virus Admins" "Ann Admin/Acme" >/dev/null
  # Clean what can be cleaned, quarantine what cannot; copy infected mail
  # into the log; tell the administrators; log encrypted mail.
  nsf config set MailConfiguration ActionOnVirus=A ActionOnNonClean=Q FileType=0 \
    ActionOnInfectedFile=K AdminYN=1 "MessagesUserGroup=Virus Admins" \
    "MessagesAdmin=Keldor found a virus in a mail." LogOnEncrypted=Y EncryptYN=1 \
    "MessagesEncrypt=[encrypted, not scanned]" >/dev/null
  nsf config show MailConfiguration | grep -E "ActionOn|AdminYN|MessagesUserGroup|LogOnEncrypted" || true
}

start_listener() {
  step "Listen for mail from outside: the SMTP listener (smtpgate) on a loopback port"
  SMTP_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # The server starts the listener when notes.ini names its address; this
  # data directory is new, so it is named now and the task loaded.
  printf 'SMTPListen=127.0.0.1:%s\nSMTPDomain=acme.example\nSMTPHostName=mx.acme.example\n' "$SMTP_PORT" \
    >>"$DATA/notes.ini"
  nsf server load smtpgate >/dev/null
  local i
  for i in $(seq 1 150); do
    nsf server status | grep -q '^smtpgate .*Ready' && break
    sleep 0.2
  done
  nsf server status | grep '^smtpgate' || fail "the SMTP listener did not start; see $WORK/notesd.out"
}

send_mails() {
  step "Send four mails to Jane Doe (one of them over SMTP)"
  printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$WORK/eicar.com"
  printf 'Agenda for Monday.\n' >"$WORK/agenda.txt"
  rm -f "$WORK/bundle.zip"
  (cd "$WORK" && zip -q bundle.zip agenda.txt eicar.com)
  local from="Sam Sender/Acme" to="Jane Doe/Acme"
  SENT=(["Clean agenda"]="agenda.txt" ["Plain virus"]="eicar.com"
        ["Zip with a virus"]="bundle.zip (agenda.txt, eicar.com), SMTP" ["Sealed mail"]="eicar.com, sealed")
  nsf --user "$from" mail send --to "$to" --subject "Clean agenda" --body "See attached." \
    --attach "$WORK/agenda.txt" >/dev/null
  nsf --user "$from" mail send --to "$to" --subject "Plain virus" --body "Run this." \
    --attach "$WORK/eicar.com" >/dev/null
  # From outside: a real SMTP client to the listener, to Jane's internet address.
  swaks --server 127.0.0.1 --port "$SMTP_PORT" --helo client.example --from sam@outside.example \
    --to jane.doe@acme.example --header "Subject: Zip with a virus" --body "Two files." \
    --attach "@$WORK/bundle.zip" >"$WORK/swaks.out" 2>&1 || { cat "$WORK/swaks.out" >&2; fail "the SMTP send failed"; }
  grep -m1 '250 2.0.0 Ok: queued' "$WORK/swaks.out" | sed 's/^.*\(250 2\.0\.0\)/  SMTP answer to the message: \1/' || true
  nsf --user "$from" mail send --to "$to" --subject "Sealed mail" --body "Secret." \
    --attach "$WORK/eicar.com" --seal >/dev/null
  local k
  for k in "Clean agenda" "Plain virus" "Zip with a virus" "Sealed mail"; do
    printf '  %-18s with %s\n' "$k" "${SENT[$k]}"
  done
  local i n=0
  for i in $(seq 1 150); do
    n=$(nsf ls mail/jdoe.nsf --json | jq length)
    [ "$n" -ge 4 ] && break
    sleep 0.2
  done
  [ "$n" -ge 4 ] || fail "only $n of 4 mails were delivered; see $WORK/notesd.out"
}

# ---- the replication road ----------------------------------------------------

replication_road() {
  step "The replication road: a document with an infected attachment stored into a database"
  # The replication task runs beside the mail task; a data directory made
  # before it was in the default task list gets it loaded here.
  if ! nsf server status | grep -q '^repsweep'; then nsf server load repsweep >/dev/null; fi
  local i
  for i in $(seq 1 150); do
    nsf server status | grep -q '^repsweep .*Ready' && break
    sleep 0.2
  done
  # Report every database, quarantine what is infected, tell the administrators.
  nsf config set ReplicationConfiguration SelectReplication=1 ActionOnVirus=Q FileType=0 \
    AdminYN=1 "MessagesUserGroup=Virus Admins" \
    "MessagesAdmin=Keldor found a virus in a document of a database." >/dev/null
  nsf create projects.nsf --title "Project documents" >/dev/null
  local alerts_before
  alerts_before=$(nsf ls mail/aadmin.nsf --json | jq '[.[] | select(.subject=="Keldor: virus found")] | length')
  local stored noteid unid
  stored=$(nsf --user "Sam Sender/Acme" put projects.nsf --form Document "Subject=Site plans" \
    --attach "$WORK/agenda.txt:plans.txt" --attach "$WORK/eicar.com:installer.com")
  read -r noteid unid <<<"$stored"
  echo "stored into projects.nsf by Sam Sender/Acme: plans.txt, installer.com (the test virus)"
  local logged=0
  for i in $(seq 1 150); do
    logged=$(nsf ls kdvlog.nsf --json | jq -r '.[].noteid' | while read -r id; do
      nsf show kdvlog.nsf "$id" --json | jq -r --arg u "$unid" 'select(any(.items[]; .name=="I_UNID" and .value==$u)) | .noteid'
    done | wc -l)
    [ "$logged" -ge 1 ] && [ "$(nsf show projects.nsf "$noteid" --json | jq '.attachments | length')" -eq 1 ] && break
    sleep 0.2
  done
  [ "$logged" -ge 1 ] || fail "the document was not scanned; see $WORK/notesd.out"
  echo "attachments now: $(nsf show projects.nsf "$noteid" --json | jq -r '[.attachments[].name] | join(", ")')"
  echo "logged in kdvlog.nsf:"
  for id in $(nsf ls kdvlog.nsf --json | jq -r '.[].noteid'); do
    nsf show kdvlog.nsf "$id" --json | jq -r --arg u "$unid" '
      select(any(.items[]; .name=="I_UNID" and .value==$u)) |
      [.items[] | {(.name): (.value|tostring)}] | add |
      "  \(.I_Infectfilename) in \(.Server): \(.I_VirusName)-> \(.I_Aktion)"'
  done
  # The administrators' report of this document: one more alert than before.
  local alerts=0
  for i in $(seq 1 50); do
    alerts=$(nsf ls mail/aadmin.nsf --json | jq '[.[] | select(.subject=="Keldor: virus found")] | length')
    [ "$alerts" -gt "$alerts_before" ] && break
    sleep 0.2
  done
  [ "$alerts" -gt "$alerts_before" ] || fail "the administrators were not told of the document; see $WORK/notesd.out"
  echo "the administrators were told (alert $alerts in Ann Admin's mail file)"
}

report() {
  step "What happened to each mail (Jane Doe's mail file)"
  printf '%-18s %-40s %-38s %s\n' "SENT AS" "ATTACHED WHEN SENT" "DELIVERED WITH SUBJECT" "ATTACHMENTS DELIVERED"
  local id subject attachments members
  for id in $(nsf ls mail/jdoe.nsf --json | jq -r '.[].noteid'); do
    local doc
    doc=$(nsf show mail/jdoe.nsf "$id" --json)
    subject=$(jq -r '.items[] | select(.name=="Subject") | .value' <<<"$doc")
    attachments=$(jq -r '[.attachments[] | "\(.name) (\(.size) B)"] | join(", ")' <<<"$doc")
    if jq -e '.attachments[] | select(.name=="bundle.zip")' <<<"$doc" >/dev/null; then
      nsf extract mail/jdoe.nsf "$id" bundle.zip "$WORK/delivered.zip"
      members=$(unzip -Z1 "$WORK/delivered.zip" | paste -sd, -)
      attachments="$attachments: now holds $members"
    fi
    local sent_as
    sent_as=$(sed -E 's/ \[.*//' <<<"$subject")
    printf '%-18s %-40s %-38s %s\n' "$sent_as" "${SENT[$sent_as]:-?}" "$subject" "${attachments:-(none)}"
  done

  step "Findings logged in kdvlog.nsf"
  printf '%-14s %-30s %-30s %s\n' "FILE" "VIRUS" "ACTION" "RECIPIENTS"
  for id in $(nsf ls kdvlog.nsf --json | jq -r '.[] | select(.form=="Events") | .noteid'); do
    nsf show kdvlog.nsf "$id" --json | jq -r '
      [.items[] | {(.name): (.value|tostring)}] | add |
      [(if (.I_Infectfilename // "") == "" or .I_Infectfilename == .I_Aktion then "(whole mail)"
        else .I_Infectfilename end),
       (if .I_VirusName == .I_Aktion then "-" else .I_VirusName end), .I_Aktion, .I_Empfaenger]
      | @tsv' | awk -F'\t' '{printf "%-14s %-30s %-30s %s\n", $1, $2, $3, ($4 == "" ? "-" : $4)}'
  done
  echo "copies of infected mail in kdvlog.nsf: $(nsf ls kdvlog.nsf --json | jq '[.[] | select(.form!="Events")] | length')"

  step "Notifications in Ann Admin's mail file"
  local k
  # Two infected mails and the infected document: three alerts.
  for k in $(seq 1 50); do
    [ "$(nsf ls mail/aadmin.nsf --json | jq length)" -ge 3 ] && break
    sleep 0.2
  done
  nsf ls mail/aadmin.nsf --json | jq -r '.[] | "  \(.subject)"'

  step "Quarantine directory $DATA/DIRTY"
  ls -l "$DATA/DIRTY" 2>/dev/null | tail -n +2 || echo "(empty)"
}

web_console() {
  step "The web console (ConsoleListen in notes.ini; a free loopback port)"
  grep -q '^ConsoleListen=' "$DATA/notes.ini" || echo 'ConsoleListen=127.0.0.1:0' >>"$DATA/notes.ini"
  nsf server load webconsole
  local i line=
  for i in $(seq 1 100); do
    line=$(nsf server status 2>/dev/null | grep '^webconsole .*Ready: ' || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || fail "the web console did not start"
  CONSOLE_URL=${line##*Ready: }
  echo "the console listens on $CONSOLE_URL"
  if [ -x /usr/bin/python3 ]; then
    /usr/bin/python3 - "$CONSOLE_URL" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "login", timeout=10) as r:
    print("its login page answers:", r.status)
PY
  fi
}

stop_server() {
  if [ "$KEEP" = 1 ]; then
    step "The server keeps running"
    echo "send your own mail: $BIN/nsf --data $DATA --user 'You/Acme' mail send --to 'Jane Doe/Acme' --subject Hi --attach FILE"
    echo "or over SMTP:       swaks --server 127.0.0.1 --port $SMTP_PORT --to jane.doe@acme.example --attach @FILE"
    echo "stop it with:        $BIN/nsf --data $DATA server stop"
    echo "console password:    $BIN/nsf --data $DATA console password   (reads it from standard input)"
    return
  fi
  step "Stop the server"
  nsf server stop
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
  echo "the server and its tasks have stopped"
}

# The demo, in order.
STEPS=(prepare_data_dir document_round_trip start_server configure start_listener send_mails replication_road report web_console stop_server)
[ "$BUILD" = 1 ] && STEPS=(build "${STEPS[@]}")

for s in "${STEPS[@]}"; do
  "$s"
done
step "Done"
echo "data directory: $DATA"
if [ "$KEEP" = 1 ] && [ -n "$CONSOLE_URL" ]; then
  echo "web console: $CONSOLE_URL"
fi
