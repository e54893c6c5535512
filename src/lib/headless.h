#pragma once
// The headless run's console lines.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "util/result.h"

namespace tamsorin {

// Queues one line for standard output; one writer thread writes the lines
// whole and in order, so a caller never waits for the console. A line that
// finds the queue full is dropped, and the console later says how many were.
void print_line(std::string line);
// Waits up to `bound` until every line queued so far is written.
bool flush_console_for(std::chrono::milliseconds bound);

// The console line of an event ("SESSION …", "STATUS …", "TOAST …",
// "TRANSFER …"); none for a settings change.
std::optional<std::string> event_line(const UiEvent& e);

// Makes `state` the one whose connect data the console shows and prints its
// "PIN" and "QR" lines; from then on every settings change that comes with a
// new PIN prints both again (through print_event).
void show_pin_and_qr(std::shared_ptr<AppState> state);

// The headless run's event and camera-size sinks.
void print_event(UiEvent e);
void print_vcam_size(uint32_t width, uint32_t height);

}  // namespace tamsorin
