// note.cc - notes: loading a stored note into a handle, storing it whole in
// one transaction after the hooks have seen it, deleting, copying, and the
// per-note locks that tell other processes a note is being worked on.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "db_internal.h"
#include "internal.h"
#include "platform/toolkit.h"

namespace kd::plat {

Item* Note::FindSerial(DWORD serial) {
  for (Item& it : items)
    if (it.serial == serial) return &it;
  return nullptr;
}

bool Note::RemoveSerial(DWORD serial) {
  auto pos = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.serial == serial; });
  if (pos == items.end()) return false;
  pending.erase(serial);
  items.erase(pos);
  return true;
}

Item* Note::Find(const char* name, size_t nameLen, size_t startIndex, size_t* index) {
  for (size_t i = startIndex; i < items.size(); ++i) {
    if (!name || nameLen == 0 || NameEquals(items[i].name, name, nameLen)) {
      if (index) *index = i;
      return &items[i];
    }
  }
  return nullptr;
}

Item& Note::Append(std::string name, WORD itemFlags, WORD type, const void* data, size_t len) {
  Item it;
  it.serial = nextSerial++;
  it.name = std::move(name);
  it.flags = itemFlags;
  it.block.resize(2 + len);
  tk::PutLe16(it.block.data(), type);
  if (len) std::memcpy(it.block.data() + 2, data, len);
  items.push_back(std::move(it));
  return items.back();
}

// Stored form of the items: DWORD count, then per item WORD name length,
// WORD flags, DWORD value-block length, the name, the value block.
std::vector<uint8_t> EncodeItems(const std::vector<Item>& items) {
  size_t total = 4;
  for (const Item& it : items) total += 8 + it.name.size() + it.block.size();
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  tk::PutLe32(p, DWORD(items.size()));
  p += 4;
  for (const Item& it : items) {
    tk::PutLe16(p, WORD(it.name.size()));
    tk::PutLe16(p + 2, it.flags);
    tk::PutLe32(p + 4, DWORD(it.block.size()));
    p += 8;
    std::memcpy(p, it.name.data(), it.name.size());
    p += it.name.size();
    std::memcpy(p, it.block.data(), it.block.size());
    p += it.block.size();
  }
  return out;
}

bool DecodeItems(const std::vector<uint8_t>& body, Note* note) {
  const uint8_t* p = body.data();
  size_t left = body.size();
  if (left < 4) return false;
  DWORD count = tk::Le32(p);
  p += 4;
  left -= 4;
  note->items.clear();
  for (DWORD i = 0; i < count; ++i) {
    if (left < 8) return false;
    WORD nameLen = tk::Le16(p);
    WORD itemFlags = tk::Le16(p + 2);
    DWORD blockLen = tk::Le32(p + 4);
    p += 8;
    left -= 8;
    if (blockLen < 2 || left < size_t(nameLen) + blockLen) return false;
    Item it;
    it.serial = note->nextSerial++;
    it.name.assign(reinterpret_cast<const char*>(p), nameLen);
    it.flags = itemFlags;
    it.block.assign(p + nameLen, p + nameLen + blockLen);
    p += nameLen + blockLen;
    left -= nameLen + blockLen;
    note->items.push_back(std::move(it));
  }
  return left == 0;
}

