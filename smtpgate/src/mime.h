// mime.h - a received message taken apart (with GMime) into what a memo
// holds: the people, the subject, the date, the text body and the files.
//
// Nothing is lost: every leaf part that is not the text body becomes a file,
// under its decoded name (encoded words and RFC 2231 parameters decoded) or
// a made-up one; a nested message is one file as it came; a part whose
// transfer encoding cannot be decoded is a file as it came; text of a
// multipart outside its parts (a broken boundary, an epilogue) is a file
// too. Texts are valid UTF-8 without control characters; file names hold no
// path separators and are distinct within one message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::smtp {

struct MemoFile {
  std::string name;
  std::string bytes;
  bool asReceived = false;  // not decoded: its encoding was unknown or broken
};

struct MemoContent {
  std::string from;                 // "Name <address>" as the header says
  std::vector<std::string> to, cc;  // one entry per address
  std::string subject;
  bool hasDate = false;
  std::int64_t date = 0;            // seconds since 1970 (UTC)
  std::string body;                 // the text body, lines separated by "\n"
  std::vector<MemoFile> files;
  std::string messageId;
  std::string autoSubmitted;        // the Auto-Submitted header, when present
  bool parsed = true;               // false: no message structure found at all
};

// Never fails: input that holds no message at all gives a memo with the
// whole input as one file ("message.eml").
MemoContent ParseMessage(std::string_view data);

// A name made fit to be an attachment name: valid UTF-8, no control bytes,
// no '/' or '\\', no leading or trailing blanks or dots, at most 200 bytes
// (the extension kept); "" when nothing is left.
std::string SafeFileName(std::string_view name);

}  // namespace kd::smtp
