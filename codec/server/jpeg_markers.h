// Where a JPEG made by the compressor splits into the three parts the wire
// carries: header (start of image up to the first Huffman table), tables (up
// to the start of scan) and scan data (to the end of image).
#pragma once

#include <cstdint>

#include "foundation/io/netbuf.h"

namespace vask {

struct jpeg_marker_offsets {
    uint32_t sof_height = 0; // the 16-bit image height of the start of frame; the width follows
    uint32_t tables = 0;     // the first Huffman table's marker
    uint32_t scan = 0;       // the start-of-scan marker
};

// Reads the netbuf's pieces as one byte sequence, up to the start of scan.
// Throws tarq::exception "Not a JPEG file", "Erroneous JPEG marker length",
// "Bogus SOF marker length" or "Premature EOF in JPEG file" (also for a JPEG
// that ends without a start of scan).
jpeg_marker_offsets jpeg_scan_markers(const netbuf& jpeg);

} // namespace vask
