// memo.h - an accepted message stored as a memo in mail.box, built with the
// platform's mail calls as every mail client of the server builds one, so
// the note hook holds it for the scan like any other new mail.
//
// Items: Form "Memo"; SendTo and CopyTo from the To and Cc headers (SendTo
// the recipients' names when the message has no To); Recipients the names
// of the people the envelope named, which is what the router delivers to;
// From; Subject; PostedDate from the Date header (the time of arrival when
// it has none or a bad one); Body the text body; one "$File" per file of
// the message. Besides: $MessageID, SMTPOriginator (the envelope sender,
// empty for the null sender), SMTPAutoSubmitted when the message carries
// that header with another value than "no", SMTPSenderLocal "1" when the
// envelope sender is one of our people, and SMTPReceived (client name,
// address, TLS).
#pragma once

#include <string>

#include "mime.h"
#include "session.h"

namespace kd::smtp {

// Stores the memo; true once mail.box has it durably (the platform commits
// with a full sync). *id: the memo's universal ID as the router's log and nsf
// show it. False with the
// reason; nothing is stored then. `tempDir` holds the files on their way
// into the memo for a moment (0700, made when missing).
bool StoreMemo(const Envelope& envelope, const MemoContent& content, bool senderLocal,
               const std::string& tempDir, std::string* id, std::string* why);

}  // namespace kd::smtp
