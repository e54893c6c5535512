/*
 * Starts a private pulseaudio in a temporary folder and points this process's PULSE_SERVER at it.
 * start() first checks that the server already named there answers, then writes a start script,
 * launches the daemon and waits for its socket; a failed check gives null with the reason in why.
 * The variable changes only after the new server has answered, and the destructor puts the old
 * value back before it ends the daemon.
 */
#include "support/pulse_server.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tamsorin::test {
namespace {

bool reachable(const std::string& server) {
  Child c({"pactl", "--server=" + server, "info"});
  // A pactl that hangs counts as unreachable, and Child's destructor then kills it.
  auto st = c.wait(std::chrono::seconds(5));
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start(std::string& why) {
  const char* outer = std::getenv("PULSE_SERVER");
  if (!outer || !*outer) {
    why = "no audio server: PULSE_SERVER is not set (scripts/test starts one)";
    return nullptr;
  }
  if (!reachable(outer)) {
    why = std::string("no audio server: PULSE_SERVER ") + outer + " does not answer";
    return nullptr;
  }
  std::unique_ptr<PulseServer> s(new PulseServer());
  const std::string d = s->dir_.path();
  for (const char* sub : {"/run", "/state", "/home"}) mkdir((d + sub).c_str(), 0700);
  {
    // The inner scope closes the stream, so the script is completely on disk before the daemon
    // reads it.
    std::ofstream pa(d + "/test.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << d << "/native\n"
       << "load-module module-null-sink sink_name=speakers norewinds=1 rate=48000 channels=2 format=float32le "
          "sink_properties=\"device.description='Speakers'\"\n"
       << "load-module module-null-sink sink_name=CABLE_Input norewinds=1 rate=48000 channels=2 format=s16le "
          "sink_properties=\"device.description='CABLE Input'\"\n"
       << "load-module module-remap-source source_name=CABLE_Output master=CABLE_Input.monitor "
          "source_properties=\"device.description='CABLE Output'\"\n"
       << "set-default-sink speakers\n"
       << "set-default-source CABLE_Output\n";
  }
  s->daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                               "--system=false", "--log-target=file:" + d + "/pa.log", "-F", d + "/test.pa"},
      std::map<std::string, std::string>{
          {"PULSE_RUNTIME_PATH", d + "/run"},
          {"PULSE_STATE_PATH", d + "/state"},
          {"HOME", d + "/home"},
          // Off the session bus: a second server there would find the audio
          // server's bus name taken and refuse to start.
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  s->address_ = "unix:" + d + "/native";
  struct stat st;
  // Up to 100 tries 50 ms apart, so about five seconds for the socket to appear.
  for (int i = 0; i < 100 && stat((d + "/native").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (stat((d + "/native").c_str(), &st) != 0 || !reachable(s->address_)) {
    why = "no audio server: a private pulseaudio did not start";
    return nullptr;
  }
  // Set only on success: when start() gives up earlier, the destructor leaves PULSE_SERVER alone.
  s->had_saved_ = true;
  s->saved_ = outer;
  setenv("PULSE_SERVER", s->address_.c_str(), 1);
  return s;
}

PulseServer::~PulseServer() {
  if (had_saved_) setenv("PULSE_SERVER", saved_.c_str(), 1);
  // daemon_ is declared after dir_ and so is destroyed first; the folder is removed after the
  // daemon has been told to end.
  if (daemon_) {
    daemon_->kill(SIGTERM);
    if (!daemon_->wait(std::chrono::seconds(3))) daemon_->kill(SIGKILL);
  }
}

std::optional<std::string> PulseServer::run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = argv;
  // The option goes right after the program name: {"pactl", "info"} becomes pactl --server=...
  // info. argv must therefore hold at least the name.
  full.insert(full.begin() + 1, "--server=" + address_);
  Child c(full);
  // Output is read before waiting for the exit, as a tool with much to say would block on a full
  // pipe and not end.
  std::string out;
  while (auto line = c.read_line(std::chrono::seconds(5))) out += *line + "\n";
  auto st = c.wait(std::chrono::seconds(5));
  if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return std::nullopt;
  return out;
}

std::map<std::string, std::string> PulseServer::env() const { return {{"PULSE_SERVER", address_}}; }

}  // namespace tamsorin::test
