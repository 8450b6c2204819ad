// The model: qvslim's verified stream pass (driver, bit reader and writer, code tables, rate
// control, slice and block layers) as it was before the speed work, kept plain in namespace
// qvslim::model with its own state record. It is the referee that the end-to-end suite, the
// damaged-stream suite and the fuzz target hold the code in src/ against, byte for byte. Change it
// only together with an intended change of the output, or to mend a fault proven in it.
//
// The main loop: walks the stream from start code to start code, copies it to the output with
// zero runs thinned and vbv_delay patched, captures header fields and hands selected slices to the
// slice layer.
#pragma once

#include "model/driver/state.h"

namespace qvslim::model {

// Runs the whole pass over s.ifd to s.ofd; the buffers must be open (open_buffers). Returns the
// exit status at the end of the input: 0, or 1 when a read or a write failed. The buffers are
// released on return.
int stream_pass(State& s, int byte_stuff);

// Rate correction (consumed / fact_x - produced) in units of 131072 bytes. Each count is rounded
// to single precision first, then the arithmetic is done in double.
double rate_correction(const State& s);

}  // namespace qvslim::model
