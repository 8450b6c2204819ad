// The quality mode's report of its pictures: the CSV as a table of cases, and the SVG chart drawn
// by a real renderer (rsvg-convert) and looked at: a chart of pictures is no blank page.
#include "run/picture_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::vector<PictureStat> kPictures = {
    {0, 'I', 120000, 90000, 4.0, 6.5, 38.25},
    {1, 'B', 30000, 9000, 8.0, 20.0, 33.5},
    {2, 'P', 60000, 30000, 6.0, 9.0, 35.125},
};

TEST(PictureStats, CsvHasOneLineAPicture) {
  EXPECT_EQ(stats_csv(kPictures),
            "picture,type,input_bytes,output_bytes,quantiser_in,quantiser_out,y_psnr\n"
            "0,I,120000,90000,4.00,6.50,38.250\n"
            "1,B,30000,9000,8.00,20.00,33.500\n"
            "2,P,60000,30000,6.00,9.00,35.125\n");
  EXPECT_EQ(stats_csv({}),
            "picture,type,input_bytes,output_bytes,quantiser_in,quantiser_out,"
            "y_psnr\n");
}

// Pixels of the rendered chart that are not white, in a grey picture of it.
size_t inked_pixels(const std::string& svg, const std::string& dir, std::string* error) {
  const std::string in = dir + "/chart.svg", png = dir + "/chart.png";
  if (!write_text_file(in, svg, error)) return 0;
  const RunResult r = run_process({find_program("rsvg-convert"), "-o", png, in});
  if (r.status != 0) {
    *error = "rsvg-convert: " + r.err;
    return 0;
  }
  const RunResult grey = run_process({find_program("ffmpeg"), "-v", "error", "-i", png, "-f",
                                      "rawvideo", "-pix_fmt", "gray", "-"});
  if (grey.status != 0 || grey.out.size() != 1000u * 620u) {
    *error = "ffmpeg could not read the chart: " + grey.err;
    return 0;
  }
  size_t inked = 0;
  for (const char c : grey.out) inked += static_cast<unsigned char>(c) < 200;
  return inked;
}

TEST(PictureStats, SvgRendersToAChartOfThePictures) {
  for (const char* tool : {"rsvg-convert", "ffmpeg"}) {
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string dir = make_temp_dir();
  std::vector<PictureStat> many;
  for (uint64_t k = 0; k < 250; ++k) {
    const char type = k % 12 == 0 ? 'I' : k % 3 == 0 ? 'P' : 'B';
    many.push_back(
        {k, type, 20000 + 3000 * (k % 7), 8000 + 1000 * (k % 5), 5, 9, 34.0 + double(k % 9) / 2});
  }
  std::string error;
  const size_t empty = inked_pixels(stats_svg({}, "nothing"), dir, &error);
  ASSERT_TRUE(error.empty()) << error;
  const size_t few = inked_pixels(stats_svg(kPictures, "a <title> & \"quotes\""), dir, &error);
  ASSERT_TRUE(error.empty()) << error;
  const size_t full = inked_pixels(stats_svg(many, "250 pictures"), dir, &error);
  ASSERT_TRUE(error.empty()) << error;
  // Frames and labels alone ink little; the bars of three large pictures, and of 250, much more.
  EXPECT_GT(empty, 1000u);
  EXPECT_GT(few, empty + 20000);
  EXPECT_GT(full, empty + 20000);
  run_process({"/bin/rm", "-r", dir});
}

}  // namespace
}  // namespace qvslim
