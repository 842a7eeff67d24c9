// Our libobs module: the camera source "ppcs_source", the grid overlay "color_source", the
// still picture "image_source" and the media file "ffmpeg_source". Loaded by the compositor from
// the data folder's "obs-plugins".
#include <obs-module.h>

#include "image_loader.h"
#include "ppcs_user_call.h"
#include "sources.h"

OBS_DECLARE_MODULE()

namespace {

void ForgetPicturesProc(void*, calldata_t* cd) { calldata_set_int(cd, "bytes", (long long)ppcs::ForgetPictures()); }

}  // namespace

MODULE_EXPORT const char* obs_module_description(void) { return "Tarnwick Vaviviz wall sources"; }

bool obs_module_load(void) {
  ppcs::RegisterPpcsSource();
  ppcs::RegisterGridColorSource();
  ppcs::RegisterImageSource();
  ppcs::RegisterFfmpegSource();
  proc_handler_add(obs_get_proc_handler(), PPCS_FORGET_PICTURES_PROC_DECL, ForgetPicturesProc, nullptr);
  return true;
}
