#include "shrink/dvd_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "dvd/vob_pass.h"

namespace qvslim {

int check_vob_input(const std::string& input, bool* nav, std::string* error, uint64_t* nav_packs,
                    VobScan* scan_out) {
  *nav = false;
  struct stat st;
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;  // said by the probe
  VobScan scan;
  if (!scan_vob(input, &scan, error)) return 1;
  if (scan.scrambled >= 0) {
    *error = "Input " + input + " is scrambled (CSS) from sector " +
             std::to_string(scan.scrambled) + ": decrypt it first";
    return 1;
  }
  *nav = scan.packs && scan.nav;
  if (scan_out != nullptr) *scan_out = scan;
  if (nav_packs != nullptr) *nav_packs = *nav ? scan.nav_packs : 0;
  return 0;
}

bool run_vob_pass(const PassSettings& p, int out_fd, PassResult* r, std::string* error) {
  if (out_fd >= 0 && ::lseek(out_fd, 0, SEEK_CUR) < 0) {
    *error = "Cannot write output " + p.output +
             " as a DVD VOB: the NAV packs are completed at the end, so it must be a file";
    return false;
  }
  DvdPassSettings ds;
  ds.inputs = {p.input};
  ds.factor = p.factor;
  ds.quality = p.quality;
  ds.vobu_starts = p.vobu_starts;
  ds.progress = p.progress;
  if (p.progress != nullptr) {
    struct stat st;
    p.progress->begin_pass(p.pass, p.expected_passes,
                           ::stat(p.input.c_str(), &st) == 0 ? st.st_size : 0);
  }
  SectorSink sink(out_fd);
  DvdPassResult dr;
  if (!run_dvd_pass(ds, &sink, &dr, error)) {
    const std::string bare = "Cannot write output: ";
    if (error->rfind(bare, 0) == 0) {
      *error = "Cannot write output " + p.output + ": " + error->substr(bare.size());
    }
    return false;
  }
  *r = dr.bytes;
  if (p.progress != nullptr && dr.vobus_untimed > 0) {
    std::fprintf(stderr, "[qvshrink] %llu VOBUs keep the PTS/DTS of their first picture only\n",
                 static_cast<unsigned long long>(dr.vobus_untimed));
  }
  return true;
}

}  // namespace qvslim
