// inflight.h - what the engine was scanning when the mail task last ended.
//
// A mail whose scan makes the engine fail would end the task at every
// start, and the mails behind it would wait out the server's growing pause
// each time. Before each scan a thread writes what it hands the engine (the
// mail's universal ID and the attachment's number) into its own slot in
// "mailsweep.inflight" in the data directory, and clears the slot when the
// engine returns. When the server starts the task again after a crash (the
// last run ended by SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS or
// SIGTRAP; a kill counts as none), the task reads the slots:
//  - a scan that was the only one in the engine is the one that failed: the
//    attachment is not scanned again; it is a finding of its own ("not
//    scanned: scanning it made the engine fail"), dealt with as one that
//    cannot be cleaned, logged and reported;
//  - scans that ran beside others are suspects: their mails are processed
//    again one at a time before the workers start, so that a second crash
//    names the one.
// Number 0 stands for the mail's embedded objects; when it is named, every
// attachment of the mail that is to be scanned is such a finding.
//
// The slots are as durable as the task's own memory: nothing is synced, so
// a machine crash may lose what they held (the mail is then scanned again).
#pragma once

#include <vector>

#include "platform/notes.h"

namespace kd::mail {

// Reads what the last run left, given the signal that ended it (0: none, or
// not known), clears the slots and logs what it found. Answers the
// suspects' universal IDs. Call once, before any scan.
std::vector<UNID> InflightStart(int last_signal);

// Whether the scans that follow are the only ones in the engine (one
// worker, or the suspects' pass).
void InflightAlone(bool alone);

// The calling thread hands the engine the attachment `number` of the mail
// (0: its embedded objects); then the engine has returned.
void InflightScanning(const UNID& unid, int number);
void InflightReturned();

// Whether the attachment `number` of the mail made the engine fail (also
// true for any number when its embedded objects did).
bool InflightFailed(const UNID& unid, int number);
// The mail was processed to its end: what made the engine fail in it is
// forgotten.
void InflightForget(const UNID& unid);

// The signal in KELDOR_LAST_SIGNAL (set by the server), or 0.
int LastSignal();

}  // namespace kd::mail
