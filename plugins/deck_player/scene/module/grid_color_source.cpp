// "color_source": a plain colour rectangle ("width", "heigh", "color" ABGR), or with
// "draw_type" 1 the grid overlay of a page scene: lines along the edges of the cell boxes that
// the compositor hands over in a ppcs_grid_record through the user call.
#include <graphics/vec4.h>
#include <obs-module.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "content_serial.h"
#include "ppcs_user_call.h"
#include "sources.h"

namespace ppcs {
namespace {

struct GridSource {
  obs_source_t* source = nullptr;
  // Read through obs_source_get_width/height on any thread; the graphics thread's deferred
  // update writes them.
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  uint32_t color = 0;
  int drawType = 0;
  std::mutex mutex;  // guards record and linesStale against the user call on another thread
  ppcs_grid_record* record = nullptr;
  bool linesStale = true;
  // The record's lines as triangles, made on the graphics thread when the record changed: one
  // draw for the whole grid. (A sprite per line re-uploads libobs's sprite buffer for every
  // line, and a software renderer waits for the previous draw at each upload.)
  gs_vertbuffer_t* lines = nullptr;
  uint32_t lineVertices = 0;
  std::atomic<uint64_t> serial{0};  // records and settings taken (see PPCS_CONTENT_SERIAL_PROC)
};

void UserProc(void* data, calldata_t* cd) {
  auto* s = static_cast<GridSource*>(data);
  auto* record = static_cast<ppcs_grid_record*>(calldata_ptr(cd, "data"));
  if (record && record->count > PPCS_GRID_MAX_CELLS) record->count = PPCS_GRID_MAX_CELLS;
  ppcs_grid_record* old;
  {
    std::lock_guard lock(s->mutex);
    old = s->record;
    s->record = record;
    s->linesStale = true;
  }
  ++s->serial;
  bfree(old);
  calldata_set_int(cd, "result", PPCS_USER_OK);
}

void Update(void* data, obs_data_t* settings) {
  auto* s = static_cast<GridSource*>(data);
  s->width = uint32_t(obs_data_get_int(settings, "width"));
  s->height = uint32_t(obs_data_get_int(settings, "heigh"));
  s->color = uint32_t(obs_data_get_int(settings, "color"));
  s->drawType = int(obs_data_get_int(settings, "draw_type"));
  ++s->serial;
}

void ContentSerialProc(void* data, calldata_t* cd) {
  calldata_set_int(cd, "serial", (long long)static_cast<GridSource*>(data)->serial.load());
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  auto* s = new GridSource;
  s->source = source;
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_USER_PROC_DECL, UserProc, s);
  proc_handler_add(obs_source_get_proc_handler(source), PPCS_CONTENT_SERIAL_PROC_DECL, ContentSerialProc, s);
  Update(s, settings);
  return s;
}

void Destroy(void* data) {
  auto* s = static_cast<GridSource*>(data);
  if (s->lines) {
    obs_enter_graphics();
    gs_vertexbuffer_destroy(s->lines);
    obs_leave_graphics();
  }
  bfree(s->record);
  delete s;
}

void DrawRect(float x, float y, float w, float h) {
  if (w <= 0.0f || h <= 0.0f) return;
  gs_matrix_push();
  gs_matrix_translate3f(x, y, 0.0f);
  gs_draw_sprite(nullptr, 0, uint32_t(std::lround(w)), uint32_t(std::lround(h)));
  gs_matrix_pop();
}

// Two triangles covering what DrawRect covers.
void AddRect(std::vector<vec3>* points, float x, float y, float w, float h) {
  if (w <= 0.0f || h <= 0.0f) return;
  const float r = x + float(std::lround(w)), b = y + float(std::lround(h));
  const float corners[6][2] = {{x, y}, {r, y}, {x, b}, {r, y}, {r, b}, {x, b}};
  for (const auto& c : corners) {
    vec3 p;
    vec3_set(&p, c[0], c[1], 0.0f);
    points->push_back(p);
  }
}

// Graphics thread, `mutex` held.
void MakeLines(GridSource* s) {
  s->linesStale = false;
  if (s->lines) gs_vertexbuffer_destroy(s->lines);
  s->lines = nullptr;
  s->lineVertices = 0;
  if (!s->record) return;
  // Lines of about one pixel per 540 canvas rows, drawn just inside every cell edge, so two
  // neighbouring cells make one line of twice that width between them.
  const float t = std::max(1.0f, std::round(float(s->height) / 540.0f));
  std::vector<vec3> points;
  for (uint32_t i = 0; i < s->record->count; ++i) {
    const matrix4& m = s->record->cells[i].box_transform;
    const float x = m.t.x, y = m.t.y, w = m.x.x, h = m.y.y;
    AddRect(&points, x, y, w, t);
    AddRect(&points, x, y + h - t, w, t);
    AddRect(&points, x, y, t, h);
    AddRect(&points, x + w - t, y, t, h);
  }
  if (points.empty()) return;
  gs_vb_data* vb = gs_vbdata_create();
  vb->num = points.size();
  vb->points = static_cast<vec3*>(bmemdup(points.data(), sizeof(vec3) * points.size()));
  s->lines = gs_vertexbuffer_create(vb, 0);
  if (s->lines) s->lineVertices = uint32_t(points.size());
}

void Render(void* data, gs_effect_t*) {
  auto* s = static_cast<GridSource*>(data);
  gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
  gs_eparam_t* color = gs_effect_get_param_by_name(solid, "color");
  vec4 c;
  vec4_from_rgba(&c, s->color);
  gs_effect_set_vec4(color, &c);
  std::lock_guard lock(s->mutex);
  if (s->drawType == 1 && s->linesStale) MakeLines(s);
  while (gs_effect_loop(solid, "Solid")) {
    if (s->drawType != 1) {
      DrawRect(0, 0, float(s->width), float(s->height));
      continue;
    }
    if (!s->lines) continue;
    gs_load_vertexbuffer(s->lines);
    gs_load_indexbuffer(nullptr);
    gs_draw(GS_TRIS, 0, s->lineVertices);
  }
  gs_load_vertexbuffer(nullptr);
}

uint32_t Width(void* data) { return static_cast<GridSource*>(data)->width; }
uint32_t Height(void* data) { return static_cast<GridSource*>(data)->height; }
const char* GetName(void*) { return "Colour or grid"; }

}  // namespace

void RegisterGridColorSource() {
  obs_source_info info{};
  info.id = "color_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = Update;
  info.video_render = Render;
  info.get_width = Width;
  info.get_height = Height;
  obs_register_source(&info);
}

}  // namespace ppcs
