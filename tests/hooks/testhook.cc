// testhook - a note hook for the platform's tests. It records every call in
// testhook.calls of the data directory, refuses updates of notes whose
// Subject is the text in testhook.refuse, stamps notes that carry a "Stamp"
// item, and for a note with Subject "nested" stores another note from
// inside its own call.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/notes.h"
#include "platform/nsfhook.h"

namespace {

std::mutex gMu;

std::string DataFile(const char* name) { return std::string(OSGetDataDirectory()) + "/" + name; }

void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(gMu);
  std::ofstream(DataFile("testhook.calls"), std::ios::app) << line << "\n";
}

std::string Subject(NOTEHANDLE hNote) {
  char buf[256] = {0};
  NSFItemGetText(hNote, "Subject", buf, sizeof buf);
  return buf;
}

std::string DbPath(DBHANDLE hDB) {
  char path[MAXPATH] = {0};
  (void)NSFDbPathGet(hDB, path, nullptr);  // empty when it cannot be read
  return path;
}

std::string Refused() {
  std::ifstream in(DataFile("testhook.refuse"));
  std::string s;
  std::getline(in, s);
  return s;
}

STATUS Term(NSFHOOKVECTOR*) {
  Record("term");
  return NOERROR;
}

STATUS NoteOpen(NSFHOOKVECTOR*, const char* user, void* unused, DBHANDLE hDB, NOTEID id,
                NOTEHANDLE hNote, WORD flags) {
  std::ostringstream s;
  s << "open user=" << user << " db=" << DbPath(hDB) << " id=" << id << " flags=" << flags
    << " unused=" << (unused == nullptr ? "null" : "set") << " subject=" << Subject(hNote);
  Record(s.str());
  return NOERROR;
}

STATUS NoteUpdate(NSFHOOKVECTOR*, const char* user, void* unused, DBHANDLE hDB, NOTEID id,
                  NOTEHANDLE hNote, WORD* flags) {
  std::string subject = Subject(hNote);
  std::ostringstream s;
  s << "update user=" << user << " db=" << DbPath(hDB) << " id=" << id
    << " flags=" << (flags ? *flags : 0xFFFF) << " unused=" << (unused == nullptr ? "null" : "set")
    << " subject=" << subject;
  Record(s.str());
  if (!subject.empty() && subject == Refused()) return ERR_HOOK_REFUSED;
  char stamp[64] = {0};
  if (NSFItemGetText(hNote, "Stamp", stamp, sizeof stamp) > 0)
    if (NSFItemSetText(hNote, "Stamped", "by hook", MAXWORD) != NOERROR) Record("stamp failed");
  if (subject == "nested") {
    NOTEHANDLE child = NULLHANDLE;
    STATUS st = NSFNoteCreate(hDB, &child);
    if (st == NOERROR) st = NSFItemSetText(child, "Subject", "child", MAXWORD);
    if (st == NOERROR) st = NSFNoteUpdate(child, 0);
    NOTEID childId = 0;
    if (st == NOERROR) NSFNoteGetInfo(child, _NOTE_ID, &childId);
    if (child != NULLHANDLE) (void)NSFNoteClose(child);
    Record("nested-child status=" + std::to_string(st) + " id=" + std::to_string(childId));
  }
  return NOERROR;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) STATUS HookInit(NSFHOOKVECTOR* vec) {
  vec->Term = Term;
  vec->NoteOpen = NoteOpen;
  vec->NoteUpdate = NoteUpdate;
  Record("init");
  return NOERROR;
}
