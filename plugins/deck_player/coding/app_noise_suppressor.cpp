/*
 * Runs 16-bit PCM through the WebRTC noise suppressor in 10 ms blocks. Each run writes its input
 * to a byte ring, takes whole blocks out, processes them as floats and writes them back as 16-bit
 * samples. A rest shorter than a block stays in the ring for the next run, so one suppressor
 * belongs to one continuous stream.
 */
#include "app_noise_suppressor.h"

#include "sock/ring_buffer.h"

#include <stdlib.h>
#include <string.h>

// The library ships no header for its legacy C interface; these are its exported 0.3 signatures.
extern "C" {
typedef struct NsHandleT NsHandle;
NsHandle *WebRtcNs_Create();
void WebRtcNs_Free(NsHandle *handle);
int WebRtcNs_Init(NsHandle *handle, uint32_t fs);
int WebRtcNs_set_policy(NsHandle *handle, int mode);
void WebRtcNs_Analyze(NsHandle *handle, const float *frame);
void WebRtcNs_Process(NsHandle *handle, const float *const *in, size_t num_bands, float *const *out);
}

struct app_noise_suppressor {
  NsHandle *ns;
  RingBuffer ring;
  uint8_t *storage;
  size_t block;  // bytes of 10 ms
};

app_noise_suppressor *app_noise_suppressor_create(int rate, int policy) {
  if (rate != 8000 && rate != 16000) return nullptr;
  auto *s = static_cast<app_noise_suppressor *>(calloc(1, sizeof(app_noise_suppressor)));
  if (!s) return nullptr;
  size_t ringBytes = rate == 8000 ? 4096 : 8192;
  // 16000 Hz gives 160 samples or 320 bytes, 8000 Hz gives 80 samples or 160 bytes; the arrays of
  // 160 in the run function hold the larger block.
  s->block = size_t(rate / 100) * 2;
  s->storage = static_cast<uint8_t *>(malloc(ringBytes));
  s->ns = WebRtcNs_Create();
  // The order matters: the null checks come before the calls that use the handle and the storage.
  if (!s->storage || !s->ns || WebRtcNs_Init(s->ns, uint32_t(rate)) != 0 || WebRtcNs_set_policy(s->ns, policy) != 0 ||
      !ring_buffer_init(&s->ring, s->storage, ringBytes)) {
    app_noise_suppressor_destroy(s);
    return nullptr;
  }
  return s;
}

void app_noise_suppressor_destroy(app_noise_suppressor *s) {
  if (!s) return;
  if (s->ns) WebRtcNs_Free(s->ns);
  free(s->storage);
  free(s);
}

size_t app_noise_suppressor_held(const app_noise_suppressor *s) { return s ? ring_buffer_data_len(&s->ring) : 0; }

size_t app_noise_suppressor_run(app_noise_suppressor *s, const uint8_t *pcm, size_t bytes, uint8_t *out,
                                size_t outBytes) {
  size_t written = 0, fed = 0;
  int16_t block[160];
  float in[160], processed[160];
  size_t samples = s->block / 2;
  // What the output can still take, counting what the ring holds already.
  size_t room = outBytes - outBytes % s->block;
  size_t held = ring_buffer_data_len(&s->ring);
  // Compares by subtraction so that held + bytes cannot wrap. With 320-byte blocks and outBytes
  // 1000, room is 960; if 100 bytes are held, at most 860 new ones are taken.
  if (bytes > room || held > room - bytes) bytes = room > held ? room - held : 0;
  while (fed < bytes || ring_buffer_data_len(&s->ring) >= s->block) {
    fed += ring_buffer_write(&s->ring, pcm + fed, bytes - fed);
    while (ring_buffer_data_len(&s->ring) >= s->block && written + s->block <= outBytes) {
      ring_buffer_read(&s->ring, block, s->block);
      // The floats keep the 16-bit scale; they are not brought to -1..1.
      for (size_t i = 0; i < samples; ++i) in[i] = float(block[i]);
      const float *bands[1] = {in};
      float *outBands[1] = {processed};
      WebRtcNs_Analyze(s->ns, in);
      WebRtcNs_Process(s->ns, bands, 1, outBands);
      for (size_t i = 0; i < samples; ++i) {
        float v = processed[i];
        // Clamped before the cast, because converting a float outside the int16_t range is
        // undefined.
        block[i] = int16_t(v > 32767.f ? 32767 : v < -32768.f ? -32768 : v);
      }
      memcpy(out + written, block, s->block);
      written += s->block;
    }
    // Without this a block that no longer fits `out` would stay in the ring and keep the outer
    // loop running forever.
    if (written + s->block > outBytes) break;
  }
  return written;
}
