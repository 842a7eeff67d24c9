#pragma once
/*
 * A recording file (".zr") as an MP4 file: one video track per camera channel, copied packet by
 * packet (H.264, or H.265 tagged "hvc1"), and one mono AAC track at 16000 Hz made from the camera's
 * audio. The file is written as the target plus ".part" and renamed when finished, so the target
 * never holds a partial file. Runs on the caller's thread.
 */
#ifdef __cplusplus
extern "C" {
#endif

/* `channel` 255 converts channels 0 to 3, any other value that channel only. Width and height 0
 * keep each channel's own size; other values re-encode every picture at that size. 0 when the file
 * is written, -1 on failure (logged; nothing is left at the target). */
int app_source_save_mp4(const char *source, const char *target, int channel, int width, int height);

#ifdef __cplusplus
}
#endif
