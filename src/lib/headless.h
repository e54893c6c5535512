#pragma once
// The headless run's console lines.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "util/result.h"

namespace tamsorin {

// Writes one line to standard output with one write under one lock; the
// error names the failure.
Status print_line(const std::string& line);

// The console line of an event ("SESSION …", "STATUS …", "TOAST …",
// "TRANSFER …"); none for a settings change.
std::optional<std::string> event_line(const UiEvent& e);

// The headless run's event and camera-size sinks.
void print_event(UiEvent e);
void print_vcam_size(uint32_t width, uint32_t height);

}  // namespace tamsorin
