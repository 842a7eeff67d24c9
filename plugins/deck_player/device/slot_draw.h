#pragma once
// Drawing a source into a render target and reading its rows back, for slot textures and
// snapshots. Call inside the graphics context.
#include <obs.h>

#include <cstdint>
#include <cstring>

namespace deck_player {

inline gs_color_space SourceSpace(obs_source* source) {
  const gs_color_space preferred[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};
  gs_color_space space = obs_source_get_color_space(source, 3, preferred);
  return space == GS_CS_709_EXTENDED ? GS_CS_709_SCRGB : space;
}

// Renders `draw` into `target` (width x height) and copies the rows into `out` through
// `staging`. False when a step fails.
template <typename Draw>
bool RenderInto(gs_texrender_t* target, gs_stagesurf_t* staging, obs_source* source, uint32_t width, uint32_t height,
                bool opaque, uint8_t* out, Draw draw) {
  gs_texrender_reset(target);
  if (!gs_texrender_begin_with_color_space(target, width, height, SourceSpace(source))) return false;
  vec4 clear;
  vec4_set(&clear, 0.0f, 0.0f, 0.0f, opaque ? 1.0f : 0.0f);
  gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
  gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  obs_source_inc_showing(source);
  gs_matrix_push();
  draw();
  gs_matrix_pop();
  obs_source_dec_showing(source);
  gs_blend_state_pop();
  gs_texrender_end(target);
  gs_stage_texture(staging, gs_texrender_get_texture(target));
  uint8_t* data = nullptr;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(staging, &data, &linesize)) return false;
  for (uint32_t y = 0; y < height; ++y)
    memcpy(out + size_t(y) * width * 4, data + size_t(y) * linesize, size_t(width) * 4);
  gs_stagesurface_unmap(staging);
  return true;
}

}  // namespace deck_player
