#include "audio/cable_setup.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "util/log.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;

// The included text is the initialiser itself, so it has to be a string literal.
constexpr std::string_view kDefinition =
#include "audio/cable_definition.inc"
    ;

constexpr std::string_view kLoadModule = "load-module";
constexpr const char* kDropinName = "tamsorin-cable.conf";
// These markers are how an earlier block is found again in the user's default.pa; if their text
// changes, blocks already written are no longer recognised.
constexpr std::string_view kBlockBegin = "### Tamsorin audio cable: begin";
constexpr std::string_view kBlockEnd = "### Tamsorin audio cable: end";
// A default.pa of our own making starts from the system's, so that the
// user's sound keeps working as before.
constexpr std::string_view kSystemInclude = ".include /etc/pulse/default.pa";
constexpr std::string_view kPipeWireMark = "PipeWire";
// The leading space belongs to the match: cutting it from "a=1 norewinds=1 b=2" leaves "a=1 b=2".
// It also means that the argument is not found when it stands first.
constexpr std::string_view kNoRewinds = " norewinds=1";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A string of PipeWire's configuration language.
std::string spa_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The drop-in holds nothing of the user's, so it is written whole and later deleted whole, unlike
// default.pa. With "nofail" a module that cannot be loaded does not stop the server's start.
std::string dropin_text() {
  std::string out = "# Made by Tamsorin: its virtual audio cable at every log-in.\npulse.cmd = [\n";
  for (const auto& m : cable_modules())
    out += "  { cmd = \"load-module\" args = " + spa_string(m.name + " " + m.args) + " flags = [ \"nofail\" ] }\n";
  return out + "]\n";
}

std::string pa_block() {
  std::string out = std::string(kBlockBegin) + "\n";
  for (const auto& m : cable_modules()) out += std::string(kLoadModule) + " " + m.name + " " + m.args + "\n";
  return out + std::string(kBlockEnd) + "\n";
}

// The text without our block (and without the blank line before it).
std::string without_block(const std::string& text) {
  const auto begin = text.find(kBlockBegin);
  if (begin == std::string::npos) return text;
  auto end = text.find(kBlockEnd, begin);
  end = end == std::string::npos ? text.size() : std::min(text.size(), text.find('\n', end) + 1);
  // When no line break follows the end marker, npos + 1 wraps to 0; the block then reaches to the
  // end of the text.
  if (end == 0) end = text.size();
  // keep_cable puts a blank line before the block. Cutting "a\n\n" back to "a\n" here keeps
  // repeated calls from adding one more blank line each time.
  std::string head = text.substr(0, begin);
  while (head.size() >= 2 && head.ends_with("\n\n")) head.pop_back();
  return head + text.substr(end);
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Status write_text(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return Error("cannot make the folder " + p.parent_path().string() + ": " + ec.message());
  return write_file_atomic(p, text, 0644);
}

// One of the module's space-separated arguments is exactly `arg`.
bool has_argument(std::string_view args, std::string_view arg) {
  // A hit counts only between spaces or the ends of the text: "sink_name=A" is not found in
  // "sink_name=A_2 rate=1", as '_' follows it. `arg` must not be empty, because the search moves
  // on by its length.
  size_t at = 0;
  while ((at = args.find(arg, at)) != std::string_view::npos) {
    const bool starts = at == 0 || args[at - 1] == ' ';
    const size_t end = at + arg.size();
    if (starts && (end == args.size() || args[end] == ' ')) return true;
    at = end;
  }
  return false;
}

// Compares only the module's name and its key, so a module loaded with other remaining arguments,
// such as one without norewinds, still counts as the cable's.
bool is_ours(const LoadedModule& loaded) {
  for (const auto& m : cable_modules())
    if (loaded.name == m.name && has_argument(loaded.args, m.key())) return true;
  return false;
}

// The cable's modules that are loaded, in load order of the definition.
Result<std::vector<LoadedModule>> loaded_cable() {
  // The modules come out in the order the server lists them; make_cable and remove_cable walk that
  // order backwards to unload.
  auto all = loaded_modules();
  if (!all) return all.take_error();
  std::vector<LoadedModule> ours;
  for (auto& m : *all)
    if (is_ours(m)) ours.push_back(std::move(m));
  return ours;
}

// The device name that a module's first argument gives ("CABLE_Input").
std::string_view named_device(const CableModule& m) {
  const std::string_view key = std::string_view(m.args).substr(0, m.args.find(' '));
  const auto eq = key.find('=');
  return eq == std::string_view::npos ? std::string_view() : key.substr(eq + 1);
}

// Loads the cable; a server that does not know norewinds gets the sink
// without it.
Status load_cable() {
  auto modules = cable_modules();
  auto st = load_modules(modules);
  if (st) return st;
  bool changed = false;
  for (auto& m : modules)
    if (auto at = m.args.find(kNoRewinds); at != std::string::npos) {
      m.args.erase(at, kNoRewinds.size());
      changed = true;
    }
  if (!changed) return st;
  return load_modules(modules);
}

// The defaults that the new cable took over, put back as they were. Where the
// cable is the only device there is nothing to put back.
void restore_defaults(const DefaultDevices& before) {
  auto after = default_devices();
  if (!after) {
    log::audio().warn("audio cable: cannot read the default devices: {}", after.error().message());
    return;
  }
  DefaultDevices back;
  if (is_cable_device_name(after->sink) && !before.sink.empty() && !is_cable_device_name(before.sink))
    back.sink = before.sink;
  if (is_cable_device_name(after->source) && !before.source.empty() && !is_cable_device_name(before.source))
    back.source = before.source;
  if (back.sink.empty() && back.source.empty()) return;
  if (auto st = set_default_devices(back); !st)
    // The device that was the default may be gone with the cable's coming
    // (a server's stand-in for "no device").
    log::audio().info("audio cable: the default devices stay as the server chose: {}", st.error().message());
  else
    log::audio().info("audio cable: the default output and input stay \"{}\" and \"{}\"", before.sink, before.source);
}

}  // namespace

