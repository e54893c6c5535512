/*
 * Gives a test its own PulseAudio or PipeWire server on a Unix socket in a temporary folder, and
 * points this process's PULSE_SERVER at it. start() launches the daemons, waits for their sockets
 * and then for a real reply through answers(); PulseAudio loads the sinks from a start-up script,
 * while PipeWire gets them as pactl commands once it is up. The environment changes only as the
 * last step of a successful start, so a failed one leaves it as it was. The destructor puts the
 * variable back and then ends the daemons.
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

// A server that takes the request but gives no reply within five seconds counts as unreachable,
// the same as a failing pactl.
bool reachable(const std::string& server) {
  Child c({"pactl", "--server=" + server, "info"});
  auto st = c.wait(std::chrono::seconds(5));
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

// `command -v` is built into the shell, hence the sh. The name goes into the command line
// unquoted, so it must be a plain word.
bool on_path(const std::string& program) {
  Child c({"sh", "-c", "command -v " + program});
  auto st = c.wait(std::chrono::seconds(5));
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

// The same set-up as the private PulseAudio's script, as pactl commands.
std::vector<std::vector<std::string>> setup_commands(const PulseServer::Options& o) {
  // Each command serves two uses: run() executes it whole, and the PulseAudio path writes
  // everything after the leading "pactl" as one script line. A module's arguments therefore stay
  // in one string, with quotes that the server itself parses.
  std::vector<std::vector<std::string>> out;
  if (o.speakers)
    out.push_back({"pactl", "load-module", "module-null-sink",
                   "sink_name=speakers norewinds=1 rate=48000 channels=2 format=float32le "
                   "sink_properties=\"device.description='Speakers'\""});
  if (o.cable) {
    out.push_back({"pactl", "load-module", "module-null-sink",
                   "sink_name=CABLE_Input norewinds=1 rate=48000 channels=2 format=s16le "
                   "sink_properties=\"device.description='CABLE Input'\""});
    // The remapped source names the cable sink's monitor as its master, so that sink must be
    // loaded first.
    out.push_back({"pactl", "load-module", "module-remap-source",
                   "source_name=CABLE_Output master=CABLE_Input.monitor "
                   "source_properties=\"device.description='CABLE Output'\""});
  }
  // Defaults come last because they name devices that the commands above create. A default is set
  // only for a device that was asked for.
  if (o.speakers && o.choose_defaults) out.push_back({"pactl", "set-default-sink", "speakers"});
  if (o.cable && o.choose_defaults) out.push_back({"pactl", "set-default-source", "CABLE_Output"});
  return out;
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start(std::string& why) { return start(why, Options{}); }

bool PulseServer::answers() const {
  // A hundred tries with 50 ms between them: five seconds of sleep, plus the time pactl itself
  // takes. address_ must be set before this is called, since run() passes it on.
  for (int i = 0; i < 100; ++i) {
    auto info = run({"pactl", "info"});
    // PipeWire's pulse layer answers before its session manager has chosen
    // a default sink.
    if (info && (!pipewire_ || info->find("Default Sink: @DEFAULT_SINK@") == std::string::npos)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts the daemons in the order they depend on one another: bus, PipeWire, session manager,
// pulse layer. On failure those already started stay in daemons_, and the destructor ends them
// when start() drops the object.
bool PulseServer::start_pipewire(std::string& why) {
  for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"})
    if (!on_path(program)) {
      why = std::string("no PipeWire: ") + program + " is missing (scripts/install-deps test)";
      return false;
    }
  const std::string d = dir_.path();
  for (const char* sub : {"/run", "/config", "/state", "/home"}) mkdir((d + sub).c_str(), 0700);
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", d + "/run"},
                                               {"PIPEWIRE_RUNTIME_DIR", d + "/run"},
                                               {"XDG_CONFIG_HOME", d + "/config"},
                                               {"XDG_STATE_HOME", d + "/state"},
                                               {"HOME", d + "/home"},
                                               {"PULSE_SERVER", ""},
                                               // The session manager needs a bus; this one is the server's alone.
                                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/bus"}};
  // Logs go to files: nobody reads the daemons' pipes.
  auto daemon = [&](const std::string& program, const std::string& args = "") {
    // `exec` replaces the shell with the daemon, so the Child's pid is the daemon's own and
    // waiting on it waits for the daemon.
    daemons_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec " + program + " " + args + " >" + d + "/" + program + ".log 2>&1"},
        env));
  };
  daemon("dbus-daemon", "--session --nofork --address=unix:path=" + d + "/bus");
  struct stat st;
  // Waits up to about five seconds for the socket file. Running out of time is not reported here;
  // the answers() call further down decides whether the start worked.
  for (int i = 0; i < 100 && stat((d + "/bus").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  daemon("pipewire");
  for (int i = 0; i < 100 && stat((d + "/run/pipewire-0").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  daemon("wireplumber");
  daemon("pipewire-pulse");
  address_ = "unix:" + d + "/run/pulse/native";
  for (int i = 0; i < 100 && stat((d + "/run/pulse/native").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!answers()) {
    why = "no PipeWire: its pulse layer did not start";
    // The last non-empty line of each log goes into the reason, so that a skipped test tells why
    // even though the folder is removed with the object.
    for (const char* log : {"pipewire", "wireplumber", "pipewire-pulse"}) {
      std::ifstream in(d + "/" + log + ".log");
      std::string line, last;
      while (std::getline(in, line))
        if (!line.empty()) last = line;
      if (!last.empty()) why += std::string("; ") + log + ": " + last;
    }
    return false;
  }
  return true;
}

std::unique_ptr<PulseServer> PulseServer::start(std::string& why, const Options& options) {
  const char* outer = std::getenv("PULSE_SERVER");
  if (options.pipewire) {
    std::unique_ptr<PulseServer> s(new PulseServer());
    // Must be set before start_pipewire(), because answers() reads it to know that it has to wait
    // for a default sink.
    s->pipewire_ = true;
    if (!s->start_pipewire(why)) return nullptr;
    // These commands need a running server, so they come after start_pipewire(). A failure reads
    // like "no PipeWire: load-module module-null-sink failed".
    for (const auto& cmd : setup_commands(options))
      if (!s->run(cmd)) {
        why = "no PipeWire: " + cmd[1] + " " + (cmd.size() > 2 ? cmd[2] : "") + " failed";
        return nullptr;
      }
    // PipeWire does not need an outer server, so there may be no value to save. set_env_ then
    // tells the destructor to unset the variable instead of restoring it.
    if (outer) {
      s->had_saved_ = true;
      s->saved_ = outer;
    }
    setenv("PULSE_SERVER", s->address_.c_str(), 1);
    s->set_env_ = true;
    return s;
  }
  // An empty PULSE_SERVER counts as unset.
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
    // The inner block closes the stream, which flushes the script to disk before pulseaudio is
    // started to read it.
    std::ofstream pa(d + "/test.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << d << "/native\n";
    for (const auto& cmd : setup_commands(options)) {
      std::string line = cmd[1];
      for (size_t i = 2; i < cmd.size(); ++i) line += " " + cmd[i];
      pa << line << "\n";
    }
  }
  // `-n` skips the default script and `-F` runs the one just written. The idle time of -1 keeps
  // the server up while no client is connected.
  s->daemons_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                               "--system=false", "--log-target=file:" + d + "/pa.log", "-F", d + "/test.pa"},
      std::map<std::string, std::string>{{"PULSE_RUNTIME_PATH", d + "/run"},
                                         {"PULSE_STATE_PATH", d + "/state"},
                                         {"HOME", d + "/home"},
                                         // Off the session bus: a second server there would find the audio
                                         // server's bus name taken and refuse to start.
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}));
  s->address_ = "unix:" + d + "/native";
  struct stat st;
  for (int i = 0; i < 100 && stat((d + "/native").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The socket is checked first, so that a server which never made one does not cost another round
  // of polling in answers().
  if (stat((d + "/native").c_str(), &st) != 0 || !s->answers()) {
    why = "no audio server: a private pulseaudio did not start";
    return nullptr;
  }
  // `outer` is known to be set here, so the destructor has a value to restore and set_env_ is not
  // needed.
  s->had_saved_ = true;
  s->saved_ = outer;
  setenv("PULSE_SERVER", s->address_.c_str(), 1);
  return s;
}

PulseServer::~PulseServer() {
  if (had_saved_)
    setenv("PULSE_SERVER", saved_.c_str(), 1);
  else if (set_env_)
    unsetenv("PULSE_SERVER");
  // Clients end before what they rely on: the pulse layer goes first and the bus last.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
    (*it)->kill(SIGTERM);
    // Each daemon gets three seconds to end after SIGTERM before it is killed.
    if (!(*it)->wait(std::chrono::seconds(3))) (*it)->kill(SIGKILL);
  }
}

std::optional<std::string> PulseServer::run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = argv;
  // The option goes right after the program name, so {"pactl", "info"} becomes pactl
  // --server=unix:... info. argv must hold at least the program.
  full.insert(full.begin() + 1, "--server=" + address_);
  Child c(full);
  std::string out;
  while (auto line = c.read_line(std::chrono::seconds(5))) out += *line + "\n";
  // The output is read before the wait, since a child with more to say than the pipe holds would
  // block and never exit.
  auto st = c.wait(std::chrono::seconds(5));
  if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return std::nullopt;
  return out;
}

std::map<std::string, std::string> PulseServer::env() const { return {{"PULSE_SERVER", address_}}; }

}  // namespace tamsorin::test
