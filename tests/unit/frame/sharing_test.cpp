// Which picture loops wake the shared workers. At 30 pictures a second a
// woken worker costs more CPU time than it saves on any picture the program
// makes, so those stay on the calling thread; only larger ones are shared.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frame/fit.h"
#include "frame/rgb.h"
#include "frame/rotate.h"
#include "frame/scale.h"
#include "frame_testing.h"
#include "util/parallel.h"

namespace tamsorin {
namespace {

struct Case {
  std::string what;
  std::function<void()> op;
};

// How many loops each case handed to the workers.
std::vector<size_t> loops_shared(const std::vector<Case>& cases) {
  std::vector<size_t> shared;
  for (const Case& c : cases) {
    const size_t before = parallel_detail::shared_loops();
    c.op();
    shared.push_back(parallel_detail::shared_loops() - before);
  }
  return shared;
}

TEST(PictureLoops, PicturesOfTheProgramsSizesStayOnTheCaller) {
  const I420Frame hd = test::random_frame(1920, 1080, 1), uhd = test::random_frame(3840, 2160, 2),
                  portrait = test::random_frame(2160, 3840, 3);
  std::vector<uint8_t> bgr;
  const std::vector<Case> cases{
      {"1080p to BGR", [&] { to_rgb24(hd, bgr, true); }},
      {"4K to BGR", [&] { to_rgb24(uhd, bgr, true); }},
      {"portrait 4K turned a quarter", [&] { (void)rotate_frame(portrait, 90, false, false); }},
      {"4K turned half, mirrored", [&] { (void)rotate_frame(uhd, 180, true, false); }},
      {"4K flipped", [&] { (void)rotate_frame(uhd, 0, false, true); }},
      {"portrait 4K covering 4K", [&] { (void)scale_cover(portrait, 3840, 2160); }},
      {"portrait 4K over its blur", [&] { (void)fit_blurred(portrait, 3840, 2160); }},
      {"4K shrunk for the preview", [&] { (void)fit_letterbox(uhd, 1280, 720); }},
  };
  const auto shared = loops_shared(cases);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shared[i], 0u) << cases[i].what;
}

TEST(PictureLoops, LargerPicturesAreSharedOut) {
  if (parallel_width() < 2) GTEST_SKIP() << "one processor";
  const I420Frame big = test::random_frame(4096, 3072, 4), bigger = test::random_frame(6144, 4096, 5);
  std::vector<uint8_t> bgr;
  const std::vector<Case> cases{
      {"4096x3072 to BGR", [&] { to_rgb24(big, bgr, true); }},
      {"6144x4096 turned a quarter", [&] { (void)rotate_frame(bigger, 90, false, false); }},
  };
  const auto shared = loops_shared(cases);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shared[i], 1u) << cases[i].what;
}

}  // namespace
}  // namespace tamsorin