namespace {

void OidFromBlob(const std::vector<uint8_t>& b, ORIGINATORID* oid) {
  std::memset(oid, 0, sizeof *oid);
  std::memcpy(oid, b.data(), std::min(b.size(), sizeof *oid));
}

std::vector<uint8_t> OidBlob(const ORIGINATORID& oid) {
  const auto* p = reinterpret_cast<const uint8_t*>(&oid);
  return std::vector<uint8_t>(p, p + sizeof oid);
}

// The value the form index keeps: the note's Form text (first entry of a
// list), in lower case.
std::string FormKey(Note& note) {
  static const char kForm[] = "Form";
  Item* it = note.Find(kForm, 4, 0, nullptr);
  if (!it) return "";
  std::string v;
  if (it->type() == TYPE_TEXT) {
    v.assign(reinterpret_cast<const char*>(it->block.data() + 2), it->block.size() - 2);
  } else if (it->type() == TYPE_TEXT_LIST && it->block.size() >= 6) {
    WORD count = tk::Le16(&it->block[2]);
    size_t textAt = 4 + 2 * size_t(count);
    if (count > 0 && it->block.size() >= textAt) {
      WORD len = tk::Le16(&it->block[4]);
      if (textAt + len <= it->block.size())
        v.assign(reinterpret_cast<const char*>(&it->block[textAt]), len);
    }
  }
  return tk::LowerAscii(std::move(v));
}

STATUS LoadRow(const std::shared_ptr<Database>& db, DBHANDLE hDB, Stmt& st,
               std::shared_ptr<Note>* out) {
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERR_NOTE_NOT_FOUND;
  if (rc != SQLITE_ROW) return SqlStatus(rc);
  auto note = std::make_shared<Note>();
  note->hDB = hDB;
  note->db = db;
  note->id = NOTEID(st.Int(0));
  OidFromBlob(st.Blob(1), &note->oid);
  note->noteClass = WORD(st.Int(2));
  note->modified = IntToTimedate(st.Int(3));
  note->flags = WORD(st.Int(4));
  note->seq = st.Int(5);
  if (!DecodeItems(st.Blob(6), note.get())) return ERR_DB_DAMAGED;
  *out = std::move(note);
  return NOERROR;
}

// True when the lock's holder is another process that still runs (the pid
// not reused since: its start time matches).
bool OtherLiveHolder(int64_t pid, int64_t started) {
  if (pid == getpid()) return false;
  return tk::IsLive(tk::ProcessId{int32_t(pid), 0, uint64_t(started)});
}

std::vector<DWORD> RefsOfBody(const std::vector<uint8_t>& body) {
  Note tmp;
  if (!DecodeItems(body, &tmp)) return {};
  return ReferencedObjects(tmp);
}

STATUS DeleteObjects(DbFile& f, const std::vector<DWORD>& ids) {
  for (DWORD id : ids) {
    Stmt del(f, "DELETE FROM objects WHERE id=?");
    del.Bind(1, int64_t(id));
    int rc = del.ok() ? del.Step() : del.prepareRc();
    if (rc != SQLITE_DONE) return SqlStatus(rc);
  }
  return NOERROR;
}

// What a store writes into the note's handle once its transaction has
// committed.
struct Stored {
  NOTEID id = 0;
  int64_t seq = 0;
  ORIGINATORID oid{};
  TIMEDATE modified{};
};

// Writes the note inside the caller's transaction on `f` (a connection to
// the note's file, not necessarily the handle's own).
STATUS WriteNote(DbFile& f, Note& note, WORD updateFlags, Stored* out) {
  bool exists = false;
  int64_t seq = 0;
  if (note.id != 0) {
    Stmt cur(f, "SELECT seq, body FROM notes WHERE id=?");
    if (!cur.ok()) return SqlStatus(cur.prepareRc());
    cur.Bind(1, int64_t(note.id));
    int rc = cur.Step();
    if (rc == SQLITE_ROW) {
      exists = true;
      seq = cur.Int(0);
      if (!(updateFlags & UPDATE_FORCE) && seq != note.seq) return ERR_CONFLICT;
      // Objects the stored version holds and this one no longer does go.
      std::vector<DWORD> before = RefsOfBody(cur.Blob(1));
      std::vector<DWORD> now = ReferencedObjects(note);
      std::vector<DWORD> gone;
      for (DWORD id : before)
        if (std::find(now.begin(), now.end(), id) == now.end()) gone.push_back(id);
      if (STATUS s = DeleteObjects(f, gone); s != NOERROR) return s;
    } else if (rc == SQLITE_DONE) {
      if (!(updateFlags & UPDATE_FORCE)) return ERR_CONFLICT;  // deleted meanwhile
    } else {
      return SqlStatus(rc);
    }
  }
  for (auto& [serial, obj] : note.pending) {
    Item* it = note.FindSerial(serial);
    if (!it) continue;
    DWORD objectId = 0;
    if (STATUS s = WriteObject(f, obj, &objectId); s != NOERROR) return s;
    PatchObjectId(*it, objectId);
  }
  ORIGINATORID oid = note.oid;
  TIMEDATE now;
  if (STATUS s = StoreTime(f, &now); s != NOERROR) return s;
  if (note.id != 0) oid.Sequence++;
  oid.SequenceTime = now;
  std::vector<uint8_t> body = EncodeItems(note.items);
  std::vector<uint8_t> unid = UnidBytes(oid);
  std::vector<uint8_t> oidBlob = OidBlob(oid);
  std::string form = FormKey(note);
  int64_t newSeq = seq + 1;
  int rc;
  if (exists) {
    Stmt up(f,
            "UPDATE notes SET unid=?, oid=?, cls=?, modified=?, flags=?, seq=?, form=?, body=?"
            " WHERE id=?");
    up.BindBlob(1, unid.data(), unid.size()).BindBlob(2, oidBlob.data(), oidBlob.size());
    up.Bind(3, note.noteClass).Bind(4, TimedateToInt(now)).Bind(5, note.flags).Bind(6, newSeq);
    up.Bind(7, form).BindBlob(8, body.data(), body.size()).Bind(9, int64_t(note.id));
    rc = up.ok() ? up.Step() : up.prepareRc();
  } else {
    Stmt ins(f,
             "INSERT INTO notes(id, unid, oid, cls, modified, flags, seq, form, body)"
             " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (note.id != 0)
      ins.Bind(1, int64_t(note.id));
    else if (ins.ok())
      sqlite3_bind_null(ins.get(), 1);
    ins.BindBlob(2, unid.data(), unid.size()).BindBlob(3, oidBlob.data(), oidBlob.size());
    ins.Bind(4, note.noteClass).Bind(5, TimedateToInt(now)).Bind(6, note.flags).Bind(7, newSeq);
    ins.Bind(8, form).BindBlob(9, body.data(), body.size());
    rc = ins.ok() ? ins.Step() : ins.prepareRc();
  }
  if (rc != SQLITE_DONE) return SqlStatus(rc);
  out->id = note.id != 0 ? note.id : NOTEID(sqlite3_last_insert_rowid(f.db));
  out->seq = newSeq;
  out->oid = oid;
  out->modified = now;
  return NOERROR;
}

void ApplyStored(Note& note, const Stored& stored) {
  note.id = stored.id;
  note.seq = stored.seq;
  note.oid = stored.oid;
  note.modified = stored.modified;
  note.pending.clear();
  note.spool.reset();
}

int Exec(DbFile& f, const char* sql) { return sqlite3_exec(f.db, sql, nullptr, nullptr, nullptr); }

// Commits the batch's notes in one transaction on `f`. Each note is written
// under a savepoint of its own, so one that fails (a conflict) is undone
// alone and the others still commit; the one sync of the commit serves them
// all. True when the batch committed and waits for that sync (SyncLog),
// which the caller makes once it has let go of the connection.
bool CommitBatch(DbFile& f, const std::vector<StoreRequest*>& batch) {
  std::lock_guard<std::mutex> lock(f.mu);
  // A batch of stores that all asked not to wait for the disk commits
  // without a sync of its own (the next synced commit or checkpoint makes it
  // durable); one store that did not ask makes the whole batch sync. Such a
  // commit does not copy the log back into the file either, which syncs
  // twice: the next synced commit does that.
  bool nosync = true;
  for (StoreRequest* r : batch) nosync = nosync && (r->flags & UPDATE_NOCOMMIT) != 0;
  // Else the commit's sync is left to the caller, out of the lead.
  CommitSyncScope sync(f, nosync ? CommitSync::kNone : CommitSync::kByCaller);
  Transaction tx(f.db);
  if (tx.begin_rc() != SQLITE_OK) {
    for (StoreRequest* r : batch) r->result = SqlStatus(tx.begin_rc());
    return false;
  }
  std::vector<Stored> stored(batch.size());
  const bool alone = batch.size() == 1;
  for (size_t i = 0; i < batch.size(); ++i) {
    StoreRequest& r = *batch[i];
    int rc = alone ? SQLITE_OK : Exec(f, "SAVEPOINT one_note");
    if (rc != SQLITE_OK) {
      r.result = SqlStatus(rc);
      continue;
    }
    r.result = WriteNote(f, *r.note, r.flags, &stored[i]);
    if (alone) {
      if (r.result != NOERROR) return false;  // rolled back whole
      break;
    }
    if (r.result != NOERROR) rc = Exec(f, "ROLLBACK TO one_note");
    if (rc == SQLITE_OK) rc = Exec(f, "RELEASE one_note");
    if (rc != SQLITE_OK) {
      // A savepoint that cannot be undone leaves the transaction in doubt:
      // none of the batch commits.
      for (StoreRequest* other : batch) other->result = SqlStatus(rc);
      return false;
    }
  }
  int rc = tx.Commit();
  for (size_t i = 0; i < batch.size(); ++i) {
    StoreRequest& r = *batch[i];
    if (r.result != NOERROR) continue;
    if (rc != SQLITE_OK) {
      r.result = SqlStatus(rc);
    } else {
      ApplyStored(*r.note, stored[i]);
    }
  }
  if (rc != SQLITE_OK || nosync) return false;
  OpenLogFd(f);
  return true;
}

// A store of this process into a file joins the stores of its other
// threads into the same file that wait meanwhile: the first to come commits
// what has queued up in one transaction, the others wait for its result,
// and one of those that arrived meanwhile commits the next batch. A store
// that finds no other costs one transaction, as before. A batch waits for
// its sync after it has handed the lead on, so that the next batch is
// written while the disk takes this one.
constexpr size_t kBatchLimit = 32;
STATUS Store(Note& note, WORD updateFlags) {
  const std::shared_ptr<DbFile> file = note.db->file;
  CommitGroup& group = *file->group;
  StoreRequest me{&note, updateFlags};
  std::unique_lock<std::mutex> lock(group.mu);
  group.queue.push_back(&me);
  while (!me.done) {
    // Nothing queued: this thread's store is in a batch under way.
    if (group.leading || group.queue.empty()) {
      group.cv.wait(lock);
      continue;
    }
    group.leading = true;
    // Those queued first go first; a thread whose own request is not in
    // this batch goes on leading or waiting until it is done.
    std::vector<StoreRequest*> batch;
    while (!group.queue.empty() && batch.size() < kBatchLimit) {
      batch.push_back(group.queue.front());
      group.queue.pop_front();
    }
    lock.unlock();
    const bool unsynced = CommitBatch(*file, batch);
    lock.lock();
    group.leading = false;
    if (unsynced) {
      group.cv.notify_all();
      lock.unlock();
      const STATUS synced = SyncLog(*file);
      lock.lock();
      for (StoreRequest* r : batch) {
        if (r->result == NOERROR) r->result = synced;
      }
    }
    for (StoreRequest* r : batch) r->done = true;
    group.cv.notify_all();
  }
  return me.result;
}

std::shared_ptr<DbFile> NoteFile(const std::shared_ptr<Database>& db, STATUS* s) {
  if (!db) {
    *s = ERR_INVALID_HANDLE;
    return nullptr;
  }
  if (!db->file) {
    *s = ERR_BAD_PARAM;
    return nullptr;
  }
  *s = NOERROR;
  return db->file;
}

STATUS Register(std::shared_ptr<Note> note, NOTEHANDLE* out) {
  DHANDLE h = HandleTable::Instance().Add(std::move(note));
  if (h == NULLHANDLE) return ERR_MEMORY;
  *out = h;
  return NOERROR;
}

}  // namespace

STATUS LoadNote(const std::shared_ptr<Database>& db, DBHANDLE hDB, NOTEID id,
                std::shared_ptr<Note>* out) {
  STATUS s;
  auto f = NoteFile(db, &s);
  if (!f) return s;
  std::lock_guard<std::mutex> lock(f->mu);
  Stmt st(*f, "SELECT id, oid, cls, modified, flags, seq, body FROM notes WHERE id=?");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.Bind(1, int64_t(id));
  return LoadRow(db, hDB, st, out);
}

STATUS LoadNoteByUnid(const std::shared_ptr<Database>& db, DBHANDLE hDB, const UNID& unid,
                      std::shared_ptr<Note>* out) {
  STATUS s;
  auto f = NoteFile(db, &s);
  if (!f) return s;
  ORIGINATORID oid{};
  oid.File = unid.File;
  oid.Note = unid.Note;
  std::vector<uint8_t> key = UnidBytes(oid);
  std::lock_guard<std::mutex> lock(f->mu);
  Stmt st(*f, "SELECT id, oid, cls, modified, flags, seq, body FROM notes WHERE unid=?");
  if (!st.ok()) return SqlStatus(st.prepareRc());
  st.BindBlob(1, key.data(), key.size());
  return LoadRow(db, hDB, st, out);
}

}  // namespace kd::plat

