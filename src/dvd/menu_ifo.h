// The menu addresses of the IFO files (--menus): after a menu VOB (VIDEO_TS.VOB, VTS_nn_0.VOB)
// was shrunk, the sectors of its VOBUs are rewritten where players read them, as libdvdread's
// ifo_types.h names the fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvd/ifo.h"

namespace qvslim {

// Rewrites a VTS IFO for its shrunk menu VOB (sectors relative to it): the cells of every PGC of
// VTSM_PGCI_UT (first_sector, last_vobu_start_sector, last_sector), VTSM_C_ADT, VTSM_VOBU_ADMAP,
// and VTSI_MAT vtstt_vobs and vts_last_sector by the sectors the menu VOB lost. False with a
// message for an address with no VOBU in the map, or a damaged table.
bool patch_vts_menu(std::vector<uint8_t>* ifo, const VobsMap& m, std::string* error);

// The same for VIDEO_TS.IFO and VIDEO_TS.VOB: VMGM_PGCI_UT, the first-play PGC's cells,
// VMGM_C_ADT, VMGM_VOBU_ADMAP (vmg_last_sector is the caller's).
bool patch_vmg_menu(std::vector<uint8_t>* ifo, const VobsMap& m, std::string* error);

}  // namespace qvslim
