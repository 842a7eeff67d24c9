#pragma once
/* Voice coders of the camera audio types. */
#ifdef __cplusplus
extern "C" {
#endif

/* PCM bytes per coded byte (up to 15), or PCM bytes of one coded frame whatever its size (above
 * 15, AAC); 0 for a type without a coder. */
int app_voice_coder_pcm_factor(int audio_type);

#ifdef __cplusplus
}
#endif
