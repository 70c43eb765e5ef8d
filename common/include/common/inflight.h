// inflight.h - what the engine was scanning when a scan task last ended.
//
// A mail or document whose scan makes the engine fail would end the task at
// every start (held mail is swept again, a journaled event replayed), and
// everything behind it would wait out the server's growing pause each time.
// Before each scan a thread writes what it hands the engine (the note's
// universal ID and the attachment's number) into its own slot in the task's
// directory ("mailsweep.inflight", "repsweep.inflight" in the data
// directory), and clears the slot when the engine returns. When the server
// starts the task again after a crash (the last run ended by SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS or SIGTRAP; a kill counts as
// none), the task reads the slots:
//  - a scan that was the only one in the engine is the one that failed: the
//    attachment is not scanned again; it is a finding of its own
//    ("Unscanned.Crash"), dealt with as one that cannot be cleaned, logged
//    and reported;
//  - scans that ran beside others are suspects: their notes are processed
//    again one at a time before the workers take anything, so that a second
//    crash names the one.
// Number 0 stands for the note's embedded objects; when it is named, every
// attachment of the note that is to be scanned is such a finding.
//
// The slots are as durable as the task's own memory: nothing is synced, so
// a machine crash may lose what they held (the mail is then scanned again).
#pragma once

#include <string>
#include <vector>

#include "platform/notes.h"
#include "scanbridge/scanbridge.h"

namespace kd::scan {

// The finding's name and text.
inline constexpr char kCrashFinding[] = "Unscanned.Crash";
inline constexpr char kCrashDetail[] = "not scanned: scanning it made the engine fail";

// Reads what the last run left in `dir`, given the signal that ended it (0:
// none, or not known), clears the slots and logs what it found; `label`
// begins the task's log lines ("Mailsweep"), `noun` names what it scans
// ("mail"). Answers the suspects' universal IDs. Call once, before any scan.
std::vector<UNID> InflightStart(const char* dir, const char* label, const char* noun, int last_signal);

// Whether the scans that follow are the only ones in the engine (one
// worker, or the suspects' pass).
void InflightAlone(bool alone);

// The calling thread hands the engine the attachment `number` of the note
// (0: its embedded objects); then the engine has returned. The two scans
// below pair them; a test leaves a scan in the engine with the first.
void InflightScanning(const UNID& unid, int number);
void InflightReturned();

// What became of an attachment handed to InflightScanAttachment.
enum class AttachmentScan {
  kClean,      // scanned, nothing found
  kFinding,    // scanned, a finding (or the engine answered an error)
  kNotScanned  // it made the engine fail when the task last ended: kCrashFinding
};

// The engine's scan of attachment `number`'s file (scan_file) into the scan
// state's findings, and the embedded-object scan of the note (EmbeddedScan,
// true when it found objects), each with the calling thread's record
// written before and cleared after: what every task calls. An attachment
// that made the engine fail is not handed to it again; its finding is
// kCrashFinding, "not scanned", one that cannot be cleaned.
AttachmentScan InflightScanAttachment(const UNID& unid, int number, const char* path);
bool InflightEmbeddedScan(const UNID& unid, NOTEHANDLE note);

// Whether the attachment `number` of the note made the engine fail (also
// true for any number when its embedded objects did).
bool InflightFailed(const UNID& unid, int number);
// The note was processed to its end: what made the engine fail in it is
// forgotten.
void InflightForget(const UNID& unid);

// The signal in KELDOR_LAST_SIGNAL (set by the server), or 0.
int LastSignal();

}  // namespace kd::scan