using namespace kd::plat;

extern "C" {

STATUS NSFNoteCreate(DBHANDLE hDB, NOTEHANDLE* rethNote) {
  if (!rethNote) return ERR_BAD_PARAM;
  *rethNote = NULLHANDLE;
  auto db = GetDb(hDB);
  STATUS s;
  auto f = NoteFile(db, &s);
  if (!f) return s;
  auto note = std::make_shared<Note>();
  note->hDB = hDB;
  note->db = db;
  FillOid(*f, &note->oid);
  note->modified = tk::NowTimedate();
  return Register(std::move(note), rethNote);
}

STATUS NSFNoteOpen(DBHANDLE hDB, NOTEID noteID, WORD openFlags, NOTEHANDLE* rethNote) {
  if (!rethNote) return ERR_BAD_PARAM;
  *rethNote = NULLHANDLE;
  std::shared_ptr<Note> note;
  if (STATUS s = LoadNote(GetDb(hDB), hDB, noteID, &note); s != NOERROR) return s;
  if (STATUS s = Register(note, rethNote); s != NOERROR) return s;
  HooksNoteOpen(hDB, noteID, *rethNote, openFlags);
  return NOERROR;
}

STATUS NSFNoteOpenByUNID(DBHANDLE hDB, const UNID* unid, WORD openFlags, NOTEHANDLE* rethNote) {
  if (!rethNote || !unid) return ERR_BAD_PARAM;
  *rethNote = NULLHANDLE;
  std::shared_ptr<Note> note;
  if (STATUS s = LoadNoteByUnid(GetDb(hDB), hDB, *unid, &note); s != NOERROR) return s;
  NOTEID id = note->id;
  if (STATUS s = Register(note, rethNote); s != NOERROR) return s;
  HooksNoteOpen(hDB, id, *rethNote, openFlags);
  return NOERROR;
}

STATUS NSFNoteClose(NOTEHANDLE hNote) {
  return HandleTable::Instance().Remove(hNote, HandleKind::kNote) ? NOERROR
                                                                   : ERR_INVALID_HANDLE;
}

// A committed change of mail.box is told by a touch of the file, made only
// now: the writes of a commit reach the file before the commit is visible,
// so a watcher woken by them (the router) may look too early, and this
// change of the file's time comes after it.
void TellMailBoxCommitted(const Database& db) {
  if (strcasecmp(db.openedPath.c_str(), "mail.box") != 0) return;
  (void)utimensat(AT_FDCWD, db.fsPath.c_str(), nullptr, 0);  // a missed touch leaves the timed pass
}

STATUS NSFNoteUpdate(NOTEHANDLE hNote, WORD updateFlags) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!note->db || !note->db->file) return ERR_BAD_PARAM;
  // The hooks see the note before anything is stored and may change it.
  WORD flags = updateFlags;
  const NOTEID asked = note->id;
  STATUS refused = HooksNoteUpdate(note->hDB, asked, hNote, &flags);
  if (refused != NOERROR) return ERR(refused);
  const STATUS stored = Store(*note, updateFlags);
  // What must see the update as it is in the database (a change of a
  // document announced for a scan) is told once it has committed.
  if (stored == NOERROR) {
    TellMailBoxCommitted(*note->db);
    HooksNoteUpdated(note->hDB, asked, hNote, updateFlags);
  }
  return stored;
}

