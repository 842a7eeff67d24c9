// Our libobs module: the camera source "ppcs_source", the grid overlay "color_source", the
// still picture "image_source" and the media file "ffmpeg_source". Loaded by the compositor from
// the data folder's "obs-plugins".
#include <obs-module.h>

#include "sources.h"

OBS_DECLARE_MODULE()

MODULE_EXPORT const char* obs_module_description(void) { return "Tarnwick Vaviviz wall sources"; }

bool obs_module_load(void) {
  ppcs::RegisterPpcsSource();
  ppcs::RegisterGridColorSource();
  ppcs::RegisterImageSource();
  ppcs::RegisterFfmpegSource();
  return true;
}
