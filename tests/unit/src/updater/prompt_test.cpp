/*
 * Checks which language the update prompt picks from the environment, and the exact texts it shows
 * in English and Norwegian. The language test feeds maps of variables to choose_update_language
 * through a fake environment, so the machine's own locale plays no part. The text tests pass a
 * language in directly and compare whole strings, so a change of wording, spacing or dash has to
 * be made here as well. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <map>

#include "src/updater/prompt.hpp"

namespace ledgerkit::updater {
namespace {

TEST(UpdateLanguage, TheFirstLocaleNameDecides)
{
    using enum UpdateLanguage;
    // The rows show LANGUAGE and LC_ALL beating LANG, an empty variable being passed over, and a
    // set one ending the search even when it names no Norwegian locale: LC_ALL=C gives English
    // although LANG is nb_NO.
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
        // The variables are printed on failure because a row has no name of its own.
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
    // Notes of nothing but white space count as no notes, so the blank line before them goes too.
    // U+3000 is a wide space that an ASCII-only trim would leave behind.
    EXPECT_EQ(compose_prompt_message(english, "0.3.0", "0.2.6", " \n\t\u3000\n"),
        "Ledgerkit 0.3.0 is ready to install. You have version 0.2.6.");
    EXPECT_EQ(compose_prompt_message(english, "0.3.0", "0.2.6", "   Faster reports.\n"),
        "Ledgerkit 0.3.0 is ready to install. You have version 0.2.6.\n\nFaster reports.");
    // The no-break space in front and the paragraph separator behind are trimmed; the line feed
    // between the words stays.
    EXPECT_EQ(compose_prompt_message(norwegian, "0.3.0", "0.2.6", "\u00a0Raskere\nrapporter\u2029"),
        "Ledgerkit 0.3.0 er klar til installering. Du har versjon 0.2.6.\n\nRaskere\nrapporter");
}

TEST(UpdateTexts, AVeryLongVersionLosesItsMiddle)
{
    using enum UpdateLanguage;
    // 6 + 58 = 64 bytes, still shown whole.
    const std::string at_limit = "1.0.0-" + std::string(58, 'a');
    EXPECT_EQ(compose_prompt_message(english, at_limit, "0.2.6", std::nullopt),
        "Ledgerkit " + at_limit + " is ready to install. You have version 0.2.6.");
    // What stays is "1.0.0-" plus 24 letters in front, and 23 letters plus the 8 bytes of
    // "+build.7" behind.
    const std::string huge = "1.0.0-" + std::string(10'000, 'b') + "+build.7";
    // 30 bytes, the ellipsis (3), 31 bytes: 64 in all.
    EXPECT_EQ(compose_prompt_message(english, huge, "0.2.6", std::nullopt),
        "Ledgerkit 1.0.0-" + std::string(24, 'b') + "\u2026" + std::string(23, 'b')
            + "+build.7 is ready to install. You have version 0.2.6.");
    // Never inside a character: 40 two-byte letters keep 15 on each side.
    std::string accents, fifteen;
    // 80 bytes, so over the limit. A 31-byte tail would start inside a letter, so it shrinks to 30
    // and the result is 30 + 3 + 30 = 63 bytes.
    for (int i = 0; i < 40; ++i)
        accents += "\u00e9";
    for (int i = 0; i < 15; ++i)
        fifteen += "\u00e9";
    EXPECT_EQ(shown_version(accents), fifteen + "\u2026" + fifteen);
}

TEST(UpdateTexts, ProgressTitlesAndTheRestInBothLanguages)
{
    using enum UpdateLanguage;
    // Norwegian puts a space before the percent sign, English does not.
    EXPECT_EQ(progress_title(english, 7), "Ledgerkit \u2013 downloading update (7%)");
    EXPECT_EQ(progress_title(norwegian, 7), "Ledgerkit \u2013 laster ned oppdatering (7 %)");
    EXPECT_EQ(progress_title(english, 100), "Ledgerkit \u2013 downloading update (100%)");
    // The bar in the window says the same, without the product name.
    EXPECT_EQ(progress_text(english, 7), "Downloading update (7%)");
    EXPECT_EQ(progress_text(norwegian, 7), "Laster ned oppdatering (7 %)");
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
