// account.cc - the administrator account (see account.h).
#include "webconsole/account.h"

#include <sodium.h>

#include <vector>

#include "common/config.h"
#include "common/configedit.h"
#include "platform/toolkit.h"

namespace kd::console {
namespace {

namespace kc = kd::config;

// Builds the string from the length NSFItemGetText answers, not from a search for the final zero.
// A length of 0 gives an empty string, which LoadAccount reads as "no account" when it is the
// hash.
std::string ItemString(NOTEHANDLE note, const char* name) {
  std::vector<char> buf(4096);
  const WORD got = NSFItemGetText(note, name, buf.data(), WORD(buf.size()));
  return std::string(buf.data(), got);
}

}  // namespace

bool CryptoReady() {
  // The static makes sodium_init run once even when several threads arrive together. It answers 1
  // when the library was already started, so only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool HashPassword(std::string_view password, std::string* hash, std::string* reason) {
  // Bytes are counted, not characters: 7 are refused, 8 to 1024 pass, 1025 are refused.
  if (password.size() < kMinPasswordLength) {
    *reason = "the password is shorter than " + std::to_string(kMinPasswordLength) + " bytes";
    return false;
  }
  if (password.size() > kMaxPasswordLength) {
    *reason = "the password is longer than " + std::to_string(kMaxPasswordLength) + " bytes";
    return false;
  }
  if (!CryptoReady()) {
    *reason = "the password hash cannot be made (libsodium does not start)";
    return false;
  }
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    *reason = "the password hash cannot be made (out of memory)";
    return false;
  }
  *hash = out;
  // The plain assignment above works because libsodium ends the string with a zero. sodium_memzero
  // is not dropped by the optimizer, as a memset just before the return could be.
  sodium_memzero(out, sizeof out);
  return true;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  // The array below must keep a final zero after the hash, so a text of crypto_pwhash_STRBYTES or
  // more is refused before it is copied.
  if (!CryptoReady() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  if (password.size() > kMaxPasswordLength) return false;
  char stored[crypto_pwhash_STRBYTES] = {};
  hash.copy(stored, hash.size());
  return crypto_pwhash_str_verify(stored, password.data(), password.size()) == 0;
}

STATUS LoadAccount(std::string* name, std::string* hash) {
  DBHANDLE db = NULLHANDLE;
  if (STATUS s = ERR(NSFDbOpen(kc::kConfigDatabase, &db))) return s;
  std::vector<NOTEID> ids;
  STATUS s = kc::FormDocuments(db, kAccountForm, &ids);
  if (s == NOERROR && ids.empty()) s = ERR_NOTE_NOT_FOUND;
  if (s == NOERROR) {
    NOTEHANDLE note = NULLHANDLE;
    // With several account documents the last one counts, the same one StoreAccount keeps.
    s = ERR(NSFNoteOpen(db, ids.back(), 0, &note));
    if (s == NOERROR) {
      *name = ItemString(note, kAccountNameItem);
      *hash = ItemString(note, kAccountHashItem);
      kd::tk::CloseNoteQuietly(note);
      // The outputs are already filled here, so callers have to go by the status and not by the
      // strings.
      if (hash->empty()) s = ERR_NOTE_NOT_FOUND;
    }
  }
  kd::tk::CloseDbQuietly(db);
  return s;
}

STATUS StoreAccount(const std::string& name, const std::string& hash, std::string* what) {
  DBHANDLE db = NULLHANDLE;
  STATUS s = ERR(NSFDbOpen(kc::kConfigDatabase, &db));
  if (s == ERR_FILE_NOT_FOUND) {
    s = ERR(NSFDbCreate(kc::kConfigDatabase, DBCLASS_NOTEFILE, FALSE));
    // ERR_DB_EXISTS means the file appeared between the failed open and the create; it is then
    // simply opened.
    if (s == NOERROR || s == ERR_DB_EXISTS) s = ERR(NSFDbOpen(kc::kConfigDatabase, &db));
  }
  if (s != NOERROR) {
    *what = std::string("cannot open ") + kc::kConfigDatabase;
    return s;
  }
  std::vector<NOTEID> ids;
  s = kc::FormDocuments(db, kAccountForm, &ids);
  NOTEHANDLE note = NULLHANDLE;
  if (s != NOERROR) {
    *what = "cannot search for the account";
  } else if (ids.empty()) {
    s = ERR(NSFNoteCreate(db, &note));
    if (s == NOERROR) s = ERR(NSFItemSetText(note, "Form", kAccountForm, MAXWORD));
    if (s == NOERROR) {
      const std::string& n = name.empty() ? std::string(kDefaultAdminName) : name;
      s = ERR(NSFItemSetText(note, kAccountNameItem, n.c_str(), WORD(n.size())));
    }
    if (s != NOERROR) *what = "cannot create the account";
  } else {
    // One account: documents beyond the last (left by a copy) go.
    for (size_t i = 0; i + 1 < ids.size() && s == NOERROR; ++i) {
      // Of three documents, 0 and 1 are deleted and ids[2] is changed below. A failed delete ends
      // the loop and skips the change.
      s = ERR(NSFNoteDelete(db, ids[i], 0));
    }
    if (s == NOERROR) s = ERR(NSFNoteOpen(db, ids.back(), 0, &note));
    if (s == NOERROR && !name.empty()) {
      s = ERR(NSFItemSetText(note, kAccountNameItem, name.c_str(), WORD(name.size())));
    }
    if (s != NOERROR) *what = "cannot change the account";
  }
  if (s == NOERROR) {
    s = ERR(NSFItemSetText(note, kAccountHashItem, hash.c_str(), WORD(hash.size())));
    // The item calls change only the note in memory; without this update neither name nor hash
    // reaches the database.
    if (s == NOERROR) s = ERR(NSFNoteUpdate(note, 0));
    if (s != NOERROR) *what = "cannot store the account";
  }
  if (note != NULLHANDLE) kd::tk::CloseNoteQuietly(note);
  kd::tk::CloseDbQuietly(db);
  return s;
}

}  // namespace kd::console
