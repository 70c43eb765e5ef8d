// fieldtexts.h - the texts the settings page shows beside each field of
// the configuration forms, and a line about each form.
#pragma once

#include <string>

namespace kd::console {

// What a setting does ("" for one without a text).
std::string FieldText(const std::string& name);
// What a form configures.
std::string FormText(const std::string& form);

}  // namespace kd::console
