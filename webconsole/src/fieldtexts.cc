// fieldtexts.cc - the texts beside the settings (see fieldtexts.h).
#include "fieldtexts.h"

#include <cstring>

namespace kd::console {
namespace {

// Looks up fixed English texts for configuration field names and form names. The field texts sit
// in a constant table of name and text pairs, which FieldText searches from the top; FormText
// compares its few names one after another. Both match the whole name, case included, and answer
// an empty string for a name they don't hold. Nothing is changed at run time, so the two need no
// order of calls and no lock.
struct Text {
  // Compared by content with the name asked for, so the spelling counts: "MessagesRecepient" finds
  // its text, "MessagesRecipient" finds none.
  const char* name;
  // Must not be null, because FieldText builds a std::string straight from it.
  const char* text;
};

// The first row with a name wins, so a second row for the same name would never be shown;
// otherwise the order is free. FieldText isn't told which form a field belongs to, so a text has
// to hold for each form that uses the name.
constexpr Text kTexts[] = {
    {"ScannerFile", "The scan engine's program file."},
    {"ScanParameter", "Options of the scan."},
    {"ScanParameterAdditional", "Further options of the scan."},
    {"ScanParameterRepair", "Options of a cleaning scan."},
    {"DetachTemp", "Temporary directory for the attachments being scanned."},
    {"RepDetachTemp", "Temporary directory of the replication scan."},
    {"MailDBFile", "The mail file notifications are sent from."},
    {"DeleteDoc", "Whether a document whose attachments were all removed is deleted."},
    {"ErrorLog", "The virus log database."},
    {"MessageString", "Text added to a document whose attachment was removed."},
    {"ActionOnInfectedFile", "K: keep a copy of each infected document in the virus log."},
    {"MessagesUserGroup", "Administrators told of each finding (names or groups, separated by ,)."},
    {"MessagesAdmin", "Text of the administrators' notification."},
    {"MessagesSender", "Text of the sender's notification."},
    {"MessagesRecepient", "Text of the recipients' notification."},
    {"MessagesNotInfected", "Text of the notification that a mail was clean."},
    {"MessagesEncrypt", "Text of the notification of an encrypted mail, which is not scanned."},
    {"MailInOutUserGroup", "Subject of the administrators' notification."},
    {"MailInOutSender", "Subject of the sender's notification."},
    {"MailInOutRecepient", "Subject of the recipients' notification."},
    {"MailNotInfected", "When set, recipients are told that a cleaned mail is clean now."},
    {"MailSaveInFile", "Where notifications are saved."},
    {"MailLogFindVirus", "Log each finding in the server log."},
    {"MessagesLogFindVirus", "The quarantine directory (relative to the data directory unless absolute)."},
    {"ScanDatabase", "Databases scanned (a list)."},
    {"ScanDatabaseDirectories", "Directories of databases scanned."},
    {"ScanDirectory", "A directory scanned; it also becomes the temporary directory."},
    {"ScanDirsRecursive", "Whether directories are scanned with their subdirectories."},
    {"FileType", "Which attachments are scanned: 0 every one, 1 by extension, 2 none."},
    {"FileExtensions", "The extensions scanned when FileType is 1 (a list, without the dot)."},
    {"AdminYN", "Tell the administrators of a finding: 1 yes, 0 no."},
    {"SenderYN", "Tell the sender of a finding: 1 yes, 0 no."},
    {"RecepientYN", "Tell the recipients of a finding: 1 yes, 0 no."},
    {"MessagesYN", "Mark the subject of an infected mail (empty: no mark)."},
    {"EncryptYN", "Mark encrypted mail, which cannot be scanned (empty: no mark)."},
    {"LogOnEncrypted", "Log encrypted documents (N: do not)."},
    {"ActionOnVirus", "What is done with an infected file: A clean, D delete, Q quarantine, P pass."},
    {"ActionOnNonClean", "What is done with a file that cannot be cleaned: D delete, Q quarantine, P pass."},
    {"SelectReplication", "Which databases the server reports for the replication scan (read when the server starts)."},
    {"DBSelectList", "The databases reported for the replication scan (a list)."},
    {"PatternSource", "Pattern update: where new patterns come from (the update server or the pattern database)."},
    {"ProxyIPNumber", "Pattern update: the proxy's address (empty: no proxy)."},
    {"ProxyPort", "Pattern update: the proxy's port."},
    {"Register_URL", "Pattern update: the update server's address."},
    {"Register_CgiPath", "Pattern update: the path of the pattern file on the update server."},
};

}  // namespace

// A plain walk over the rows, short enough for a table of this size. The text is copied into the
// returned string, so the caller keeps no pointer into the table.
std::string FieldText(const std::string& name) {
  for (const Text& t : kTexts) {
    if (name == t.name) return t.text;
  }
  // Reached only after every row was compared, so a new setting without a row still gets an
  // answer.
  return "";
}

// Uses no table: each form name is tested by its own line, so a new form needs a line before the
// last return.
std::string FormText(const std::string& form) {
  if (form == "MailConfiguration") return "The mail scan: how held mail in mail.box is scanned and what is done with findings.";
  if (form == "ReplicationConfiguration") return "The replication scan: documents written into the server's other databases.";
  if (form == "PrescheduledConfiguration") return "The scheduled database scan (plansweep).";
  if (form == "OnDemand") return "The database scan run on demand (dbsweep).";
  return "";
}

}  // namespace kd::console
