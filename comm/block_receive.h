/* Receiving one frame with a say in what a lone EOT means: the whole-file receiver refuses
 * it before block 0. Internal to comm/. */
#ifndef COMM_BLOCK_RECEIVE_H
#define COMM_BLOCK_RECEIVE_H

#include <stdint.h>

#include "comm/transfer.h"

/* rs_recv_block, where an EOT followed by a quiet line ends the file (ACK, RS_EOT) only when
 * `eot_ends` is non-zero; otherwise it is answered NAK and the frame awaited again. */
int16_t rs_recv_frame(TransferBuffer *buffer, int16_t timeout, int16_t eot_ends);

#endif
