#include "config/settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "util/log.h"

using namespace tamsorin;
namespace fs = std::filesystem;

namespace {

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  fs::path folder() const { return fs::path(dir_.path()) / "Tamsorin"; }
  void write(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / "settings.json", std::ios::binary) << text;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) {
    std::ifstream in(folder() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir_;
};

}  // namespace

TEST(SettingsReader, AcceptedForms) {
  auto s = settings_from_text("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, default_settings());

  // Unknown keys are skipped whatever they hold, and may even repeat; a repeated known key is an
  // error, as the rejection table shows.
  s = settings_from_text(R"({"port":5000,"unknown":{"deep":[1,{"x":null}]},"unknown":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 5000);

  // The array form fills fields by position, here port and then pc_name, and the fields past its
  // end keep their defaults.
  s = settings_from_text(R"([5000,"Desk"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 5000);
  EXPECT_EQ(s->pc_name, "Desk");
  EXPECT_TRUE(s->auto_rotate);

  // Each trusted entry may be a pair in the order id, name, or an object whose keys come in any
  // order and may include unknown ones. A rotation of 45 is taken as it is: the reader checks the
  // type, not the angle.
  s = settings_from_text(R"({"trusted":[["a1","Pixel"],{"name":"B","id":"b2","extra":0}],"rotation":45})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->trusted.size(), 2u);
  EXPECT_EQ(s->trusted[0], (TrustedDevice{"a1", "Pixel"}));
  EXPECT_EQ(s->trusted[1], (TrustedDevice{"b2", "B"}));
  EXPECT_EQ(s->rotation, 45u);

  EXPECT_TRUE(settings_from_text("{}\r\n \t"));
}

TEST(SettingsReader, RejectionsAndTheirTexts) {
  // Numbers are judged by their written form, so 90.0 and 9e1 both count as floating point and
  // fail for an integer field, even though their value is whole. The long array has 19 elements,
  // one more than the 18 positions of the record. Rows with an empty error are syntax failures
  // whose wording is left open.
  struct Case {
    std::string text;
    std::string error;  // empty: only that it fails
  } cases[] = {
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"mirror":null})", "invalid type: null, expected a boolean"},
      {R"({"rotation":90.0})", "invalid type: floating point `90.0`, expected u32"},
      {R"({"rotation":9e1})", "invalid type: floating point `90.0`, expected u32"},
      {R"({"rotation":"90"})", "invalid type: string \"90\", expected u32"},
      {R"({"rotation":"a\"b\\c\n"})", R"(invalid type: string "a\"b\\c\n", expected u32)"},
      {R"({"mirror":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"language":null})", "invalid type: null, expected a string"},
      {R"({"trusted":{}})", "invalid type: map, expected a sequence"},
      {R"({"trusted":[{"id":"a"}]})", "missing field `name`"},
      {R"({"trusted":[["a"]]})", "invalid length 1, expected struct TrustedDevice with 2 elements"},
      {R"({"trusted":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"trusted":[5]})", "invalid type: integer `5`, expected struct TrustedDevice"},
      {R"({"trusted":[{"id":"a","id":"b","name":"c"}]})", "duplicate field `id`"},
      {R"({"port":1,"port":2})", "duplicate field `port`"},
      {"[" + std::string("0,", 0) + "1,\"a\",0,false,false,true,true,true,true,false,1,1,true,true,[],false,\"en\",\"\",1]",
       "invalid length 19, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct Settings"},
      {"{} x", ""},
      {"{\"port\":1", ""},
      {"\xEF\xBB\xBF{}", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto s = settings_from_text(c.text);
    // Stops the test on an accepted text, because error() below has a meaning only for a failed
    // result.
    ASSERT_FALSE(s) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message(), c.error) << c.text;
    }
  }
}

