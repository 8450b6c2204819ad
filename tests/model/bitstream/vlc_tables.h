// Variable-length code tables of ISO/IEC 13818-2 Annex B (Tables B-1 to B-4, B-9 to B-15).
// Reader tables map a window of the next k stream bits (minus the table's offset) to a value and
// a code length; writer tables map a value to a code and its length. All of them are derived at
// compile time from the Annex B code lists in vlc_codes.h.
#pragma once

#include <cstdint>

namespace qvslim::model {

// macroblock_type flags (Tables B-2 to B-4), also the low five bits of macroblock_modes.
inline constexpr int MODE_INTRA = 0x01;
inline constexpr int MODE_PATTERN = 0x02;
inline constexpr int MODE_BACKWARD = 0x04;
inline constexpr int MODE_FORWARD = 0x08;
inline constexpr int MODE_QUANT = 0x10;
inline constexpr int MODE_DCT_FIELD = 0x20;
inline constexpr int MODE_MOTION_TYPE = 0xC0;
inline constexpr int MOTION_FIELD = 0x40;
inline constexpr int MOTION_FRAME = 0x80;
inline constexpr int MOTION_16X8 = 0x80;
inline constexpr int MOTION_DUAL_PRIME = 0xC0;

// DCT markers in DCTtab::run.
inline constexpr uint8_t kDctEscape = 65;
inline constexpr uint8_t kDctEnd = 129;  // end of block, or no code when len is 0

struct VLCtable {
  uint8_t code;
  int8_t len;
  bool operator==(const VLCtable&) const = default;
};
struct MBtab {
  uint8_t modes;
  uint8_t len;
  bool operator==(const MBtab&) const = default;
};
struct MVtab {
  uint8_t delta;
  uint8_t len;
  bool operator==(const MVtab&) const = default;
};
struct DMVtab {
  int8_t dmv;
  uint8_t len;
  bool operator==(const DMVtab&) const = default;
};
struct CBPtab {
  uint8_t cbp;
  uint8_t len;
  bool operator==(const CBPtab&) const = default;
};
struct DCtab {
  uint8_t size;
  uint8_t len;
  bool operator==(const DCtab&) const = default;
};
struct DCTtab {
  uint8_t run;
  uint8_t level;
  uint8_t len;
  bool operator==(const DCTtab&) const = default;
};
struct MBAtab {
  uint8_t mba;
  uint8_t len;
  bool operator==(const MBAtab&) const = default;
};

// Reader tables.
extern const MBtab MB_I[2];
extern const MBtab MB_P[32];
extern const MBtab MB_B[64];
extern const MBAtab MBA_5[30];
extern const MBAtab MBA_11[104];
extern const CBPtab CBP_7[112];
extern const CBPtab CBP_9[64];
extern const MVtab MV_4[8];
extern const MVtab MV_10[48];
extern const DMVtab DMV_2[4];
extern const DCtab DC_lum_5[31];
extern const DCtab DC_chrom_5[31];
extern const DCtab DC_long[32];
extern const DCTtab DCT_B14AC_5[27];
extern const DCTtab DCT_B14DC_5[27];
extern const DCTtab DCT_B14_8[36];
extern const DCTtab DCT_B14_10[8];
extern const DCTtab DCT_B15_8[252];
extern const DCTtab DCT_B15_10[8];
extern const DCTtab DCT_13[48];
extern const DCTtab DCT_15[48];
extern const DCTtab DCT_16[32];

// Writer tables.
extern const VLCtable mbtypetab[3][32];
extern const VLCtable cbptable[64];
extern const VLCtable dct_code_tab1[2][40];
extern const VLCtable dct_code_tab2[30][5];
extern const VLCtable dct_code_tab1a[2][40];
extern const VLCtable dct_code_tab2a[30][5];

}  // namespace qvslim::model
