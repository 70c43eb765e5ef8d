// profile.cc - the three task profiles of the shared scan services.
#include "common/profile.h"

#include <iterator>

namespace kd::scan {
namespace {

// Holds the constant tables that make the shared scan code behave as the mail, replication or
// database task. Each profile points to one of the log item lists here and takes its count from
// std::size, so adding an entry to a list needs no second edit. ProfileFor picks a profile,
// StartTask stores its address in the thread's scan state, and the shared code reads it from
// there.
constexpr LogItem kMailItems[] = {
    LogItem::kForm,      LogItem::kStartTime,  LogItem::kFinishTime, LogItem::kTime,
    LogItem::kDay,       LogItem::kMonth,      LogItem::kYear,       LogItem::kFileName,
    LogItem::kServer,    LogItem::kUserName,   LogItem::kAction,     LogItem::kRecipients,
    LogItem::kVirusName, LogItem::kMarker,     LogItem::kDbName,     LogItem::kUnid,
    LogItem::kOrgNoteId, LogItem::kServerName, LogItem::kProgram,
};

// Has 19 entries like the mail list, but kEvents in place of kRecipients, and the action and virus
// names come before the server and user name.
constexpr LogItem kReplicationItems[] = {
    LogItem::kForm,      LogItem::kStartTime, LogItem::kFinishTime, LogItem::kTime,
    LogItem::kDay,       LogItem::kMonth,     LogItem::kYear,       LogItem::kFileName,
    LogItem::kAction,    LogItem::kVirusName, LogItem::kEvents,     LogItem::kServer,
    LogItem::kUserName,  LogItem::kMarker,    LogItem::kDbName,     LogItem::kUnid,
    LogItem::kOrgNoteId, LogItem::kServerName, LogItem::kProgram,
};

// The database task writes the virus names a second time after I_UserName.
constexpr LogItem kDatabaseItems[] = {
    LogItem::kForm,      LogItem::kStartTime, LogItem::kFinishTime, LogItem::kTime,
    LogItem::kDay,       LogItem::kMonth,     LogItem::kYear,       LogItem::kFileName,
    LogItem::kAction,    LogItem::kVirusName, LogItem::kEvents,     LogItem::kServer,
    LogItem::kUserName,  LogItem::kVirusName, LogItem::kMarker,     LogItem::kDbName,
    LogItem::kUnid,      LogItem::kOrgNoteId, LogItem::kServerName, LogItem::kProgram,
};

}  // namespace

// Initializers must follow the order in which ScanProfile declares its fields. The prefix gives
// temporary names such as "qzatt7.XXX"; RemoveTempFiles rebuilds them from the same prefix. With
// split_body_at_cr set, AddBody breaks memo text into lines.
const ScanProfile kMailProfile = {
    .task = Task::kMail,
    .name = "mailsweep",
    .temp_prefix = "qzatt",
    .finding_rows = 180,
    .msg_quarantined = 103,
    .msg_banner = {1007, 2007, 2008, 1007},
    .msg_quarantine_failed = 2017,
    .msg_temp_overflow = 2019,
    .msg_log_open = 2000,
    .msg_log_identity = 2001,
    .msg_log_replica = 2002,
    .msg_log_copy = 2003,
    .msg_marker = 1009,
    .marker_item = "I_NotesMailsweep",
    .program_text = "Orvane Mail Scanner",
    .date_style = DateStyle::kPaddedFourDigitYear,
    .log_items = kMailItems,
    .log_item_count = std::size(kMailItems),
    .split_body_at_cr = true,
    .copy_with_identities = false,
    .copy_server_name_items = 2,
    .log_server_name_now = true,
    .slashes_in_user_name = false,
    .embedded_reads_people = true,
    .body_report = true,
};

// A msg_quarantine_failed of 0 means no message of its own: PlaceInQuarantine then prints the text
// of the status code. The temporary prefix equals the database task's, so only the directory,
// taken from RepDetachTemp here, tells their files apart.
const ScanProfile kReplicationProfile = {
    .task = Task::kReplication,
    .name = "repsweep",
    .temp_prefix = "qzdb",
    .finding_rows = 200,
    .msg_quarantined = 106,
    .msg_banner = {1107, 3007, 3008, 1107},
    .msg_quarantine_failed = 0,
    .msg_temp_overflow = 3019,
    .msg_log_open = 3000,
    .msg_log_identity = 3001,
    .msg_log_replica = 3002,
    .msg_log_copy = 3003,
    .msg_marker = 1109,
    .marker_item = "I_NotesReplicScan",
    .program_text = "Orvane Real-Time Database/Replication Scanner",
    .date_style = DateStyle::kTwoDigitFields,
    .log_items = kReplicationItems,
    .log_item_count = std::size(kReplicationItems),
    .split_body_at_cr = false,
    .copy_with_identities = true,
    .copy_server_name_items = 1,
    .log_server_name_now = false,
    .slashes_in_user_name = true,
    .embedded_reads_people = false,
    .body_report = false,
};

// Differs from the replication profile in its task, name, marker and program text, most message
// numbers, the 20-entry item list and log_server_name_now. It has its own quarantine failure
// message.
const ScanProfile kDatabaseProfile = {
    .task = Task::kDatabase,
    .name = "dbsweep",
    .temp_prefix = "qzdb",
    .finding_rows = 200,
    .msg_quarantined = 106,
    .msg_banner = {1007, 4007, 4008, 1007},
    .msg_quarantine_failed = 4017,
    .msg_temp_overflow = 4019,
    .msg_log_open = 4000,
    .msg_log_identity = 4001,
    .msg_log_replica = 4002,
    .msg_log_copy = 4003,
    .msg_marker = 1509,
    .marker_item = "I_NotesDatabaseScan",
    .program_text = "Orvane Database Scanner",
    .date_style = DateStyle::kTwoDigitFields,
    .log_items = kDatabaseItems,
    .log_item_count = std::size(kDatabaseItems),
    .split_body_at_cr = false,
    .copy_with_identities = true,
    .copy_server_name_items = 1,
    .log_server_name_now = true,
    .slashes_in_user_name = true,
    .embedded_reads_people = false,
    .body_report = false,
};

// kDatabase leaves the switch and shares the final return, so a value outside the enumeration also
// gets the database profile. The reference is to a constant that lives as long as the program,
// which lets StartTask keep its address.
const ScanProfile& ProfileFor(Task task) {
  switch (task) {
    case Task::kMail:
      return kMailProfile;
    case Task::kReplication:
      return kReplicationProfile;
    case Task::kDatabase:
      break;
  }
  return kDatabaseProfile;
}

}  // namespace kd::scan
