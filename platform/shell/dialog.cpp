#include "platform/shell/dialog.hpp"

namespace platform::shell {

const std::string_view kDialogScript = R"JS((() => {
  const call = (command, message) =>
    window.__LEDGERKIT_INVOKE__(command, { message: String(message === undefined ? '' : message) });
  window.alert = (message) => { call('plugin:dialog|message', message).catch(() => {}); };
  window.confirm = async (message) => call('plugin:dialog|confirm', message);
})();)JS";

Plugin dialog_plugin()
{
    return Plugin { "dialog", nullptr, nullptr, { std::string(kDialogScript) } };
}

} // namespace platform::shell
