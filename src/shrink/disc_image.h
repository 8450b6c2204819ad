// DVD-Video ISO images in folder mode: an image as the input (its VIDEO_TS files found by
// libdvdread's UDF reader and copied out into the run's temporary folder), and an image as the
// output (the finished folder made into UDF with the ISO 9660 bridge by genisoimage -dvd-video).
#pragma once

#include <string>

#include "dvd/folder.h"

namespace qvslim {

// Whether the name ends in .iso, in any case.
bool ends_with_iso(const std::string& name);

// An ISO 9660 or UDF image: a regular file whose name ends in .iso, or with the volume
// descriptor of either at sector 16.
bool is_disc_image(const std::string& input);

// Folder mode where the input is an image or the output's name ends in .iso (o.work unused);
// overwrite (-y) lets an image replace an existing file. Returns the exit status (0, or 1 with a
// message said).
int shrink_disc(const FolderOptions& o, bool overwrite);

}  // namespace qvslim
