// The main loop: walks the stream from start code to start code, copies it to the output with
// zero runs thinned and vbv_delay patched, captures header fields and hands selected slices to the
// slice layer.
#pragma once

#include "state/state.h"

namespace qvslim {

// Runs the whole pass over s.ifd to s.ofd (or through the hooks of the state record); the buffers
// must be open (open_buffers). Returns the exit status at the end of the input: 0, or 1 when a read
// or a write failed. The buffers stay the caller's, to release with close_buffers.
int stream_pass(State& s, int byte_stuff);

}  // namespace qvslim
