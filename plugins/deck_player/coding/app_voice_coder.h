#pragma once
/*
 * Voice coders: 16-bit mono PCM (machine byte order, lengths in bytes) to and from the coded forms
 * of the cameras. Decoders pass their output through the legacy noise suppressor in 10 ms blocks
 * at 8000 and 16000 Hz, so a call may answer 0 bytes and the next one more than its input gave.
 *
 * Coder types: 0 A-law encoder, 1 A-law decoder, 2 ADPCM encoder, 3 ADPCM decoder, 4/5 AAC raw
 * encoder/decoder, 6/7 AAC ADTS encoder/decoder, 8 mu-law encoder, 9 mu-law decoder.
 * A coder is used by one thread at a time; its creator destroys it.
 */
#include "app_source_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_voice_coder app_voice_coder;

enum {
  APP_VOICE_ALAW_ENCODER = 0,
  APP_VOICE_ALAW_DECODER = 1,
  APP_VOICE_ADPCM_ENCODER = 2,
  APP_VOICE_ADPCM_DECODER = 3,
  APP_VOICE_AAC_ENCODER = 4,
  APP_VOICE_AAC_DECODER = 5,
  APP_VOICE_AAC_ADTS_ENCODER = 6,
  APP_VOICE_AAC_ADTS_DECODER = 7,
  APP_VOICE_ULAW_ENCODER = 8,
  APP_VOICE_ULAW_DECODER = 9,
};

/* Null for an unknown type or when the codec state cannot be made. */
app_voice_coder *app_voice_coder_create(int type, int sample_rate);
void app_voice_coder_destroy(app_voice_coder *coder);
/* Encodes or decodes one buffer into `output`, writing at most `output_bytes`; answers the bytes
 * written (0 for a null coder or bad arguments). What does not fit is cut, never written past the
 * output: app_voice_coder_last_cut tells how many bytes of the call's output were left out.
 * `head` is the header of the frame being decoded or built: the ADPCM coders keep their state in
 * its bytes 28-31 (frame_rate = predictor, reserved30 = step index). Decoded PCM is about 2 bytes
 * per G.711 code, 4 per ADPCM byte and 2048 per mono AAC frame of the input, give or take one 10 ms
 * block the suppressor holds. AAC decoders hand back every frame of their input, AAC encoders keep
 * the samples short of a frame for the next call. */
int app_voice_coder_process(app_voice_coder *coder, app_source_frame_head *head, const uint8_t *input, int input_bytes,
                            uint8_t *output, int output_bytes);
/* Bytes of output the coder's last call left out because `output_bytes` could not hold them. */
int app_voice_coder_last_cut(const app_voice_coder *coder);
int app_voice_coder_sample_rate(const app_voice_coder *coder);
int app_voice_coder_type(const app_voice_coder *coder);
/* The coder of a camera audio type; direction 0 encode, 1 decode. Null for types without one. */
app_voice_coder *app_voice_coder_create_for_codec(int audio_type, int direction);
app_voice_coder *app_voice_coder_create_for_codec_rate(int audio_type, int sample_rate, int direction);

/* PCM bytes per coded byte (up to 15), or PCM bytes of one coded frame whatever its size (above
 * 15, AAC); 0 for a type without a coder. */
int app_voice_coder_pcm_factor(int audio_type);

#ifdef __cplusplus
}
#endif