namespace kd::plat {
namespace {

// Asks the hooks whether the note may go. NOERROR to go on.
STATUS AskToDelete(const std::shared_ptr<Database>& db, DBHANDLE hDB, NOTEID noteID, WORD updateFlags) {
  std::shared_ptr<Note> note;
  if (STATUS s = LoadNote(db, hDB, noteID, &note); s != NOERROR) return s;
  NOTEHANDLE h;
  if (STATUS s = Register(note, &h); s != NOERROR) return s;
  WORD flags = WORD(updateFlags | UPDATE_DELETED);
  STATUS refused = HooksNoteUpdate(hDB, noteID, h, &flags);
  HandleTable::Instance().Remove(h, HandleKind::kNote);
  return refused == NOERROR ? NOERROR : ERR(refused);
}

// Removes the note's rows and objects; inside the caller's transaction.
STATUS DeleteRows(DbFile& f, NOTEID noteID) {
  Stmt cur(f, "SELECT body FROM notes WHERE id=?");
  cur.Bind(1, int64_t(noteID));
  int rc = cur.ok() ? cur.Step() : cur.prepareRc();
  if (rc == SQLITE_DONE) return ERR_NOTE_NOT_FOUND;
  if (rc != SQLITE_ROW) return SqlStatus(rc);
  if (STATUS s = DeleteObjects(f, RefsOfBody(cur.Blob(0))); s != NOERROR) return s;
  for (const char* sql : {"DELETE FROM notes WHERE id=?", "DELETE FROM locks WHERE note_id=?"}) {
    Stmt del(f, sql);
    del.Bind(1, int64_t(noteID));
    rc = del.ok() ? del.Step() : del.prepareRc();
    if (rc != SQLITE_DONE) return SqlStatus(rc);
  }
  return NOERROR;
}

// Removes the notes in one transaction: all of them or none.
STATUS DeleteCommitted(DbFile& f, const std::vector<NOTEID>& ids) {
  std::lock_guard<std::mutex> lock(f.mu);
  Transaction tx(f.db);
  if (tx.begin_rc() != SQLITE_OK) return SqlStatus(tx.begin_rc());
  for (NOTEID id : ids) {
    if (STATUS s = DeleteRows(f, id); s != NOERROR) return s;
  }
  return SqlStatus(tx.Commit());
}

STATUS CollectNoteId(void* param, DWORD id) {
  static_cast<std::vector<NOTEID>*>(param)->push_back(id);
  return NOERROR;
}

}  // namespace
}  // namespace kd::plat