bool is_cable_device_name(std::string_view device_name) {
  if (device_name.empty()) return false;
  for (const auto& m : cable_modules()) {
    const std::string_view own = named_device(m);
    if (own.empty() || !device_name.starts_with(own)) continue;
    const std::string_view rest = device_name.substr(own.size());
    if (rest.empty() || rest == ".monitor") return true;
  }
  return false;
}

std::string CableModule::key() const {
  // The key is the first argument, so the definition must put the device's name there. Without a
  // space the whole text is the key.
  const auto end = args.find(' ');
  return args.substr(0, end);
}

std::vector<CableModule> parse_cable_definition(std::string_view text) {
  std::vector<CableModule> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t.front() == '#') continue;
    if (!t.starts_with(kLoadModule)) continue;
    std::string rest = trimmed(std::string_view(t).substr(kLoadModule.size()));
    const auto sp = rest.find(' ');
    // "load-module m  k=v x=1" gives the name "m" and the arguments "k=v x=1"; a line with a name
    // alone gets empty arguments.
    out.push_back({rest.substr(0, sp), sp == std::string::npos ? "" : trimmed(rest.substr(sp + 1))});
  }
  return out;
}

const std::vector<CableModule>& cable_modules() {
  static const std::vector<CableModule> modules = parse_cable_definition(kDefinition);
  return modules;
}

SoundServer server_kind(std::string_view server_name) {
  // PipeWire's pulse layer also calls itself PulseAudio, as in "PulseAudio (on PipeWire 0.3.65)",
  // so the PipeWire mark decides; a name without it counts as PulseAudio.
  return server_name.find(kPipeWireMark) != std::string_view::npos ? SoundServer::PipeWire : SoundServer::PulseAudio;
}

fs::path pipewire_dropin(const fs::path& config_home) {
  return config_home / "pipewire" / "pipewire-pulse.conf.d" / kDropinName;
}

