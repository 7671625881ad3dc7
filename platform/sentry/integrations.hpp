// The client's default integrations, in the order they see each event.
#pragma once

#include <memory>
#include <vector>

#include "platform/sentry/sentry.hpp"

namespace platform::sentry {

std::vector<std::unique_ptr<Integration>> default_integrations(const Options& options);

// Fills frames' module, image address and in_app from the event's debug images: in_app for
// the first image (the executable) and those whose file name is in `in_app_modules`.
void annotate_frames(Stacktrace& stacktrace, const std::vector<DebugImage>& images,
    const std::vector<std::string>& in_app_modules = {});

} // namespace platform::sentry
