// profile.h - what differs between the three scan tasks in the shared scan
// services: message numbers, the temporary-name prefix, the size of the
// findings table, the items and item order of a virus-log document, the date
// format and how a notification body is split into lines.
//
// One profile per task, constant for the life of the process; the shared
// routines read the active one from the scan state (scanstate.h).
#pragma once

#include <cstddef>

namespace kd::scan {

enum class Task { kMail, kReplication, kDatabase };

// The items of a virus-log document, in the order a profile lists them.
enum class LogItem {
  kForm,            // "Events"
  kStartTime,       // date text
  kFinishTime,      // date text
  kTime,            // I_Zeit "HH:MM:SS"
  kDay,             // I_Tag (number)
  kMonth,           // I_Monat (number)
  kYear,            // I_Jahr (number)
  kFileName,        // I_Infectfilename: the file text
  kServer,          // Server: the second text
  kUserName,        // I_UserName: the second text (slashes per profile)
  kAction,          // I_Aktion: the action text
  kRecipients,      // I_Empfaenger: the third text
  kEvents,          // Events: the third text
  kVirusName,       // I_VirusName: the names of the current findings
  kMarker,          // the task's marker item, catalogue text
  kDbName,          // I_DbName
  kUnid,            // I_UNID
  kOrgNoteId,       // I_OrgNoteId "NT%8.8X" of the copy note ID
  kServerName,      // I_ServerName
  kProgram,         // I_EventsProgramm
};

enum class DateStyle {
  kPaddedFourDigitYear,  // "%2d/%2d/%d": month, day, year with century
  kTwoDigitFields,       // "%02d/%02d/%02d": month, day, year of the century
};

struct ScanProfile {
  Task task;
  const char* name;            // task name, for messages of our own
  const char* temp_prefix;     // temporary file names: prefix + n + ".XXX"
  int finding_rows;            // rows of the findings table in use
  int msg_quarantined;         // action text of a quarantined embedded object
  int msg_banner[4];           // console lines after each infected embedded object
  int msg_quarantine_failed;   // 0: print the status text instead
  int msg_temp_overflow;       // no temporary name for a number from 1000 on
  int msg_log_open;            // the log database cannot be opened
  int msg_log_identity;        // identity of a database cannot be read
  int msg_log_replica;         // replica information cannot be read
  int msg_log_copy;            // the copy into the log database failed
  int msg_marker;              // value of the marker item
  const char* marker_item;     // name of the marker item
  const char* program_text;    // value of I_EventsProgramm
  DateStyle date_style;
  const LogItem* log_items;    // items of a log document, in order
  std::size_t log_item_count;
  bool split_body_at_cr;       // memo bodies: one line per piece between CRs
  bool copy_with_identities;   // document copy passes the database identities
  int copy_server_name_items;  // I_ServerName items written on the copy
  bool log_server_name_now;    // I_ServerName of a log document: the process
                               // user name now (else the state's server name)
  bool slashes_in_user_name;   // I_UserName gets '/' for every '\'
  bool embedded_reads_people;  // the embedded scan reads From and Recipients
  bool body_report;            // the event writer appends a report to the mail
};

extern const ScanProfile kMailProfile;
extern const ScanProfile kReplicationProfile;
extern const ScanProfile kDatabaseProfile;

const ScanProfile& ProfileFor(Task task);

// Catalogue messages shared by the three tasks.
inline constexpr int kMsgEncrypted = 5;
inline constexpr int kMsgPassed = 100;
inline constexpr int kMsgInfected = 101;
inline constexpr int kMsgDeleted = 102;
inline constexpr int kMsgQuarantined = 103;
inline constexpr int kMsgCleaned = 104;
inline constexpr int kMsgNotCleaned = 105;
inline constexpr int kMsgNotCleanedQuarantined = 106;
inline constexpr int kMsgLabelDate = 107;
inline constexpr int kMsgLabelVirus = 108;
inline constexpr int kMsgLabelFile = 109;
inline constexpr int kMsgLabelSender = 110;
inline constexpr int kMsgLabelRecipients = 111;
inline constexpr int kMsgLabelAction = 112;
inline constexpr int kMsgNotifySubject = 113;
inline constexpr int kMsgVirusMark = 114;
inline constexpr int kMsgEmbeddedObject = 115;

}  // namespace kd::scan
