#pragma once
// AAC-LC coders of the voice coder family (coder types 4 to 7) on FFmpeg's native "aac" encoder
// and decoder, mono.
#include <stdint.h>

struct app_voice_aac;

// Null when the codec cannot be opened. `adts`: frames carry ADTS headers.
app_voice_aac *app_voice_aac_create(bool encoder, bool adts, int sample_rate);
void app_voice_aac_destroy(app_voice_aac *aac);
// Encoder: 16-bit PCM in; every finished frame out (samples the encoder did not take yet are kept
// for the next call). Decoder: raw access unit, or ADTS frames, in; the PCM of every frame out
// (interleaved); a frame of more than 8 channels is refused. Writes at most `out_bytes`: a frame
// that does not fit is left out and its bytes added to `*cut`.
int app_voice_aac_process(app_voice_aac *aac, const uint8_t *in, int bytes, uint8_t *out, int out_bytes, int *cut);
// Channels of the last decoded frame (1 before any).
int app_voice_aac_channels(const app_voice_aac *aac);
