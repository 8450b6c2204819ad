// The DVD suite's own reading of VOB files, written apart from src/dvd/: the packs of a program
// stream, and the NAV packs through libdvdread's navRead_DSI/navRead_PCI. Each check compares a
// shrunk VOB stream with its input and returns the first difference it finds ("" when none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvslim {

struct TestPack {
  uint8_t id = 0;   // stream_id of the first PES packet after any system header
  uint8_t sub = 0;  // substream number of private_stream_1 and _2
  bool nav = false;
  // A damaged pack where a NAV pack was (marked by the test that damaged it): its VOBU begins
  // there, and it is kept as it is.
  bool nav_lost = false;
  uint64_t scr = 0;  // 27 MHz
  std::string raw;
  std::string video;  // the payload of its video PES packets
};

// The 2048-byte packs of a file (or of several, read as one stream).
std::vector<TestPack> read_test_packs(const std::vector<std::string>& files);

// The concatenated video payloads.
std::string video_of(const std::vector<TestPack>& packs);

// The NAV fields that depend on sector positions equal what the output's packs say: nv_pck_lbn
// (from lbn_base), nv_pck_scr, vobu_ea, the reference picture ends; the vobu_sri entries and the
// sync addresses point at the same VOBUs and packs as the input's did.
std::string check_nav_fields(const std::vector<TestPack>& in, const std::vector<TestPack>& out,
                             uint32_t lbn_base);

// Every pack other than video is in both, in the same order, byte for byte; SCRs increase by at
// least a pack's time at 10.08 Mbit/s, except where the input's restart (damaged sectors without a
// pack header left out).
std::string check_packs(const std::vector<TestPack>& in, const std::vector<TestPack>& out);

// Each VOBU's new video packs carry SCRs of the input's video packs of the same VOBU, in order.
std::string check_video_scrs(const std::vector<TestPack>& in, const std::vector<TestPack>& out);

// The reference picture end fields of a stream's NAV packs against the computation of
// check_nav_fields (for the input as dvdauthor wrote it).
std::string check_reference_ends(const std::vector<TestPack>& packs);

}  // namespace qvslim
