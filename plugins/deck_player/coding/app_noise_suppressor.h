#pragma once
// The decoders' noise suppression: the legacy suppressor of webrtc-audio-processing on 10 ms
// blocks, fed through a byte ring so that decoded PCM of any length comes out in whole blocks.
#include <stddef.h>
#include <stdint.h>

struct app_noise_suppressor;

// Null when the rate is not 8000 or 16000 or the suppressor cannot be made.
app_noise_suppressor *app_noise_suppressor_create(int sample_rate, int policy);
void app_noise_suppressor_destroy(app_noise_suppressor *ns);
// Feeds `bytes` of PCM and writes every whole processed block that fits `out_bytes` to `out`;
// answers the bytes written. PCM that does not fit the ring at once goes through in pieces; PCM
// that would give more blocks than `out` holds is dropped (feed at most `out_bytes` less
// app_noise_suppressor_held to lose nothing).
size_t app_noise_suppressor_run(app_noise_suppressor *ns, const uint8_t *pcm, size_t bytes, uint8_t *out,
                                size_t out_bytes);
// PCM bytes fed but not yet given back (less than one 10 ms block between runs).
size_t app_noise_suppressor_held(const app_noise_suppressor *ns);