fs::path pulse_default_pa(const fs::path& config_home) { return config_home / "pulse" / "default.pa"; }

Status keep_cable(SoundServer server, const fs::path& config_home) {
  if (server == SoundServer::PipeWire) return write_text(pipewire_dropin(config_home), dropin_text());
  const fs::path pa = pulse_default_pa(config_home);
  std::error_code ec;
  // An older block is taken out before the new one is appended, so keeping the cable twice leaves
  // one block, with the current definition.
  std::string text = fs::exists(pa, ec) ? without_block(read_text(pa)) : std::string(kSystemInclude) + "\n";
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  return write_text(pa, text + "\n" + pa_block());
}

Status forget_cable(const fs::path& config_home) {
  std::error_code ec;
  // A drop-in that does not exist is no error here; `ec` is set only when a removal really fails.
  fs::remove(pipewire_dropin(config_home), ec);
  if (ec) return Error("cannot remove " + pipewire_dropin(config_home).string() + ": " + ec.message());
  const fs::path pa = pulse_default_pa(config_home);
  if (!fs::exists(pa, ec)) return {};
  const std::string text = read_text(pa);
  if (text.find(kBlockBegin) == std::string::npos) return {};
  const std::string rest = without_block(text);
  // Only the include line that keep_cable writes into a new file is left, so the file goes too and
  // the server reads the system's default.pa directly again.
  if (trimmed(rest) == kSystemInclude) {
    fs::remove(pa, ec);
    if (ec) return Error("cannot remove " + pa.string() + ": " + ec.message());
    return {};
  }
  return write_text(pa, rest);
}

bool cable_kept(const fs::path& config_home) {
  std::error_code ec;
  if (fs::exists(pipewire_dropin(config_home), ec)) return true;
  const fs::path pa = pulse_default_pa(config_home);
  return fs::exists(pa, ec) && read_text(pa).find(kBlockBegin) != std::string::npos;
}

Result<CableState> cable_state(const fs::path& config_home) {
  CableState st;
  st.kept = cable_kept(config_home);
  auto name = sound_server_name();
  if (!name) return st;  // no server: nothing is made, and nothing can be
  st.server = server_kind(*name);
  auto ours = loaded_cable();
  if (!ours) return ours.take_error();
  // Compares counts: with two modules in the definition, one or three loaded ones both read as not
  // made, and make_cable then rebuilds the cable.
  st.made = ours->size() == cable_modules().size();
  return st;
}

Result<CableState> make_cable(bool keep, const fs::path& config_home) {
  auto name = sound_server_name();
  if (!name) return name.take_error();
  auto ours = loaded_cable();
  if (!ours) return ours.take_error();
  if (ours->size() != cable_modules().size()) {
    // Half a cable (one side unloaded by hand) is made again whole.
    std::vector<uint32_t> stale;
    for (auto it = ours->rbegin(); it != ours->rend(); ++it) stale.push_back(it->index);
    if (auto st = unload_modules(stale); !st) return st.take_error();
    auto before = default_devices();
    if (!before) return before.take_error();
    if (auto st = load_cable(); !st) return st.take_error();
    restore_defaults(*before);
  }
  if (auto st = keep ? keep_cable(server_kind(*name), config_home) : forget_cable(config_home); !st)
    return st.take_error();
  return cable_state(config_home);
}

Result<CableState> remove_cable(const fs::path& config_home) {
  // The files come first: even if the server is not running or refuses to unload, the cable is not
  // loaded from them at the next log-in.
  if (auto st = forget_cable(config_home); !st) return st.take_error();
  if (auto name = sound_server_name(); !name) return cable_state(config_home);
  auto ours = loaded_cable();
  if (!ours) return ours.take_error();
  // The microphone records from the playback side's monitor: it goes first.
  std::vector<uint32_t> indices;
  for (auto it = ours->rbegin(); it != ours->rend(); ++it) indices.push_back(it->index);
  if (auto st = unload_modules(indices); !st) return st.take_error();
  return cable_state(config_home);
}

}  // namespace tamsorin
