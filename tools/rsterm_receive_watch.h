// Counting what the receive ring had no room for. The driver drops a byte that finds its
// receive ring full and keeps no count, so rsterm puts an entry of its own in front of the
// driver's receive interrupt that sees a byte taken while the ring stays full.
#pragma once

#include <cstdint>

namespace rsterm {

// Puts the counting entry in front of the driver's receive interrupt; call after every
// successful open (the close puts back the vector found before the open).
void watch_receive_ring();

// Bytes dropped since the last call.
uint32_t take_lost_bytes();

}  // namespace rsterm
