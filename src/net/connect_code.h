#pragma once
// The connect URL a phone reads from the QR code, and the QR picture itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/lan_addresses.h"

namespace tamsorin {

inline constexpr std::string_view kConnectScheme = "tamsorin://connect";
inline constexpr int kQrMinPixels = 220;
inline constexpr int kQrQuietZone = 4;  // modules on each side
inline constexpr std::string_view kQrDark = "#0f172a";
inline constexpr std::string_view kQrLight = "#ffffff";

// "tamsorin://connect?h={ips}&p={port}&k={pin}&n={name}"; only the name is
// percent-encoded (every byte outside A-Z a-z 0-9 - . _ ~).
std::string build_qr_payload(const std::vector<Ipv4>& ips, uint16_t port, std::string_view pin,
                             std::string_view pc_name);

// Percent-encoding of the URL's name value.
std::string encode_name(std::string_view name);

// Pixel size of one module and of the whole picture for a symbol of
// `modules` per side: the smallest module size that makes the picture, quiet
// zone included, at least kQrMinPixels wide.
struct QrGeometry {
  int module_px;
  int picture_px;
};
QrGeometry qr_geometry(int modules);

// The text as an SVG QR code (error correction M, smallest version), or ""
// when it does not fit any symbol.
std::string render_qr_svg(std::string_view text);

}  // namespace tamsorin
