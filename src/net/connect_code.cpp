/*
 * Builds the connect URL and draws it as a QR code in SVG. build_qr_payload joins the addresses,
 * port, PIN and encoded name into the text; render_qr_svg turns a text into segments, encodes them
 * and uses qr_geometry to scale the symbol to whole pixels. The functions share no state.
 */
#include "net/connect_code.h"

#include <algorithm>
#include <optional>
#include <qrcodegen.hpp>
#include <stdexcept>

namespace tamsorin {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::vector<qrcodegen::QrSegment> segments_of(std::string_view text) {
  // The mode-choosing helper reads a C string; a text with a NUL in it goes
  // in as bytes so that nothing after the NUL is lost.
  if (text.find('\0') != std::string_view::npos)
    return {qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end()))};
  // The temporary string supplies the terminating NUL that a string_view does not promise.
  return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes: "My PC" gives "My%20PC" and
// "é" gives "%C3%A9". The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127.
std::string encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Without addresses the h value is empty, but the key stays in the URL.
std::string build_qr_payload(const std::vector<Ipv4>& ips, uint16_t port, std::string_view pin,
                             std::string_view pc_name) {
  std::string h;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) h += ',';
    h += ips[i].to_string();
  }
  std::string out(kConnectScheme);
  out += "?h=" + h;
  out += "&p=" + std::to_string(port);
  out += "&k=";
  out += pin;
  out += "&n=" + encode_name(pc_name);
  return out;
}

QrGeometry qr_geometry(int modules) {
  const int full = modules + 2 * kQrQuietZone;
  // Division rounded up. For 21 modules full is 29 and (220 + 28) / 29 gives 8, so the picture is
  // 232 pixels wide; 7 would give only 203.
  const int s = std::max(1, (kQrMinPixels + full - 1) / full);
  return {s, s * full};
}

std::string render_qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  std::optional<QrCode> qr;
  try {
    // Exactly level M: the library would otherwise raise the level when the
    // symbol size allows it.
    qr.emplace(QrCode::encodeSegments(segments_of(text), QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION,
                                      -1, false));
  } catch (const std::length_error&) {
    return "";
  }
  const int n = qr->getSize();
  const auto [s, w] = qr_geometry(n);
  const std::string ws = std::to_string(w), ss = std::to_string(s);

  std::string svg;
  svg.reserve(64 * 1024);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + ws + "\" height=\"" + ws +
         "\" viewBox=\"0 0 " + ws + " " + ws + "\" shape-rendering=\"crispEdges\">";
  svg += "<path fill=\"";
  svg += kQrLight;
  // This light square covers the whole picture, quiet zone included, so the loop below draws only
  // the dark modules.
  svg += "\" d=\"M0,0h" + ws + "v" + ws + "h-" + ws + "z\"/>";
  svg += "<path fill=\"";
  svg += kQrDark;
  svg += "\" d=\"";
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!qr->getModule(x, y)) continue;
      svg += 'M';
      // One closed square per dark module, shifted by the quiet zone: with 8-pixel modules, the
      // one at 0,0 becomes "M32,32h8v8h-8z".
      svg += std::to_string((x + kQrQuietZone) * s);
      svg += ',';
      svg += std::to_string((y + kQrQuietZone) * s);
      svg += 'h' + ss + 'v' + ss + "h-" + ss + 'z';
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace tamsorin
