#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <map>

#include "src/updater/prompt.hpp"

namespace ledgerkit::updater {
namespace {

TEST(UpdateLanguage, TheFirstLocaleNameDecides)
{
    using enum UpdateLanguage;
    struct Case {
        std::map<std::string, std::string> env;
        UpdateLanguage language;
    } cases[] = {
        { {}, english },
        { { { "LANGUAGE", "nb_NO:en_US" } }, norwegian },
        { { { "LANGUAGE", "en_US:nb_NO" } }, english },
        { { { "LANG", "nn_NO.UTF-8" } }, norwegian },
        { { { "LC_ALL", "C" }, { "LANG", "nb_NO.UTF-8" } }, english },
        { { { "LANGUAGE", "" }, { "LANG", "no_NO" } }, norwegian },
        { { { "LANGUAGE", ":nb" }, { "LANG", "nb_NO" } }, english }, // an empty first piece
        { { { "LANG", "NB_NO" } }, norwegian },
        { { { "LANG", "nob" } }, norwegian },
        { { { "LANG", "nl_NL" } }, english },
        { { { "LC_MESSAGES", "nb_NO@euro" }, { "LANG", "en_GB" } }, norwegian },
        { { { "LC_ALL", "" }, { "LC_MESSAGES", "" }, { "LANG", "nn" } }, norwegian },
        { { { "LANGUAGE", "\xff\xfe" }, { "LANG", "nb_NO" } }, norwegian }, // not UTF-8: skipped
        { { { "LANG", "\xc3\x9fnb" } }, english },
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.env)
            shown += k + "=" + v + " ";
        EXPECT_EQ(choose_update_language(test_support::fake_environment(c.env)), c.language)
            << shown;
    }
}

TEST(UpdateTexts, PromptMessageTrimsTheNotes)
{
    using enum UpdateLanguage;
    EXPECT_EQ(compose_prompt_message(english, "0.3.0", "0.2.6", std::nullopt),
        "Ledgerkit 0.3.0 is ready to install. You have version 0.2.6.");
    EXPECT_EQ(compose_prompt_message(english, "0.3.0", "0.2.6", " \n\t\u3000\n"),
        "Ledgerkit 0.3.0 is ready to install. You have version 0.2.6.");
    EXPECT_EQ(compose_prompt_message(english, "0.3.0", "0.2.6", "   Faster reports.\n"),
        "Ledgerkit 0.3.0 is ready to install. You have version 0.2.6.\n\nFaster reports.");
    EXPECT_EQ(compose_prompt_message(norwegian, "0.3.0", "0.2.6", "\u00a0Raskere\nrapporter\u2029"),
        "Ledgerkit 0.3.0 er klar til installering. Du har versjon 0.2.6.\n\nRaskere\nrapporter");
}

TEST(UpdateTexts, ProgressTitlesAndTheRestInBothLanguages)
{
    using enum UpdateLanguage;
    EXPECT_EQ(progress_title(english, 7), "Ledgerkit \u2013 downloading update (7%)");
    EXPECT_EQ(progress_title(norwegian, 7), "Ledgerkit \u2013 laster ned oppdatering (7 %)");
    EXPECT_EQ(progress_title(english, 100), "Ledgerkit \u2013 downloading update (100%)");
    EXPECT_EQ(texts(english).dialog_title, "Ledgerkit update available");
    EXPECT_EQ(texts(norwegian).dialog_title, "Ny versjon av Ledgerkit");
    EXPECT_EQ(texts(english).accept_button, "Update and restart");
    EXPECT_EQ(texts(norwegian).accept_button, "Oppdater og start p\u00e5 nytt");
    EXPECT_EQ(texts(english).postpone_button, "Later");
    EXPECT_EQ(texts(norwegian).postpone_button, "Senere");
    EXPECT_EQ(texts(english).failure_notice,
        "The update couldn't be installed. Ledgerkit will try again later.");
    EXPECT_EQ(texts(norwegian).failure_notice,
        "Oppdateringen kunne ikke installeres. Ledgerkit pr\u00f8ver igjen senere.");
    EXPECT_EQ(texts(english).idle_title, "Ledgerkit");
    EXPECT_EQ(texts(norwegian).idle_title, "Ledgerkit");
}

} // namespace
} // namespace ledgerkit::updater
