#pragma once
// A key frame of the untinted natural H.264 loop coded again with a device's tint, so that the
// loop's other pictures, which only add their changes to it, carry the tint on.
#include "media_encoder.h"

#include <string>

// `base` decoded, tinted with the colours of `style` and coded at base's quantiser; `out` has the
// base's parameter sets and the new picture. False with `error` set when it cannot be made.
bool retintKey(const AccessUnit &base, VideoSize size, int fps, const PictureStyle &style, AccessUnit &out,
               std::string &error);
