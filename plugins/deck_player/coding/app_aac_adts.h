#pragma once
/* The 7-byte ADTS header (AAC-LC, no CRC) in front of one raw AAC frame: the one builder of it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the header for `payload_bytes` of frame at the rate and channel count; 7, or -1 for a
 * rate without a sampling index, a channel count outside 1..7 or a frame too long for ADTS. */
int app_aac_adts_header(uint8_t out[7], int sample_rate, int channels, int payload_bytes);
/* The sampling-frequency index of a rate, -1 when it has none. */
int app_aac_rate_index(int sample_rate);
/* Length of the ADTS frame (header included) that begins at `data`, 0 when it does not begin one. */
int app_aac_adts_frame_length(const uint8_t *data, int size);

#ifdef __cplusplus
}
#endif
