/*
 * Checks the way from a PC's addresses, port, PIN and name to a QR picture that a phone can scan.
 * The text stages come first: encode_name escapes the name, and build_qr_payload puts it into the
 * URL. Then qr_geometry sets the pixel sizes, and render_qr_svg is held against them by reading
 * its SVG with regular expressions. The last test runs the whole path and needs the rsvg-convert
 * and zbarimg programs on the machine.
 */
#include "net/connect_code.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/process.h"

using namespace tamsorin;

// Escaping goes byte by byte, so a two-byte character gives two escapes. A space becomes %20 and a
// real plus sign %2B, so neither can be taken for the other.
TEST(ConnectCode, NameEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"My PC", "My%20PC"},
      {"a+b&c", "a%2Bb%26c"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"100%/?#=", "100%25%2F%3F%23%3D"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(encode_name(name), want) << name;
}

// The PIN is text, which keeps the leading zero of 042137. Addresses keep the order given, joined
// by commas, and an empty list or name leaves its key in place with nothing after the equals sign.
TEST(ConnectCode, Payload) {
  struct Case {
    std::vector<Ipv4> ips;
    uint16_t port;
    std::string pin, name, want;
  };
  const Case cases[] = {
      {{Ipv4{{192, 168, 1, 20}}},
       47321,
       "042137",
       "My PC",
       "tamsorin://connect?h=192.168.1.20&p=47321&k=042137&n=My%20PC"},
      {{Ipv4{{192, 168, 1, 20}}, Ipv4{{10, 0, 0, 5}}},
       1,
       "000000",
       "Den.PC.2",
       "tamsorin://connect?h=192.168.1.20,10.0.0.5&p=1&k=000000&n=Den.PC.2"},
      {{}, 65535, "999999", "", "tamsorin://connect?h=&p=65535&k=999999&n="},
  };
  for (const auto& c : cases) EXPECT_EQ(build_qr_payload(c.ips, c.port, c.pin, c.name), c.want);
}

TEST(ConnectCode, Geometry) {
  // modules per side -> module size, picture size (quiet zone of 4 included)
  const std::tuple<int, int, int> cases[] = {
      {21, 8, 232}, {25, 7, 231}, {33, 6, 246}, {57, 4, 260}, {101, 3, 327}, {177, 2, 370},
  };
  // The picture is (modules + 8) * module size, the 8 being the quiet zone on both sides: (21 + 8)
  // * 8 = 232. One pixel less per module would leave these pictures at 218 pixels or fewer.
  for (auto [n, s, w] : cases) {
    auto g = qr_geometry(n);
    EXPECT_EQ(g.module_px, s) << n;
    EXPECT_EQ(g.picture_px, w) << n;
    EXPECT_GE(g.picture_px, kQrMinPixels);
  }
}

namespace {

// What facts() could read from an SVG. A part that isn't found keeps its zero or empty value,
// which then fails the comparison in the test.
struct SvgFacts {
  int width = 0, height = 0;
  std::string view_box;
  std::vector<std::string> fills;
  size_t squares = 0;
  int square_px = 0;
};

SvgFacts facts(const std::string& svg) {
  SvgFacts f;
  std::smatch m;
  // Matches only if width, height and viewBox stand side by side in this order.
  if (std::regex_search(svg, m, std::regex("<svg [^>]*width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"([^\"]+)\"")))
    f.width = std::stoi(m[1]), f.height = std::stoi(m[2]), f.view_box = m[3];
  // Lower-case colours only, collected in document order, which is also the order of painting.
  const std::regex fill("fill=\"(#[0-9a-f]{6})\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), fill); it != std::sregex_iterator(); ++it)
    f.fills.push_back((*it)[1]);
  // One module as a closed path: "M32,32h8v8h-8z" starts at 32,32 and has sides of 8.
  std::regex sq("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
  // Counting starts at the dark fill, so nothing drawn before it is taken for a module. Without
  // that fill the rest is empty and the count stays 0.
  auto dark = svg.find("fill=\"#0f172a\"");
  std::string rest = dark == std::string::npos ? "" : svg.substr(dark);
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), sq); it != std::sregex_iterator(); ++it) {
    ++f.squares;
    f.square_px = std::stoi((*it)[3]);
  }
  return f;
}

}  // namespace

TEST(ConnectCode, SvgHasTheGeometryAndColours) {
  // Texts whose level-M symbols are versions 1 (21 modules), 4 (33) and 10 (57).
  const std::pair<std::string, int> cases[] = {
      {"HELLO", 21},
      {"tamsorin://connect?h=192.168.1.20&p=47321&k=042137&n=My%20PC", 33},
      {std::string(200, 'x'), 57},
  };
  for (const auto& [text, modules] : cases) {
    SCOPED_TRACE(modules);
    std::string svg = render_qr_svg(text);
    ASSERT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"));
    auto f = facts(svg);
    auto g = qr_geometry(modules);
    EXPECT_EQ(f.width, g.picture_px);
    EXPECT_EQ(f.height, g.picture_px);
    EXPECT_EQ(f.view_box, "0 0 " + std::to_string(g.picture_px) + " " + std::to_string(g.picture_px));
    // The order matters: SVG paints later shapes over earlier ones, so the white ground has to
    // come before the dark modules.
    EXPECT_EQ(f.fills, (std::vector<std::string>{"#ffffff", "#0f172a"}));
    EXPECT_EQ(f.square_px, g.module_px);
    // A lower bound, since the exact number of dark modules depends on the text: at least 34 for
    // the symbol of 33 modules per side.
    EXPECT_GT(f.squares, size_t(modules));
    EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
    EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  }
}

TEST(ConnectCode, TextTooLongForAnySymbolGivesNoPicture) {
  // A long non-ASCII name triples in the URL and no longer fits at level M.
  std::string name;
  // 400 characters of two bytes become 400 * 6 = 2400 characters in the URL, while the largest QR
  // symbol holds 2331 bytes at level M.
  for (int i = 0; i < 400; ++i) name += "\xC3\xA9";
  std::string url = build_qr_payload({Ipv4{{192, 168, 1, 2}}}, 47321, "123456", name);
  EXPECT_EQ(render_qr_svg(url), "");
  // The URL itself is complete, down to the last character of the name. It is the drawing that
  // gives up, with an empty string.
  EXPECT_TRUE(url.ends_with("%C3%A9"));
  EXPECT_EQ(url.size(), std::string("tamsorin://connect?h=192.168.1.2&p=47321&k=123456&n=").size() + 400 * 6);
}

TEST(ConnectCode, PictureDecodesToTheUrl) {
  // Drawn, rasterised and read back by an independent reader.
  test::TempDir dir;
  const std::string texts[] = {
      "tamsorin://connect?h=192.168.1.20,10.0.0.5&p=47321&k=042137&n=Den%20%C3%A9.PC",
      build_qr_payload({}, 1, "000000", std::string(120, 'z')),
  };
  for (const auto& text : texts) {
    const std::string svg_path = dir.path() + "/qr.svg", png_path = dir.path() + "/qr.png";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the converter opens it.
    std::ofstream(svg_path) << render_qr_svg(text);
    test::Child convert({"rsvg-convert", "-o", png_path, svg_path});
    auto st = convert.wait(std::chrono::seconds(30));
    ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << convert.stderr_text();
    // With --raw the reader prints the bare text without the kind of code in front, so the line
    // can be compared as it is.
    test::Child reader({"zbarimg", "--raw", "-q", png_path});
    auto line = reader.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << reader.stderr_text();
    EXPECT_EQ(*line, text);
    reader.wait();
  }
}
