/*
 * Draws a synthetic street with cars and a walker into planar YUV frames whose chroma has half the
 * width and height. The constructor does the costly work once: it paints a street slightly wider
 * than the picture in RGB, converts it to planes and fills a table of noise. For each picture,
 * paint copies a window of those planes, draws the moving shapes over it and adds grain, without
 * changing the scene. Movement depends on the index modulo the loop length, so it closes into a
 * cycle. The tint functions are a separate step that shifts the chroma of rows already painted.
 */
#include "natural_picture.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using camera_sim::Rgb;

// A fixed hash: the same inputs give the same bits, so textures and grain come out alike on every
// run. It relies on unsigned arithmetic wrapping around.
uint32_t mix(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  return h ^ (h >> 15);
}

// Smooth lattice noise in [-1, 1], `cell` pixels a cell.
double valueNoise(double x, double y, double cell, uint32_t seed) {
  x /= cell;
  y /= cell;
  // Floor, not truncation, keeps the fractions in [0, 1) for negative coordinates as well.
  int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  double fx = x - x0, fy = y - y0;
  auto at = [&](int i, int j) {
    // Maps the low 16 bits onto the range: 0 becomes -1 and 65535 becomes 1.
    return double(mix(uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u, seed) & 0xFFFF) / 32767.5 - 1;
  };
  // Eases the blend so that its slope is zero at lattice points and no cell edges show: 0.25
  // becomes about 0.16, 0.5 stays 0.5.
  double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * sx;
  double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * sx;
  return top + (bottom - top) * sy;
}

// Several octaves, finest `cell` pixels.
double detail(double x, double y, double cell, uint32_t seed) {
  // The weights add up to 1, which keeps the sum in [-1, 1]; separate seeds keep the octaves from
  // lining up.
  return 0.5 * valueNoise(x, y, cell * 8, seed) + 0.3 * valueNoise(x, y, cell * 3, seed + 1) +
         0.2 * valueNoise(x, y, cell, seed + 2);
}

uint8_t clampByte(int v, int low = 0, int high = 255) { return uint8_t(v < low ? low : v > high ? high : v); }

Rgb shade(Rgb c, double by) { return {int(c.r * by), int(c.g * by), int(c.b * by)}; }

}  // namespace

// Limited-range BT.709: black gives 16, 128, 128 and white 235, 128, 128. The clamp also catches
// colours that shading pushed past 255.
Yuv toYuv709(Rgb c) {
  double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  return {clamp(16 + 219 * y / 255), clamp(128 + 224 * (c.b - y) / 1.8556 / 255),
          clamp(128 + 224 * (c.r - y) / 1.5748 / 255)};
}

// The still part of the street, wider than the picture by the sway, as YUV planes.
struct NaturalScene::World {
  int width = 0;  // of the street
  int height = 0;
  int viewWidth = 0;  // of the picture
  int sway = 0;       // the view moves over [0, sway] columns (even)
  int loopFrames = 1;
  int variant = 0;
  std::vector<uint8_t> y, u, v;
  std::vector<int8_t> grain;  // sensor noise, read from a per-row place each picture
};

