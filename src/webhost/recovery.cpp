// The texts, pages and schedule of a shell window's recovery, and its log lines. The pages
// are whole documents with nothing from outside in them: no address, no engine message.
#include <fmt/core.h>

#include <algorithm>

#include "src/core/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

namespace {

using platform::shell::LoadFailure;

// The texts for one kind of load failure. Both are format strings that page() fills through
// named().
struct FailureText {
    std::string_view headline;
    std::string_view explanation;
};

// "{}" stands for the product name.
struct RecoveryTexts {
    std::string_view html_language;
    FailureText offline;
    FailureText unreachable;
    FailureText insecure;
    FailureText server_error;
    // The button's label on a failure page; the stopped page uses `reload` instead.
    std::string_view retry;
    // The status line of a failure page before the script adds the countdown.
    std::string_view retrying;
    std::string_view next_try; // "{}" stands for the seconds here
    // Replaces the status line once the button is pressed. Like `retrying` and `next_try`, it ends
    // up in a single-quoted script string, so an apostrophe in it would break the page's script.
    std::string_view trying;
    // Handed over as the loading label, not used in the pages.
    std::string_view connecting;
    std::string_view stopped;
    std::string_view stopped_explanation;
    std::string_view reload;
    std::string_view unresponsive;
    std::string_view wait_label;
    std::string_view reload_label;
    std::string_view reloaded_after_crash;
    std::string_view close;
};

// The values are matched to the members by position, and nearly all have the same type, so two
// swapped texts would still compile. A new member needs its text at the same place in both tables.
constexpr RecoveryTexts kEnglish {
    "en",
    { "You are offline",
        "{} needs an internet connection. It opens by itself as soon as you are back online." },
    { "{} cannot be reached",
        "The service did not answer. Check your internet connection; {} tries again by itself." },
    { "The connection is not secure",
        "The service's identity could not be verified, so {} did not connect. This cannot be "
        "bypassed. If it keeps happening, the network you are on may be interfering with secure "
        "connections." },
    { "{} has a problem",
        "The service ran into a problem on its side. {} tries again by itself in a moment." },
    "Retry",
    "Trying again by itself.",
    "Next try in {} s.",
    "Trying again …",
    "Connecting …",
    "{} stopped unexpectedly",
    "The page stopped twice in a short time, so {} did not load it again by itself.",
    "Reload",
    "{} is not responding.",
    "_Wait",
    "_Reload",
    "{} was reloaded after an error. Text that was not saved may have been lost.",
    "Close",
};

constexpr RecoveryTexts kNorwegian {
    "nb",
    { "Du er frakoblet",
        "{} trenger internettforbindelse. Det åpnes av seg selv så snart du er tilkoblet igjen." },
    { "{} kan ikke nås",
        "Tjenesten svarte ikke. Sjekk internettforbindelsen; {} prøver igjen av seg selv." },
    { "Forbindelsen er ikke sikker",
        "Tjenestens identitet kunne ikke bekreftes, så {} koblet ikke til. Dette kan ikke "
        "overstyres. Hvis det skjer igjen, kan nettverket du er på forstyrre sikre forbindelser." },
    { "{} har et problem",
        "Tjenesten fikk et problem på sin side. {} prøver igjen av seg selv om litt." },
    "Prøv igjen",
    "Prøver igjen av seg selv.",
    "Neste forsøk om {} s.",
    "Prøver igjen …",
    "Kobler til …",
    "{} stoppet uventet",
    "Siden stoppet to ganger på kort tid, så {} lastet den ikke inn igjen av seg selv.",
    "Last inn på nytt",
    "{} svarer ikke.",
    "_Vent",
    "_Last inn på nytt",
    "{} ble lastet inn på nytt etter en feil. Tekst som ikke var lagret, kan ha gått tapt.",
    "Lukk",
};

const RecoveryTexts& texts_for(Language language)
{
    return language == Language::norwegian ? kNorwegian : kEnglish;
}

// Each text may hold "{}" once at most: a second one would ask for a second argument, and fmt
// would throw. As the text is a runtime value, the compiler does not catch that. A text without
// "{}" comes back unchanged.
std::string named(std::string_view text, std::string_view product)
{
    return fmt::format(fmt::runtime(text), product);
}

const FailureText& failure_text(const RecoveryTexts& texts, LoadFailure failure)
{
    // Without a default case, compilers can warn when a new LoadFailure value is not handled.
    // server_error leaves the switch so that the function ends in a return for any value.
    switch (failure) {
    case LoadFailure::offline:
        return texts.offline;
    case LoadFailure::unreachable:
        return texts.unreachable;
    case LoadFailure::insecure:
        return texts.insecure;
    case LoadFailure::server_error:
        break;
    }
    return texts.server_error;
}

// Words for the log, hence in English whatever the user's language.
std::string_view failure_words(LoadFailure failure)
{
    switch (failure) {
    case LoadFailure::offline:
        return "offline";
    case LoadFailure::unreachable:
        return "the service cannot be reached";
    case LoadFailure::insecure:
        return "the connection is not secure";
    case LoadFailure::server_error:
        break;
    }
    return "the service has a problem";
}

// fmt reads the whole template, so each literal brace in the styles and the script is doubled, and
// a single pair is a placeholder that needs its fmt::arg in page(). Values are inserted as they
// stand, so they must already be valid where they land: in the markup, or inside the script's
// quotes.
constexpr std::string_view kPageTemplate = R"HTML(<!DOCTYPE html>
<html lang="{lang}"><head><meta charset="utf-8"><title>{product}</title>
<meta name="color-scheme" content="light dark">
<style>
html {{ height: 100%; font: 16px/1.5 system-ui, sans-serif; color: #1d2430; background: #f6f7f9; }}
body {{ margin: 0; min-height: 100%; display: flex; align-items: center; justify-content: center; }}
main {{ max-width: 34em; padding: 2em; text-align: center; }}
.product {{ font-weight: 600; letter-spacing: .04em; color: #55606e; }}
h1 {{ font-size: 1.6em; font-weight: 600; margin: .4em 0; }}
p {{ margin: .6em 0 1.4em; }}
.note {{ font-size: .9em; color: #55606e; }}
button {{ font: inherit; padding: .5em 1.6em; border: 0; border-radius: 6px; color: #fff;
  background: #2f62c9; cursor: pointer; }}
button:focus-visible {{ outline: 3px solid #2f62c9; outline-offset: 2px; }}
@media (prefers-color-scheme: dark) {{
  html {{ color: #e6e9ee; background: #1b1f26; }} .product, .note {{ color: #a3acb9; }}
  button:focus-visible {{ outline-color: #9bb8f0; }}
}}
</style></head>
<body><main role="alert">
<div class="product">{product}</div>
<h1>{headline}</h1>
<p>{explanation}</p>
<button id="action" type="button" autofocus>{action}</button>
{note}
</main>
<script>
const action = document.getElementById('action');
const note = document.getElementById('note');
// The seconds to the next automatic try count down; a pressed button says it is trying.
let left = {next_try};
const nextTry = '{next_try_text}';
const tick = () => {{ if (note && left > 0) note.textContent = nextTry.replace('@s', left); }};
tick();
if (left > 0) setInterval(() => {{ left = Math.max(1, left - 1); tick(); }}, 1000);
action.addEventListener('click', () => {{
  action.disabled = true;
  action.setAttribute('aria-busy', 'true');
  if (note && '{trying}') note.textContent = '{trying}';
  location.href = '{retry_url}';
}});
</script>
</body></html>
)HTML";

// An empty note switches off everything about automatic retries: the status element is left out,
// the script's texts are empty, and only the button still acts. With a note but no `next_try`, the
// status line shows without a countdown.
std::string page(const RecoveryTexts& texts, std::string_view product, std::string_view headline,
    std::string_view explanation, std::string_view action, std::string_view note,
    std::optional<std::chrono::milliseconds> next_try = std::nullopt)
{
    // Rounds up to whole seconds, so 2000 ms gives 2 and 2001 ms gives 3. A scheduled try shows at
    // least 1, because 0 tells the script that there is no countdown.
    long seconds = next_try ? std::max<long>(1, (next_try->count() + 999) / 1000) : 0;
    return fmt::format(fmt::runtime(kPageTemplate), fmt::arg("lang", texts.html_language),
        fmt::arg("product", product), fmt::arg("headline", named(headline, product)),
        fmt::arg("explanation", named(explanation, product)), fmt::arg("action", action),
        fmt::arg("note",
            note.empty()
                ? std::string()
                : fmt::format("<p class=\"note\" id=\"note\" role=\"status\">{}</p>", note)),
        fmt::arg("next_try", seconds),
        fmt::arg("next_try_text",
            note.empty()
                ? ""
                : fmt::format("{} {}", note, fmt::format(fmt::runtime(texts.next_try), "@s"))),
        fmt::arg("trying", note.empty() ? "" : texts.trying), fmt::arg("retry_url", kRetryUrl));
}

// An address that does not parse or has no host becomes "a page", so the log line still reads as a
// sentence.
std::string scheme_and_host_of(const std::string& address)
{
    auto parsed = platform::url::parse(address);
    return parsed && parsed->host ? platform::url::scheme_and_host(*parsed) : std::string("a page");
}

} // namespace

std::chrono::milliseconds retry_delay(unsigned attempt)
{
    // 2, 4, 8, 16, 32, then every 60 s.
    unsigned shift = std::clamp(attempt, 1u, 6u);
    // Attempt 3 gives 1 << 3 = 8 s; attempt 6 gives 64, cut to 60. The clamp makes attempt 0 count
    // as 1 and keeps the shift within the integer's width however long the retries go on.
    return std::chrono::seconds(std::min(60u, 1u << shift));
}

// The failure picks the headline and explanation; the button and status texts are the same for
// every kind.
std::string failure_page(Language language, std::string_view product, LoadFailure failure,
    std::optional<std::chrono::milliseconds> next_try)
{
    const auto& texts = texts_for(language);
    const auto& text = failure_text(texts, failure);
    return page(
        texts, product, text.headline, text.explanation, texts.retry, texts.retrying, next_try);
}

std::string stopped_page(Language language, std::string_view product)
{
    const auto& texts = texts_for(language);
    // The empty note leaves out the status line and the countdown: this page promises no automatic
    // retry and waits for the button.
    return page(texts, product, texts.stopped, texts.stopped_explanation, texts.reload, {});
}

void log_recovery_event(const platform::shell::RecoveryEvent& event)
{
    // The address's scheme and host only: its path and query may hold anything.
    std::string where = scheme_and_host_of(event.url);
    using Kind = platform::shell::RecoveryEvent::Kind;
    switch (event.kind) {
    case Kind::load_failed:
        // An event that carries no failure kind is logged as unreachable.
        LK_WARN(kLogTarget, "could not load {} ({}); showing the error page and retrying", where,
            failure_words(event.failure.value_or(LoadFailure::unreachable)));
        break;
    case Kind::server_error_page:
        LK_WARN(kLogTarget, "{} answered with an error page; keeping it and retrying", where);
        break;
    case Kind::content_process_ended:
        LK_WARN(kLogTarget, "the content process of {} {}; reloading it", where, event.reason);
        break;
    case Kind::stopped_page_shown:
        LK_WARN(kLogTarget,
            "the content process of {} {} again within a minute; showing the stopped page", where,
            event.reason);
        break;
    case Kind::unresponsive:
        LK_WARN(kLogTarget, "the page at {} stopped responding; offering Wait and Reload", where);
        break;
    }
}

// Collects texts, pages and callbacks for one window. Without `error_pages`, the three members set
// in the branch keep their defaults, while crash and hang handling is filled in either way.
// `covers` holds a reference to `config`, which must therefore outlive the returned description.
platform::shell::RecoveryDescription recovery_description(
    const Config& config, Language language, bool error_pages)
{
    const auto& texts = texts_for(language);
    std::string product(config.product_name());
    platform::shell::RecoveryDescription recovery;
    if (error_pages) {
        // The web app's own documents only: other sites keep the engine's handling.
        recovery.covers = [&config](const platform::url::Url& url) {
            return platform::url::same_origin(url, config.web_app_url());
        };
        // Built anew for each failure, since its text and countdown vary. Language and product
        // name are captured by value, so the callback does not depend on this function's locals.
        recovery.failure_page = [language, product](LoadFailure failure,
                                    std::optional<std::chrono::milliseconds> next_try) {
            return failure_page(language, product, failure, next_try);
        };
        recovery.loading_label = texts.connecting;
    }
    // Made once in advance, as nothing in it depends on the event that leads to it.
    recovery.stopped_page = stopped_page(language, product);
    // Must stay the address that the page script navigates to when the button is pressed.
    recovery.retry_url = std::string(kRetryUrl);
    recovery.retry_delay = retry_delay;
    recovery.crash_reload_message = named(texts.reloaded_after_crash, product);
    recovery.close_label = texts.close;
    recovery.unresponsive_message = named(texts.unresponsive, product);
    recovery.wait_label = texts.wait_label;
    recovery.reload_label = texts.reload_label;
    recovery.on_event = log_recovery_event;
    return recovery;
}

} // namespace ledgerkit
