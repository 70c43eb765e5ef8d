// notify.h - notification mail: the memo composer, the administrator
// notification and, for mail, the report appended to an infected mail.
//
// Memos are handed to the router (stored in mail.box), which delivers them
// to the recipients' mail files. Nothing here prints except the body
// report's out-of-memory line; failures are answered.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/notes.h"

namespace kd::scan {

// Sends one memo with `subject` and the first body_len bytes of `body` to
// the `count` names. Mail splits the body at carriage returns into one body
// line per non-empty piece; the other tasks send it as one line. The mail
// file is the notes.ini MailFile setting, else the default. Answers 0 when
// the memo was handed to the router, else the first failing status.
STATUS SendMemo(const char* const* names, int count, const char* body, std::size_t body_len,
                const char* subject);

// Whether the sender of `mail` may be sent a notice about it. Mail that came
// in from outside (it carries the SMTPOriginator item the SMTP listener
// writes) from someone who is not one of the server's people gets none when
// its envelope sender was null (a bounce or other automatic mail) or when it
// is marked Auto-Submitted: the notice would go to someone who never sent
// the mail. Then answers false and writes a server log line that the notice
// for `sender` was not sent, and why. Every other mail: true.
bool SenderNoticeAllowed(NOTEHANDLE mail, const char* sender);

// Sends the body (translated to the platform's character set, at most
// 26576 bytes) to every name of MessagesUserGroup (","-separated; empty
// pieces dropped, blanks kept), one memo per name. Nothing when empty.
void NotifyAdministrators(const char* subject, const char* body);

// The rich-text records of the body report: four paragraph definitions
// (1440 twips left and first-line margins, first tab 720), then for each
// line a paragraph, a reference to its definition and a text record (swiss,
// 12 point; bold blue, the virus line bold underlined red). Each text is
// padded to an even length; a text record's length counts its header and
// the unpadded text. Lines: date, virus, file, action.
std::vector<BYTE> BodyReportRecords(const char* date, const char* virus, const char* file,
                                    const char* action);

// Appends the body report to the mail as one more "Body" item of type
// TYPE_COMPOSITE (the existing body is kept) and saves the mail. Answers the
// first failing status or 0.
STATUS AppendBodyReport(NOTEHANDLE note, const char* date, const char* virus, const char* file,
                        const char* action);

}  // namespace kd::scan