NaturalScene::NaturalScene(int width, int height, int loopFrames, int variant) : world_(std::make_unique<World>()) {
  World &w = *world_;
  w.viewWidth = width;
  w.height = height;
  // Even, like the pan in paint, so a shift by whole chroma samples matches the luma. A width of
  // 1280 gives a sway of 52 and a street of 1332 columns.
  w.sway = std::max(2, (width / 24) & ~1);
  w.width = width + w.sway;
  // At least 1, because paint divides by it.
  w.loopFrames = std::max(1, loopFrames);
  w.variant = variant;
  const int W = w.width, H = height;
  std::vector<Rgb> rgb(size_t(W) * size_t(H));
  auto at = [&](int x, int y) -> Rgb & { return rgb[size_t(y) * size_t(W) + size_t(x)]; };
  // Seeded by the variant alone, so a variant keeps its street. The draws are used in order: one
  // more or one less changes everything drawn after it.
  std::mt19937 random(1234u + uint32_t(variant) * 7919u);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
  const double unit = H / 720.0;  // sizes are given for 720 rows
  // For 720 rows these are 403, 475, 662 and 568: pavement from `ground`, asphalt from `road`, the
  // verge from `grass`, the dashes around `lane`.
  const int ground = int(0.56 * H), road = int(0.66 * H), grass = int(0.92 * H), lane = int(0.79 * H);

  // Sky with soft clouds.
  for (int y = 0; y < ground; ++y)
    for (int x = 0; x < W; ++x) {
      // Negative noise is cut to zero, which leaves stretches of clear sky between the clouds.
      double t = double(y) / ground, cloud = std::max(0.0, detail(x, y, 14 * unit, 11 + variant));
      at(x, y) = {int(150 + 50 * t + 60 * cloud), int(178 + 32 * t + 50 * cloud), int(212 + 8 * t + 35 * cloud)};
    }
  // Buildings along the street, each with its facade, windows (some lit) and texture.
  const Rgb facades[] = {{150, 92, 72},   {172, 166, 156}, {118, 120, 132},
                         {192, 180, 158}, {136, 112, 96},  {96, 104, 100}};
  // The step is at the bottom: each building's width plus a random gap of up to 3% of the street,
  // through which the sky shows.
  for (int x = 0; x < W;) {
    int bw = int(uniform(0.07, 0.18) * W), top = int(uniform(0.10, 0.38) * H);
    Rgb facade = facades[random() % 6];
    int win = std::max(4, int(12 * unit)), gap = std::max(3, int(uniform(7, 12) * unit));
    for (int y = top; y < ground; ++y)
      for (int xx = x; xx < std::min(W, x + bw); ++xx) {
        int cx = (xx - x) % (win + gap), cy = (y - top) % (win * 2 + gap);
        // Each cell begins with its gap, then the pane. The other tests keep panes away from the
        // side walls and the lowest rows. The colour is hashed from the cell, not the pixel, so a
        // pane is lit as a whole, about one in eight.
        bool window = cx >= gap && cy >= gap && xx - x > gap && x + bw - xx > gap && ground - y > 2 * win;
        Rgb c = facade;
        if (window)
          c = (mix(uint32_t((xx - x) / (win + gap)) + uint32_t(x), uint32_t((y - top) / (win * 2 + gap))) & 7) == 0
                  ? Rgb{222, 200, 140}
                  : Rgb{44, 54, 66};
        double n = detail(xx, y, 2.5 * unit, 21);
        at(xx, y) = shade(c, 0.9 + 0.18 * n);
      }
    x += bw + int(uniform(0, 0.03) * W);
  }
  // Trees in front of the buildings.
  int trees = 3 + int(random() % 3);
  for (int i = 0; i < trees; ++i) {
    double cx = uniform(0, W), cy = uniform(0.36, 0.46) * H, r = uniform(0.06, 0.1) * H;
    for (int y = std::max(0, int(cy)); y < ground; ++y)
      for (int x = std::max(0, int(cx - r / 8)); x < std::min(W, int(cx + r / 8)); ++x)
        at(x, y) = shade({92, 66, 44}, 0.85 + 0.2 * detail(x, y, 1.5 * unit, 31));
    for (int y = std::max(0, int(cy - r)); y < std::min(H, int(cy + r)); ++y)
      for (int x = std::max(0, int(cx - r)); x < std::min(W, int(cx + r)); ++x) {
        // The distance from the centre is 1 at the crown's edge; the factor 1.2 flattens the crown
        // and the noise frays its outline.
        double d = std::hypot(x - cx, (y - cy) * 1.2) / r + 0.35 * detail(x, y, 5 * unit, 41);
        if (d < 1) at(x, y) = shade({52, 104, 46}, 0.7 + 0.45 * (0.5 + 0.5 * detail(x, y, 1.2 * unit, 51)));
      }
  }
  // Pavement tiles, asphalt with a dashed lane line, a grass verge.
  int tile = std::max(8, int(36 * unit));
  for (int y = ground; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      Rgb c;
      // At 720 rows a tile is 36 pixels: joints two pixels wide come every 36 columns and 18 rows,
      // and lane dashes are 72 columns on, 72 off.
      if (y < road)
        c = (x % tile < 2 || (y - ground) % (tile / 2) < 2) ? Rgb{120, 118, 112} : Rgb{168, 166, 158};
      else if (y < grass)
        c = (std::abs(y - lane) < std::max(1, int(3 * unit)) && (x / (tile * 2)) % 2 == 0) ? Rgb{226, 226, 218}
                                                                                           : Rgb{74, 76, 80};
      else
        c = shade({78, 124, 52}, 0.75 + 0.4 * (0.5 + 0.5 * detail(x, y, 1.0 * unit, 61)));
      at(x, y) = shade(c, 0.92 + 0.14 * detail(x, y, 1.5 * unit, 71));
    }
  // Fine grain of the lens and the scene everywhere.
  w.y.resize(size_t(W) * size_t(H));
  w.u.resize(size_t(W / 2) * size_t(H / 2));
  w.v.resize(w.u.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      Yuv c = toYuv709(at(x, y));
      w.y[size_t(y) * size_t(W) + size_t(x)] =
          clampByte(c.y + int(mix(uint32_t(x), uint32_t(y) + 99) % 9) - 4, 20, 230);
      // Chroma is taken from the upper left pixel of each 2x2 block. The last test drops the extra
      // row of an odd height, which has no place in the planes.
      if (x % 2 == 0 && y % 2 == 0 && y / 2 < H / 2) {
        w.u[size_t(y / 2) * size_t(W / 2) + size_t(x / 2)] = c.u;
        w.v[size_t(y / 2) * size_t(W / 2) + size_t(x / 2)] = c.v;
      }
    }
  // The size must stay a power of two, since paint wraps its reads with a mask of size minus one.
  w.grain.resize(1 << 16);
  std::normal_distribution<double> normal(0, 2.6);
  for (auto &g : w.grain) g = int8_t(std::clamp(normal(random), -9.0, 9.0));
}