TEST(SettingsWriter, PrettyAndCompactForms) {
  Settings s = default_settings();
  s.pc_name = "Desk \"1\"\n\x01";
  std::string pretty = settings_to_pretty(s);
  EXPECT_EQ(pretty.substr(0, 32), "{\n  \"port\": 47321,\n  \"pc_name\": ");
  EXPECT_NE(pretty.find("\"Desk \\\"1\\\"\\n\\u0001\""), std::string::npos);
  EXPECT_NE(pretty.find("  \"trusted\": [],\n"), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
  // The searched tail is 19 characters long, so finding it at size minus 19 proves that
  // receive_dir is the last field and that no newline follows the closing brace.
  EXPECT_EQ(pretty.find("\"receive_dir\": \"\"\n}"), pretty.size() - 19);

  // An empty list stays on one line as [], but a filled one puts every entry and every field on
  // its own line, indented two more blanks per level.
  s.trusted = {{"a1", "P"}, {"b2", "Q"}};
  pretty = settings_to_pretty(s);
  EXPECT_NE(pretty.find("  \"trusted\": [\n    {\n      \"id\": \"a1\",\n      \"name\": \"P\"\n    },\n    {\n"
                        "      \"id\": \"b2\",\n      \"name\": \"Q\"\n    }\n  ],\n  \"onboarding_done\": false,"),
            std::string::npos)
      << pretty;

  std::string compact;
  settings_to_json(s, compact);
  EXPECT_EQ(compact.find(' '), compact.find("Desk") + 4);  // the only blank is inside the name
  EXPECT_NE(compact.find(R"("trusted":[{"id":"a1","name":"P"},{"id":"b2","name":"Q"}],"onboarding_done":false)"),
            std::string::npos);

  // Every written form reads back to the same record.
  EXPECT_EQ(*settings_from_text(pretty), s);
  EXPECT_EQ(*settings_from_text(compact), s);
  EXPECT_EQ(*settings_from_value(settings_to_value(s)), s);
}

TEST(Trusted, RemoveKeepsOrderAndRemovesEveryCopy) {
  // Both "a" entries go although their names differ, since the id alone decides. An id that is not
  // in the list changes nothing.
  std::vector<TrustedDevice> list = {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}};
  remove_trusted_device(list, "a");
  EXPECT_EQ(list, (std::vector<TrustedDevice>{{"b", "2"}, {"c", "4"}}));
  remove_trusted_device(list, "zz");
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(SettingsFiles, MissingFileGivesTheDefaultsQuietly) {
  test::LogCapture log(log::config());
  std::optional<UnreadableSettings> unreadable;
  EXPECT_EQ(load_settings(&unreadable), default_settings());
  EXPECT_FALSE(unreadable);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_FALSE(log.contains("settings"));
  write("{\"port\":5000}\n");
  EXPECT_EQ(load_settings(&unreadable).port, 5000);
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(files(), (std::vector<std::string>{"settings.json"}));
}

// A file that is there but cannot be read is moved aside before the defaults
// apply, so the next save cannot take its trusted phones with it; the log
// says why and where it went.
TEST_F(SettingsFiles, UnreadableFileIsKeptAsideAndTheReasonLogged) {
  struct Case {
    std::string bytes, reason;
  } cases[] = {
      {"{\"port\":70000,\"trusted\":[[\"a1\",\"Pixel\"]]}", "invalid value: integer `70000`, expected u16"},
      {"{\"pc_name\":\"X\"} trailing", "trailing characters"},
      {"\xFF\xFE{}", "not UTF-8 text"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    fs::remove_all(folder());
    write(c.bytes);
    test::LogCapture log(log::config());
    std::optional<UnreadableSettings> unreadable;
    EXPECT_EQ(load_settings(&unreadable), default_settings());
    ASSERT_TRUE(unreadable);
    EXPECT_NE(unreadable->reason.find(c.reason), std::string::npos) << unreadable->reason;
    const auto names = files();
    ASSERT_EQ(names.size(), 1u);
    // settings.json.unreadable-YYYYMMDD-HHMMSS, holding the very bytes
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(settings\.json\.unreadable-\d{8}-\d{6})"))) << names[0];
    EXPECT_EQ(unreadable->kept, folder() / names[0]);
    EXPECT_EQ(read(names[0]), c.bytes);
    EXPECT_TRUE(log.contains("could not be read (" + unreadable->reason + "); kept as " + unreadable->kept.string()));
    // The next save writes a new file and leaves the kept one as it was.
    save_settings(default_settings());
    EXPECT_EQ(read("settings.json"), settings_to_pretty(default_settings()));
    EXPECT_EQ(read(names[0]), c.bytes);
    EXPECT_EQ(load_settings(&unreadable), default_settings());
    EXPECT_FALSE(unreadable);
  }
  // Two in the same second keep both.
  fs::remove_all(folder());
  write("[1,2,3]");
  (void)load_settings();
  write("[4,5,6]");
  std::optional<UnreadableSettings> second;
  (void)load_settings(&second);
  ASSERT_TRUE(second);
  EXPECT_EQ(read(second->kept.filename().string()), "[4,5,6]");
  EXPECT_EQ(files().size(), 2u);
}

// Through a link the file it leads to is kept aside, beside itself.
TEST_F(SettingsFiles, UnreadableLinkedFileIsKeptBesideItsTarget) {
  fs::create_directories(folder());
  const fs::path elsewhere = fs::path(dir_.path()) / "dotfiles";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "real.json") << "{\"mirror\":null}";
  fs::create_symlink(elsewhere / "real.json", folder() / "settings.json");
  std::optional<UnreadableSettings> unreadable;
  EXPECT_EQ(load_settings(&unreadable), default_settings());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->kept.parent_path(), elsewhere);
  EXPECT_TRUE(unreadable->kept.filename().string().starts_with("real.json.unreadable-"));
  EXPECT_FALSE(fs::exists(elsewhere / "real.json"));
  save_settings(default_settings());
  EXPECT_TRUE(fs::is_symlink(folder() / "settings.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "real.json"));
  EXPECT_TRUE(fs::exists(unreadable->kept));
}

// A name that is not UTF-8 (from a host name or a hand-edited record) is
// written as U+FFFD, so the file always reads back.
TEST_F(SettingsFiles, SavedFileIsAlwaysUtf8) {
  Settings s = default_settings();
  s.pc_name = "caf\xe9 \xed\xa0\x80";
  s.trusted = {{"id\xff", "Pixel"}};
  save_settings(s);
  std::optional<UnreadableSettings> unreadable;
  const Settings back = load_settings(&unreadable);
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(back.pc_name, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  ASSERT_EQ(back.trusted.size(), 1u);
  EXPECT_EQ(back.trusted[0].id, "id\xEF\xBF\xBD");
}

TEST_F(SettingsFiles, SaveWritesTheWholeFilePrivately) {
  Settings s = default_settings();
  s.port = 4242;
  // The folder does not exist yet here, so the save has to create it as well.
  save_settings(s);
  EXPECT_EQ(read("settings.json"), settings_to_pretty(s));
  struct stat st{};
  ASSERT_EQ(stat((folder() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_settings(), s);
  // Concurrent saves leave one whole record, never a mix or a short file.
  std::vector<std::thread> savers;
  // Eight threads save names of 1000 to 1007 letters, each with a letter of its own. The differing
  // lengths matter: a short record written over a longer one in place would leave a tail that the
  // parser rejects.
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([i] {
      Settings t = default_settings();
      t.pc_name = std::string(1000 + i, 'a' + i);
      for (int k = 0; k < 20; ++k) save_settings(t);
    });
  for (auto& t : savers) t.join();
  EXPECT_TRUE(settings_from_text(read("settings.json")));
  for (const auto& e : fs::directory_iterator(folder()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(SettingsFiles, SaveFailureIsSwallowedAndLogged) {
  // The capture must exist before the save, because the log is the one place where this failure
  // shows; save_settings returns nothing to check.
  test::LogCapture log(log::config());
  fs::create_directories(folder() / "settings.json");  // a folder where the file should be
  save_settings(default_settings());                   // logs, does not throw or crash
  EXPECT_TRUE(fs::is_directory(folder() / "settings.json"));
  EXPECT_TRUE(log.contains("saving settings: Is a directory"));
}

// A settings file that is a link to a file elsewhere stays a link; the new
// file takes the target's place, and no temporary file stays on either side.
TEST_F(SettingsFiles, SaveWritesThroughALinkedFile) {
  fs::create_directories(folder());
  const fs::path elsewhere = fs::path(dir_.path()) / "dotfiles";
  fs::create_directories(elsewhere / "sub");
  for (const fs::path& link : {fs::path("../dotfiles/sub/hop.json"), elsewhere / "sub" / "hop.json"}) {
    // settings.json -> hop.json -> real.json, the first hop relative or absolute.
    fs::remove(folder() / "settings.json");
    // Removing a link takes away the link and not its target, and create_symlink fails on a path
    // that exists. So both links go before each round, while real.json stays from the first one.
    // In that first round the chain ends at a file that does not exist yet, and the save must
    // create it.
    fs::remove(elsewhere / "sub" / "hop.json");
    fs::create_symlink(link, folder() / "settings.json");
    fs::create_symlink("../real.json", elsewhere / "sub" / "hop.json");
    Settings s = default_settings();
    s.port = 5151;
    save_settings(s);
    EXPECT_TRUE(fs::is_symlink(folder() / "settings.json")) << link;
    EXPECT_TRUE(fs::is_symlink(elsewhere / "sub" / "hop.json")) << link;
    std::ifstream in(elsewhere / "real.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), settings_to_pretty(s)) << link;
    EXPECT_EQ(load_settings(), s) << link;
    // All three folders on the chain are searched, since a temporary file could be left beside
    // either link or beside the final target.
    for (const auto& dir : {folder(), elsewhere, elsewhere / "sub"})
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Temporary files that killed saves left behind go at the next start; files
// that are not ours stay, and so does the one a save is writing right now.
TEST_F(SettingsFiles, StartRemovesTheLeftoversOfKilledSaves) {
  fs::create_directories(folder());
  // A leftover is the settings file's name, ".tmp-" and exactly eight lowercase hex digits. The
  // names in the second list each miss this by one point: uppercase digits, seven or nine of them,
  // another suffix or another base name.
  const std::vector<std::string> leftovers = {"settings.json.tmp-0123abcd", "settings.json.tmp-ffffffff"};
  const std::vector<std::string> others = {"settings.json.tmp-0123ABCD", "settings.json.tmp-0123abc",
                                           "settings.json.tmp-0123abcde", "settings.json.bak", "notes.tmp-0123abcd",
                                           "device-id.tmp-0123abcd"};
  for (const auto& n : leftovers) std::ofstream(folder() / n) << std::string(1000, 'x');
  for (const auto& n : others) std::ofstream(folder() / n) << "keep";
  fs::create_directory(folder() / "settings.json.tmp-00000000");  // a folder is never ours
  load_settings();
  for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(folder() / n)) << n;
  for (const auto& n : others) EXPECT_EQ(read(n), "keep") << n;
  EXPECT_TRUE(fs::is_directory(folder() / "settings.json.tmp-00000000"));

  // Another run in the middle of a save: it holds the folder's lock with its
  // temporary file written and not yet renamed. The start waits for it and
  // the save completes.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const fs::path tmp = folder() / "settings.json.tmp-5a5a5a5a";
  // The child leaves through _Exit, which runs no destructors, so the lock is still held during
  // the rename and the child never returns into the test runner.
  const pid_t pid = fork();
  if (pid == 0) {
    FolderLock lock(folder());
    { std::ofstream(tmp) << "{\"port\":6006}"; }
    (void)!::write(ready[1], "x", 1);
    usleep(400 * 1000);
    std::_Exit(rename(tmp.c_str(), (folder() / "settings.json").c_str()) == 0 ? 0 : 1);
  }
  char c;
  // Blocks until the child has the lock and its temporary file is written; without this the load
  // could run first and prove nothing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The temporary name matches the leftover pattern, so a load that ignored the lock would delete
  // it and make the child's rename fail with exit code 1. It would also miss port 6006, as no
  // settings.json exists before the rename.
  EXPECT_EQ(load_settings().port, 6006);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other run's save was broken";
  close(ready[0]);
  close(ready[1]);
}

// A host name the system lets hold any bytes becomes a UTF-8 PC name, and a
// settings file saved with it reads back whole, trusted phones included.
TEST_F(SettingsFiles, HostNameThatIsNotUtf8BecomesAReadableName) {
  // The new host name must not reach the test process, so a child sets it. Failed expectations
  // there would not be counted by the parent, hence the exit codes: 77 for no permission, 1 and 2
  // for the two checks.
  const pid_t pid = fork();
  if (pid == 0) {
    // A host name of the child's own, in a namespace that ends with it.
    if (unshare(CLONE_NEWUTS) != 0) std::_Exit(77);
    // The byte E9 followed by "-" is not valid UTF-8, and the expected name has the three bytes of
    // U+FFFD, EF BF BD, in its place. The length passed on leaves out the closing zero byte.
    const char name[] = "caf\xe9-pc";
    if (sethostname(name, sizeof name - 1) != 0) std::_Exit(77);
    Settings s = default_settings();
    if (s.pc_name != "caf\xEF\xBF\xBD-pc") std::_Exit(1);
    s.trusted = {{"id1", "Phone"}};
    save_settings(s);
    std::_Exit(load_settings() == s ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no host name namespace here (root needed)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the name was not converted; 2: the saved file did not read back";
}

TEST_F(SettingsFiles, DeviceId) {
  // The first call makes up an id and stores it without a newline; the second must return the
  // stored one, or the id would change at every start.
  std::string id = load_device_id();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read("device-id"), id);
  EXPECT_EQ(load_device_id(), id);
  struct stat st{};
  ASSERT_EQ(stat((folder() / "device-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Surrounding blanks are trimmed from the result but stay in the file, and an id set by hand
  // need not be 12 hex digits.
  std::ofstream(folder() / "device-id") << "  my-own-id\n";
  EXPECT_EQ(load_device_id(), "my-own-id");
  EXPECT_EQ(read("device-id"), "  my-own-id\n");  // not rewritten

  // A file with nothing but whitespace counts as having no id, so a new one is made and replaces
  // the content.
  std::ofstream(folder() / "device-id") << " \n\t";
  std::string fresh = load_device_id();
  EXPECT_EQ(fresh.size(), 12u);
  EXPECT_EQ(read("device-id"), fresh);
}
