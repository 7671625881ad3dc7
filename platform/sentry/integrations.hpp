// The client's default integrations, in the order they see each event.
#pragma once

#include <memory>
#include <vector>

#include "platform/sentry/sentry.hpp"

namespace platform::sentry {

std::vector<std::unique_ptr<Integration>> default_integrations(const Options& options);

// Fills frames' module, image address and in_app from the event's debug images.
void annotate_frames(Stacktrace& stacktrace, const std::vector<DebugImage>& images);

} // namespace platform::sentry
