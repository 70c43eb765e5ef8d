// account.h - the one administrator account of the web console.
//
// The account is a document of kdconf.nsf (Form "ConsoleAccount") holding
// the administrator's name and a slow salted hash of the password (the
// self-describing string of libsodium's crypto_pwhash_str: the algorithm,
// its costs and the salt travel with the hash). The password itself is
// never stored, logged or shown. `nsf console password` writes the
// document; the console reads it at every login, so a new password applies
// at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/notes.h"

namespace kd::console {

inline constexpr char kAccountForm[] = "ConsoleAccount";
inline constexpr char kAccountNameItem[] = "UserName";
inline constexpr char kAccountHashItem[] = "PasswordHash";
inline constexpr char kDefaultAdminName[] = "admin";

// Limits of a password (bytes).
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordLength = 1024;

// Starts libsodium once; false when it cannot start (no hashing then).
bool CryptoReady();

// The stored form of a password; false with the reason when the password
// breaks the limits or hashing fails (e.g. out of memory).
bool HashPassword(std::string_view password, std::string* hash, std::string* reason);

// Whether `password` is the one `hash` was made from (constant time in the
// password; slow on purpose). A damaged hash matches nothing.
bool VerifyPassword(const std::string& hash, std::string_view password);

// The account as stored: ERR_FILE_NOT_FOUND without kdconf.nsf,
// ERR_NOTE_NOT_FOUND without an account document (no login possible).
STATUS LoadAccount(std::string* name, std::string* hash);

// Writes the account (replacing the document there is); the name stays as
// it is when `name` is empty (the default name for a new account). *what
// says which step failed.
STATUS StoreAccount(const std::string& name, const std::string& hash, std::string* what);

}  // namespace kd::console