STATUS NSFNoteDelete(DBHANDLE hDB, NOTEID noteID, WORD updateFlags) {
  auto db = GetDb(hDB);
  if (STATUS s = AskToDelete(db, hDB, noteID, updateFlags); s != NOERROR) return s;
  return DeleteCommitted(*db->file, {noteID});
}

STATUS NSFDbDeleteNotes(DBHANDLE hDB, DHANDLE hTable, WORD updateFlags) {
  auto db = GetDb(hDB);
  if (!db || !db->file) return ERR_INVALID_HANDLE;
  std::vector<NOTEID> ids;
  if (STATUS s = IDEnumerate(hTable, CollectNoteId, &ids); s != NOERROR) return s;
  if (ids.empty()) return NOERROR;
  // Every note is asked for before any goes: one refusal deletes none.
  for (NOTEID id : ids) {
    if (STATUS s = AskToDelete(db, hDB, id, updateFlags); s != NOERROR) return s;
  }
  return DeleteCommitted(*db->file, ids);
}

void NSFNoteGetInfo(NOTEHANDLE hNote, WORD member, void* retValue) {
  auto note = GetNote(hNote);
  if (!note || !retValue) return;
  switch (member) {
    case _NOTE_DB: *static_cast<DBHANDLE*>(retValue) = note->hDB; break;
    case _NOTE_ID: *static_cast<NOTEID*>(retValue) = note->id; break;
    case _NOTE_OID: *static_cast<ORIGINATORID*>(retValue) = note->oid; break;
    case _NOTE_CLASS: *static_cast<WORD*>(retValue) = note->noteClass; break;
    case _NOTE_MODIFIED: *static_cast<TIMEDATE*>(retValue) = note->modified; break;
    case _NOTE_FLAGS: *static_cast<WORD*>(retValue) = note->flags; break;
    default: break;
  }
}