NaturalScene::~NaturalScene() = default;

namespace {

// A band of the frame starting at row `top`. Shapes are clipped to it, so they cannot spill into
// rows above or below.
struct Region {
  AVFrame *frame;
  int top, rows;
};

// A filled ellipse (or box) in the region, clipped; x, y relative to the region.
void fill(const Region &r, int x0, int y0, int w, int h, Yuv c, bool ellipse = false) {
  int width = r.frame->width;
  for (int y = std::max(0, y0); y < std::min(r.rows, y0 + h); ++y) {
    double dy = (y - y0 + 0.5) / h * 2 - 1;
    // For an ellipse the row's width follows the circle equation, with `dy` running from -1 to 1
    // over the height; a box has full width on every row.
    double half = ellipse ? std::sqrt(std::max(0.0, 1 - dy * dy)) * w / 2 : w / 2.0;
    int from = std::max(0, int(x0 + w / 2.0 - half)), to = std::min(width, int(x0 + w / 2.0 + half));
    if (from >= to) continue;
    int row = r.top + y;
    std::memset(r.frame->data[0] + row * r.frame->linesize[0] + from, c.y, size_t(to - from));
    // Chroma rows are written once per two luma rows. The count rounds up: columns 3 to 7 fill
    // chroma samples 1 to 3.
    if (row % 2 == 0) {
      std::memset(r.frame->data[1] + row / 2 * r.frame->linesize[1] + from / 2, c.u, size_t((to - from + 1) / 2));
      std::memset(r.frame->data[2] + row / 2 * r.frame->linesize[2] + from / 2, c.v, size_t((to - from + 1) / 2));
    }
  }
}

void car(const Region &r, int x, int y, int length, Rgb body, bool facingRight) {
  // Every part is a fraction of the length, so a car scales as one. Later fills cover earlier
  // ones, so glass must follow the cabin and wheels the body.
  int h = length * 2 / 5;
  Yuv paint = toYuv709(body), dark = toYuv709(shade(body, 0.6)), glass = toYuv709({52, 64, 80});
  fill(r, x, y + h * 2 / 5, length, h * 2 / 5, paint);
  int cabin = facingRight ? x + length / 6 : x + length / 4;
  fill(r, cabin, y + h / 8, length * 7 / 12, h * 3 / 10, paint);
  fill(r, cabin + length / 24, y + h / 6, length / 4, h / 4, glass);
  fill(r, cabin + length * 7 / 24, y + h / 6, length / 4, h / 4, glass);
  fill(r, x, y + h * 7 / 10, length, h / 14, dark);
  for (int wheel : {x + length / 8, x + length * 5 / 8})
    fill(r, wheel, y + h * 6 / 10, length / 5, h * 2 / 5, toYuv709({24, 24, 26}), true);
  Yuv lamp = toYuv709(facingRight ? Rgb{250, 240, 200} : Rgb{210, 40, 30});
  fill(r, facingRight ? x + length - length / 20 : x, y + h * 9 / 20, length / 20, h / 8, lamp);
}

void walker(const Region &r, int x, int y, int height, double step) {
  int w = height / 4;
  fill(r, x + w / 4, y, w / 2, height / 7, toYuv709({214, 170, 140}), true);
  fill(r, x, y + height / 7, w, height * 3 / 7, toYuv709({150, 46, 52}));
  // With `step` in [-1, 1] the legs swing against each other by up to a third of the body's width:
  // 10 pixels for a walker 122 high.
  int stride = int(step * w / 3);
  fill(r, x + w / 8 + stride, y + height * 4 / 7, w / 3, height * 3 / 7, toYuv709({40, 44, 60}));
  fill(r, x + w * 5 / 8 - stride, y + height * 4 / 7, w / 3, height * 3 / 7, toYuv709({40, 44, 60}));
}

}  // namespace

