/*
 * Places a whole picture inside a target of another shape. fit_rectangle picks a centred rectangle
 * on even coordinates, and paste scales the three planes into it. The background must be complete
 * before that, because paste draws over it: it is either plain black or a tiny copy of the
 * picture, blurred, darkened and enlarged over the full target.
 */
#include "frame/fit.h"

#include <algorithm>

#include "frame/bilinear.h"
#include "frame/blur.h"
#include "frame/row_chunks.h"
#include "frame/scale.h"

namespace tamsorin {

namespace {

// The background is made at a fortieth of the target, so that blurring and
// darkening it costs next to nothing; the enlargement smooths it further.
constexpr uint64_t kBackgroundDivisor = 40;
constexpr uint64_t kBackgroundMin = 8;
constexpr uint32_t kLumaBlurPasses = 3;
constexpr uint32_t kChromaBlurPasses = 2;

// Halving the rectangle for chroma is exact because fit_rectangle returns only even values; an odd
// offset would shift colour against luma.
void paste(const I420Frame& frame, I420Frame& out, const FitRect& r) {
  const uint64_t w = out.width;
  scale_plane_into(y_plane(frame), frame.width, frame.height, y_plane(out), w, r.x, r.y, r.width, r.height);
  const uint64_t cx = r.x / 2, cy = r.y / 2, cw = r.width / 2, ch = r.height / 2;
  scale_plane_into(u_plane(frame), frame.width / 2, frame.height / 2, u_plane(out), w / 2, cx, cy, cw, ch);
  scale_plane_into(v_plane(frame), frame.width / 2, frame.height / 2, v_plane(out), w / 2, cx, cy, cw, ch);
}

}  // namespace

FitRect fit_rectangle(uint64_t sw, uint64_t sh, uint64_t w, uint64_t h, FitKind kind) {
  if (sw == 0 || sh == 0 || w < 2 || h < 2) return {};
  // The smaller ratio keeps both sides inside the target. For 1920 x 1080 into 1080 x 1920, s is
  // 0.5625 and the height 607.5, which truncates to 607 and evens to 606; y is then 1314 / 2 =
  // 657, evened to 656.
  const double s = std::min(double(w) / double(sw), double(h) / double(sh));
  // Truncation as it stands: a product just below a whole number gives the
  // number below it.
  uint64_t fw = frame_detail::clamp_to_u64(s * double(sw), w);
  uint64_t fh = frame_detail::clamp_to_u64(s * double(sh), h);
  // A very thin picture still keeps two luma samples across, hence one of chroma; a side of 0 or 1
  // would round down to nothing.
  if (kind == FitKind::Letterbox) {
    if (fw < 3) fw = 2;
    if (fh < 3) fh = 2;
  } else {
    fw = std::clamp<uint64_t>(fw, 2, w);
    fh = std::clamp<uint64_t>(fh, 2, h);
  }
  FitRect r;
  r.width = even_down(fw);
  r.height = even_down(fh);
  r.x = even_down((w - r.width) / 2);
  r.y = even_down((h - r.height) / 2);
  return r;
}

I420Frame fit_letterbox(const I420Frame& frame, uint64_t width, uint64_t height) {
  if (!has_pixels(frame)) return black_frame(width, height);
  if (width == frame.width && height == frame.height) return frame;
  I420Frame out = black_frame(width, height);
  if (out.width < 2 || out.height < 2) return out;
  paste(frame, out, fit_rectangle(frame.width, frame.height, out.width, out.height, FitKind::Letterbox));
  return out;
}

I420Frame fit_blurred(const I420Frame& frame, uint64_t width, uint64_t height) {
  const uint64_t w = even_down(width), h = even_down(height);
  if (w < 2 || h < 2) return make_frame(w, h);
  if (!has_pixels(frame)) return black_frame(w, h);
  // Equal aspect ratios, compared by cross-multiplying to avoid rounding, leave no bars, so the
  // background is skipped.
  if (frame.width * h == frame.height * w) return scale_exact(frame, w, h);

  const uint64_t bw = even_down(std::max(width / kBackgroundDivisor, kBackgroundMin));
  const uint64_t bh = even_down(std::max(height / kBackgroundDivisor, kBackgroundMin));
  I420Frame out = make_frame(w, h);
  {
    I420Frame bg = scale_cover(frame, bw, bh);
    blur_plane(y_plane(bg), bw, bh, kLumaBlurPasses);
    blur_plane(u_plane(bg), bw / 2, bh / 2, kChromaBlurPasses);
    blur_plane(v_plane(bg), bw / 2, bh / 2, kChromaBlurPasses);
    darken_plane(y_plane(bg));
    bilinear_scale_plane(y_plane(bg), bw, bh, y_plane(out), w, h);
    bilinear_scale_plane(u_plane(bg), bw / 2, bh / 2, u_plane(out), w / 2, h / 2);
    bilinear_scale_plane(v_plane(bg), bw / 2, bh / 2, v_plane(out), w / 2, h / 2);
  }
  paste(frame, out, fit_rectangle(frame.width, frame.height, w, h, FitKind::Blurred));
  return out;
}

}  // namespace tamsorin
