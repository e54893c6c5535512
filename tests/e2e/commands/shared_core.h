#pragma once
// One core started in this test program, with a private home, shared by
// every test of the group: its threads never end, so each test leaves it as
// it found it (no phone connected).
#include <stdexcept>

#include "lib/app_state.h"
#include "unit/lib/commands_fixture.h"
#include "unit/transfer/transfer_testing.h"

namespace tamsorin::test {

struct SharedCore {
  PrivateHome home;
  CoreHandle core;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  SharedCore() {
    auto c = start_core([l = log](UiEvent e) { l->push(std::move(e)); }, nullptr, nullptr);
    if (!c) throw std::runtime_error(c.error().full());
    core = std::move(*c);
  }
};

inline SharedCore& shared_core() {
  static SharedCore* c = new SharedCore();  // outlives the detached core threads
  return *c;
}

}  // namespace tamsorin::test