void NaturalScene::paint(AVFrame *f, int top, int index) const {
  const World &w = *world_;
  const double t = double(index % w.loopFrames) / w.loopFrames, turn = 2 * M_PI * t;
  // Eases from 0 to the full sway at half the cycle and back, so the last picture leads into the
  // first. Clearing the low bit keeps `pan / 2` exact for the chroma planes.
  const int pan = int(w.sway * (1 - std::cos(turn)) / 2) & ~1;
  const int width = std::min(f->width, w.viewWidth), rows = std::min(w.height, f->height - top);
  for (int y = 0; y < rows; ++y)
    std::memcpy(f->data[0] + (top + y) * f->linesize[0], &w.y[size_t(y) * size_t(w.width) + size_t(pan)],
                size_t(width));
  for (int y = 0; y < rows / 2; ++y) {
    size_t from = size_t(y) * size_t(w.width / 2) + size_t(pan / 2);
    std::memcpy(f->data[1] + (top / 2 + y) * f->linesize[1], &w.u[from], size_t(width / 2));
    std::memcpy(f->data[2] + (top / 2 + y) * f->linesize[2], &w.v[from], size_t(width / 2));
  }
  // Cars cross once a cycle each way, the walker paces the pavement; all in street columns.
  Region r{f, top, rows};
  const int H = w.height, W = w.width;
  auto wrap = [](double v) { return v - std::floor(v); };
  int farCar = int(0.36 * W), nearCar = int(0.46 * W);
  // The far car goes from -farCar to W and the near one the other way. Both ends lie outside the
  // view at any pan, so the jump when the fraction wraps is not seen. The near car is drawn
  // second, to pass in front.
  car(r, int(-farCar + wrap(t + 0.15 + 0.3 * w.variant) * (W + farCar)) - pan, int(0.655 * H), farCar / 2,
      w.variant ? Rgb{40, 60, 150} : Rgb{196, 36, 32}, true);
  car(r, int(W - wrap(t + 0.6) * (W + nearCar)) - pan, int(0.745 * H), nearCar / 2, {228, 228, 222}, false);
  // Walks out and back between 0.18 and 0.38 of the street. Six whole leg swings a cycle bring the
  // legs round to where they began.
  walker(r, int((0.28 + 0.1 * std::sin(turn)) * W) - pan, int(0.44 * H), int(0.17 * H), std::sin(turn * 6));
  // Sensor noise, another stretch of the grain on every row of every picture.
  const uint32_t mask = uint32_t(w.grain.size() - 1);
  for (int y = 0; y < rows; ++y) {
    uint8_t *row = f->data[0] + (top + y) * f->linesize[0];
    // Uses the full index, not the one wrapped to the loop, and the row in the frame, so bands
    // with another `top` get other grain.
    uint32_t from = mix(uint32_t(index), uint32_t(y + top));
    for (int x = 0; x < width; ++x) row[x] = clampByte(row[x] + w.grain[(from + uint32_t(x)) & mask], 16, 235);
  }
  for (int y = 0; y < rows / 2; ++y)
    for (int plane = 1; plane <= 2; ++plane) {
      uint8_t *row = f->data[plane] + (top / 2 + y) * f->linesize[plane];
      // The plane number enters the hash so that U and V get different noise; halving the grain
      // limits it to 4 steps either way.
      uint32_t from = mix(uint32_t(index) + uint32_t(plane) * 7777u, uint32_t(y + top));
      for (int x = 0; x < width / 2; ++x)
        row[x] = clampByte(row[x] + w.grain[(from + uint32_t(x)) & mask] / 2, 16, 240);
    }
}

ChromaShift tintOf(Rgb colour) {
  Yuv c = toYuv709(colour);
  // Half the colour's distance from neutral: a grey gives no shift, pure blue gives 56 and -5.
  return {(int(c.u) - 128) / 2, (int(c.v) - 128) / 2};
}

// Brightness is left as it is. The shift adds to what the planes hold, so it must be applied once
// per painted picture; a second call would double it.
void applyTint(AVFrame *f, int top, int rows, ChromaShift shift) {
  for (int y = top / 2; y < (top + rows) / 2 && y < f->height / 2; ++y) {
    uint8_t *u = f->data[1] + y * f->linesize[1], *v = f->data[2] + y * f->linesize[2];
    for (int x = 0; x < f->width / 2; ++x) {
      u[x] = clampByte(u[x] + shift.u, 16, 240);
      v[x] = clampByte(v[x] + shift.v, 16, 240);
    }
  }
}
