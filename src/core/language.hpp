// The user's interface language among those the program speaks, from the locale variables.
#pragma once

#include "platform/base/env.hpp"

namespace ledgerkit {

enum class Language { english, norwegian };

// The first locale name of LANGUAGE (split at ":"), LC_ALL, LC_MESSAGES and LANG decides:
// Norwegian when it starts with "nb", "nn" or "no" (any case), else English. Values that are
// empty or not UTF-8 are skipped.
Language choose_language(const platform::base::EnvLookup& env = platform::base::process_env);

} // namespace ledgerkit
