// platform/shell: a small webview shell on GTK 3 + WebKitGTK 4.1 - the application and
// its plugins, shared state, the window registry, windows with one web view each, the
// command bridge, downloads, message dialogs, the desktop's default-application
// launcher, page permissions, notifications and spell checking, and each window's keys, find
// bar, printing and context menu, and the engine's environment. Everything here runs on the GUI
// thread unless a comment says otherwise. GTK and WebKit types stay inside this folder: callers
// speak in labels, URLs and callbacks. Depends on platform/glib, async, url, log.
//
// Life of an application: Builder (plugins, state, command handler, set-up hook) ->
// Builder::build (GTK, web context, bridge, plugin init in registration order) ->
// Application::run (event loop; set-up hook once the loop runs; exit when the last
// window closes, after each plugin's exit hook).
#pragma once

#include "platform/shell/application.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/keys.hpp"
#include "platform/shell/window.hpp"
