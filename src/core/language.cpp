#include "src/core/language.hpp"

#include <glib.h>

#include "platform/glib/glib.hpp"

namespace ledgerkit {

namespace {

// The locale name without its character set and modifier, "_" written "-".
std::string normalise_locale(std::string_view name)
{
    std::string out(name.substr(0, name.find_first_of(".@")));
    for (char& c : out) {
        if (c == '_')
            c = '-';
    }
    return out;
}

std::optional<std::string> usable(const platform::base::EnvLookup& env, const char* name)
{
    auto value = env(name);
    if (!value || value->empty() || !g_utf8_validate(value->data(), value->size(), nullptr))
        return std::nullopt;
    return value;
}

} // namespace

Language choose_language(const platform::base::EnvLookup& env)
{
    // Only the first name decides, so the first one found is all that is needed; empty
    // pieces of LANGUAGE count as names.
    std::optional<std::string> first;
    if (auto language = usable(env, "LANGUAGE"))
        first = normalise_locale(std::string_view(*language).substr(0, language->find(':')));
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        if (first)
            break;
        if (auto value = usable(env, name))
            first = normalise_locale(*value);
    }
    if (!first)
        return Language::english;
    platform::glib::GCharPtr lower(
        g_utf8_strdown(first->data(), static_cast<gssize>(first->size())));
    std::string_view name(lower.get());
    for (std::string_view prefix : { "nb", "nn", "no" }) {
        if (name.starts_with(prefix))
            return Language::norwegian;
    }
    return Language::english;
}

} // namespace ledgerkit
