// configedit.h - changing the configuration documents of kdconf.nsf: which
// forms and settings there are, the checks a change must pass before it is
// stored, and the store itself. The administrator's tool and the web console
// both change settings through here, so both refuse the same values with
// the same reasons.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "platform/notes.h"

namespace kd::config {

// The four configuration forms, in the order they are shown.
inline constexpr const char* kConfigForms[] = {kMailForm, kReplicationForm, kScheduledForm,
                                               kOnDemandForm};

// A setting of a form, in its stored spelling.
struct SettingRef {
  std::string name;
  bool list = false;  // stored as a text list (entries given as A;B;C)
};

// The form named by `text` (any case); false with the reason when none is.
bool ResolveForm(std::string_view text, const char** form, ConfigTask* task, std::string* reason);

// Every setting a document of the form may hold: the fields its task reads,
// in reading order, then the items that are not task fields (the hook's
// replication selection, on the replication form only, and the update
// settings).
std::vector<SettingRef> FormSettings(ConfigTask task);

// True when the setting is one of the update settings (read by the pattern
// update, not by the form's scan task).
bool IsUpdateSetting(std::string_view name);

// The setting named by `text` (any case) on that form; false with the
// reason when the form has none of that name.
bool ResolveSetting(ConfigTask task, const char* form, std::string_view text, SettingRef* out,
                    std::string* reason);

// "A;B;C" as list entries; "" is no entry.
std::vector<std::string> SplitList(const std::string& value);

// One change of a setting, resolved and checked.
struct SettingChange {
  SettingRef setting;
  std::string value;  // as given; a list's entries joined with ';'
};

// Resolves `name` on the form and checks `value` as the tasks would read it
// (CheckSetting), so that nothing is stored that the tasks would read
// otherwise than written. False with the reason (naming the form and the
// setting) when it is refused.
bool CheckChange(ConfigTask task, const char* form, std::string_view name, const std::string& value,
                 SettingChange* out, std::string* reason);

// The note IDs of the documents matching a selection formula ("" for
// all), in search order.
STATUS SearchDocuments(DBHANDLE db, const std::string& formula, std::vector<NOTEID>* ids);
// The note IDs of the documents of a form in search order.
STATUS FormDocuments(DBHANDLE db, const char* form, std::vector<NOTEID>* ids);

// Stores checked changes into the last document of the form in kdconf.nsf
// (the tasks read the documents in search order and the last item wins),
// creating the database and a document when there is none. Answers the
// masked status; *what says which step failed, *id the document stored.
STATUS StoreChanges(const char* form, const std::vector<SettingChange>& changes, NOTEID* id,
                    std::string* what);

// The current text of each setting of the form as stored (the last
// document with the item wins, as the tasks read it): name -> value, lists
// joined with ';'. Settings not stored are absent. Answers the masked
// status; a missing kdconf.nsf is ERR_FILE_NOT_FOUND.
STATUS StoredSettings(const char* form, std::vector<std::pair<std::string, std::string>>* out);

}  // namespace kd::config