void NSFNoteSetInfo(NOTEHANDLE hNote, WORD member, const void* value) {
  auto note = GetNote(hNote);
  if (!note || !value) return;
  switch (member) {
    case _NOTE_OID: note->oid = *static_cast<const ORIGINATORID*>(value); break;
    case _NOTE_CLASS: note->noteClass = *static_cast<const WORD*>(value); break;
    case _NOTE_MODIFIED: note->modified = *static_cast<const TIMEDATE*>(value); break;
    case _NOTE_FLAGS: note->flags = *static_cast<const WORD*>(value); break;
    default: break;  // the database and the note ID belong to the store
  }
}

BOOL NSFNoteIsSignedOrSealed(NOTEHANDLE hNote, BOOL* retSigned, BOOL* retSealed) {
  auto note = GetNote(hNote);
  bool isSigned = note && note->Find("$Signature", 10, 0, nullptr);
  bool isSealed = note && note->Find("$Seal", 5, 0, nullptr);
  if (retSigned) *retSigned = isSigned;
  if (retSealed) *retSealed = isSealed;
  return isSigned || isSealed;
}

STATUS NSFNoteCheck(NOTEHANDLE hNote) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!note->db || !note->db->file) return ERR_BAD_PARAM;
  if (note->id == 0) return NOERROR;
  DbFile& f = *note->db->file;
  std::lock_guard<std::mutex> lock(f.mu);
  Stmt st(f, "SELECT pid, started FROM locks WHERE note_id=?");
  st.Bind(1, int64_t(note->id));
  int rc = st.ok() ? st.Step() : st.prepareRc();
  if (rc == SQLITE_DONE) return NOERROR;
  if (rc != SQLITE_ROW) return SqlStatus(rc);
  return OtherLiveHolder(st.Int(0), st.Int(1)) ? ERR_NOTE_LOCKED : NOERROR;
}

STATUS NSFNoteLock(NOTEHANDLE hNote) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!note->db || !note->db->file || note->id == 0) return ERR_BAD_PARAM;
  DbFile& f = *note->db->file;
  std::lock_guard<std::mutex> lock(f.mu);
  Transaction tx(f.db);
  if (tx.begin_rc() != SQLITE_OK) return SqlStatus(tx.begin_rc());
  Stmt st(f, "SELECT pid, started FROM locks WHERE note_id=?");
  st.Bind(1, int64_t(note->id));
  int rc = st.ok() ? st.Step() : st.prepareRc();
  if (rc == SQLITE_ROW && OtherLiveHolder(st.Int(0), st.Int(1))) return ERR_NOTE_LOCKED;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlStatus(rc);
  Stmt put(f, "INSERT OR REPLACE INTO locks(note_id, pid, started) VALUES(?, ?, ?)");
  put.Bind(1, int64_t(note->id)).Bind(2, int64_t(getpid())).Bind(3, int64_t(tk::SelfProcess().start));
  rc = put.ok() ? put.Step() : put.prepareRc();
  if (rc != SQLITE_DONE) return SqlStatus(rc);
  return SqlStatus(tx.Commit());
}

STATUS NSFNoteUnlock(NOTEHANDLE hNote) {
  auto note = GetNote(hNote);
  if (!note) return ERR_INVALID_HANDLE;
  if (!note->db || !note->db->file || note->id == 0) return ERR_BAD_PARAM;
  DbFile& f = *note->db->file;
  std::lock_guard<std::mutex> lock(f.mu);
  Stmt del(f, "DELETE FROM locks WHERE note_id=? AND pid=?");
  del.Bind(1, int64_t(note->id)).Bind(2, int64_t(getpid()));
  return SqlStatus(del.ok() ? del.Step() : del.prepareRc());
}

STATUS NSFDbCopyNote(DBHANDLE hSrcDB, DBID* srcDbID, TIMEDATE* srcReplicaID, NOTEID srcNoteID,
                     DBHANDLE hDstDB, DBID* dstDbID, TIMEDATE* dstReplicaID,
                     NOTEID* retNewNoteID, WORD* retNoteClass) {
  auto src = GetDb(hSrcDB);
  auto dst = GetDb(hDstDB);
  std::shared_ptr<Note> from;
  if (STATUS s = LoadNote(src, hSrcDB, srcNoteID, &from); s != NOERROR) return s;
  STATUS s;
  auto dstFile = NoteFile(dst, &s);
  if (!dstFile) return s;
  auto copy = std::make_shared<Note>();
  copy->hDB = hDstDB;
  copy->db = dst;
  copy->noteClass = from->noteClass;
  copy->flags = from->flags;
  FillOid(*dstFile, &copy->oid);
  for (const Item& it : from->items) {
    Item& added = copy->Append(it.name, it.flags, it.type(), it.block.data() + 2,
                               it.block.size() - 2);
    DWORD objectId;
    WORD compression;
    DWORD fileSize;
    if (it.type() == TYPE_OBJECT &&
        ParseFileObject(it, &objectId, &compression, &fileSize, nullptr)) {
      PendingObject obj;
      if ((s = CopyStoredObject(*from->db->file, objectId, *copy, &obj)) != NOERROR)
        return s;
      copy->pending[added.serial] = std::move(obj);
    }
  }
  NOTEHANDLE h;
  if ((s = Register(copy, &h)) != NOERROR) return s;
  s = NSFNoteUpdate(h, UPDATE_FORCE);
  kd::tk::CloseNoteQuietly(h);
  if (s != NOERROR) return s;
  if (retNewNoteID) *retNewNoteID = copy->id;
  if (retNoteClass) *retNoteClass = copy->noteClass;
  return NOERROR;
}

}  // extern "C"
