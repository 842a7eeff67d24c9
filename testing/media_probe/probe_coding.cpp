// media_probe decode and voice: a recording's video through the decode slot (one MD5 per
// picture, over its three planes row by row), its audio through the coder its type picks.
#include "app_source_file.h"
#include "app_video_decoder.h"
#include "app_voice_coder.h"
#include "probe_common.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace probe {

namespace {

// Hashes only the visible part of each row, so the padding that a stride adds does not change the
// result and two decoders with different strides can be compared. The chroma planes are half size
// rounded up: a picture 5 wide has 3 chroma samples a row.
std::string md5Planes(const app_video_picture &p) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  for (int y = 0; y < p.height; ++y) EVP_DigestUpdate(ctx, p.y + y * p.y_stride, size_t(p.width));
  for (int y = 0; y < ch; ++y) EVP_DigestUpdate(ctx, p.u + y * p.u_stride, size_t(cw));
  for (int y = 0; y < ch; ++y) EVP_DigestUpdate(ctx, p.v + y * p.v_stride, size_t(cw));
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Writes the low byte first whatever the host's byte order: 44100 in 4 bytes becomes 44 AC 00 00
// in hex.
void putLe(std::FILE *f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), f);
}

}  // namespace

// Loads the recording step by step and decodes its video frames in file order. Frames that give no
// picture are reported and counted in failed, but do not change the exit status.
int runDecode(const Args &args) {
  if (args.words.empty()) return fail("decode needs the recording file");
  app_source_file *store = app_source_file_create(args.words[0].c_str());
  if (!store) return fail("cannot open " + args.words[0]);
  bool plain = args.flag("plain");
  app_video_decoder *slot = plain ? app_video_decoder_create_plain() : app_video_decoder_create();
  auto picture = std::make_unique<app_video_picture>();
  uint64_t progress = 0, bytes = 0;
  long pictures = 0, failed = 0;
  for (;;) {
    app_source_frame *frame = nullptr;
    int r = app_source_file_load(store, &progress, &bytes, &frame);
    // A negative result ends the loop, while 0 only means that this step gave no frame to use.
    if (r < 0) break;
    if (r == 0 || !frame || app_source_frame_kind(frame) != APP_SOURCE_KIND_VIDEO) continue;
    *picture = {};
    bool ok = plain
                  ? app_video_decoder_decode_plain(slot, &frame->head, frame->data, int(frame->head.len), picture.get())
                  : app_video_decoder_decode(slot, &frame->head, frame->data, int(frame->head.len), picture.get());
    // A decode that reports success without a Y plane counts as failed as well, because md5Planes
    // would read through that pointer.
    if (!ok || !picture->y) {
      ++failed;
      print({{"event", "no_picture"}, {"frame_no", frame->head.frame_no}, {"type", frame->head.type}});
      continue;
    }
    ++pictures;
    // picture counts decoded pictures from 0, so it falls behind the count of video frames after
    // each failure.
    print({{"picture", pictures - 1},
           {"frame_no", frame->head.frame_no},
           {"width", picture->width},
           {"height", picture->height},
           {"md5", md5Planes(*picture)}});
  }
  print({{"event", "end"}, {"pictures", pictures}, {"failed", failed}});
  app_video_decoder_destroy(slot);
  app_source_file_destroy(store);
  return 0;
}

namespace {

// Does no bounds check: the caller must know that count bytes exist at at. readWav ensures it with
// its chunk header test and the size >= 16 condition.
uint32_t getLe(const std::vector<uint8_t> &bytes, size_t at, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v |= uint32_t(bytes[at + size_t(i)]) << (8 * i);
  return v;
}

// 16-bit mono PCM of a WAV file; false when it is not one.
bool readWav(const std::string &path, std::vector<uint8_t> &pcm, int &rate) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  bool format = false;
  // Walks the chunks, each with a 4-byte name and a 4-byte size before its body. In the plainest
  // file "fmt " is at 12 with size 16, so "data" is at 36 and its samples start at 44. Unknown
  // chunks are stepped over.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = getLe(bytes, at + 4, 4);
    size_t body = at + 8;
    // A size beyond the end of the file is cut to what is there, which keeps the copy below in
    // range and lets a truncated recording still be read.
    if (size > bytes.size() - body) size = uint32_t(bytes.size() - body);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // Format tag 1 is PCM, followed by the channel count; the bits per sample are at offset 14.
      format = getLe(bytes, body, 2) == 1 && getLe(bytes, body + 2, 2) == 1 && getLe(bytes, body + 14, 2) == 16;
      rate = int(getLe(bytes, body + 4, 4));
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // An odd last byte is cut off so that only whole 16-bit samples remain. The first data chunk
      // decides the result, so "fmt " has to come before it.
      pcm.assign(bytes.begin() + long(body), bytes.begin() + long(body + (size & ~1u)));
      return format && rate > 0;
    }
    // RIFF pads a chunk of odd size with one byte that its size does not count.
    at = body + size + (size & 1);
  }
  return false;
}

// Cuts the PCM into frames of equal size, runs each through the coder and writes the results as
// records. PCM left at the end that does not fill a frame is not encoded.
int runVoiceEncode(const Args &args) {
  if (args.words.empty() || !args.has("type"))
    return fail("usage: media_probe voice --encode IN.wav --type T OUT [--rate R] [--frame-bytes N]");
  std::vector<uint8_t> pcm;
  int wavRate = 0;
  if (!readWav(args.get("encode"), pcm, wavRate))
    return fail(args.get("encode") + " is not a 16-bit mono PCM WAV file");
  int type = int(args.number("type", -1));
  int rate = int(args.number("rate", 0));
  app_voice_coder *coder = app_voice_coder_create_for_codec_rate(type, rate, 0);
  if (!coder) return fail("audio type " + args.get("type") + " has no encoder");
  int coderRate = app_voice_coder_sample_rate(coder);
  // By default 40 ms of PCM a frame, one AAC frame for AAC.
  int factor = app_voice_coder_pcm_factor(type);
  // At 8000 Hz this is 8000 * 2 / 25 = 640 bytes, or 320 samples; 2048 bytes are the 1024 samples
  // of an AAC frame.
  long frameBytes = args.number("frame-bytes", factor > 15 ? 2048 : coderRate * 2 / 25);
  if (frameBytes < 2 || frameBytes > (1 << 20)) {
    app_voice_coder_destroy(coder);
    return fail("the frame size is a number from 2 to 1048576");
  }
  RecordWriter out;
  if (!out.open(args.words[0])) {
    app_voice_coder_destroy(coder);
    return fail("cannot write " + args.words[0]);
  }
  app_source_frame_head head = {};
  std::vector<uint8_t> coded(size_t(frameBytes) * 2 + 16384);
  app_source_frame frame = {};
  long frames = 0;
  bool ok = true;
  for (size_t at = 0; ok && at + size_t(frameBytes) <= pcm.size(); at += size_t(frameBytes)) {
    // The record carries the coder's state as it was before the frame (ADPCM).
    app_source_frame_head before = head;
    int n = app_voice_coder_process(coder, &head, pcm.data() + at, int(frameBytes), coded.data(), int(coded.size()));
    // No output means no record. The number is taken further down, so the records stay numbered
    // without gaps.
    if (n <= 0) continue;
    frame.head = before;
    frame.head.start_code = APP_SOURCE_START_CODE;
    frame.head.type = uint8_t(type);
    frame.head.frame_no = uint32_t(frames++);
    frame.head.len = uint32_t(n);
    if (factor > 15 && rate > 0) frame.head.frame_rate = uint16_t(rate);
    frame.data = coded.data();
    ok = out.write(frame);
  }
  app_voice_coder_destroy(coder);
  // commit() stands first so that it runs even after a failed write; it closes the file and then
  // either renames the partial file or removes it.
  ok = out.commit() && ok;
  print({{"event", "end"}, {"frames", frames}, {"type", type}, {"rate", coderRate}, {"wav_rate", wavRate}});
  return ok ? 0 : fail("cannot write " + args.words[0]);
}

}  // namespace

int runVoice(const Args &args) {
  if (args.has("encode")) return runVoiceEncode(args);
  if (!args.has("decode") || args.words.empty())
    return fail("usage: media_probe voice --decode IN OUT.wav | --encode IN.wav --type T OUT");
  std::string in = args.get("decode"), out = args.words[0];
  app_source_file *store = app_source_file_create(in.c_str());
  if (!store) return fail("cannot open " + in);
  // Audio records count from the first one: a file of sound alone has no key frame.
  app_source_file_key_seen(store)[0] = true;
  // Written under a temporary name and renamed at the end, so the final name does not show a
  // half-written file.
  std::string part = out + ".part";
  std::FILE *wav = std::fopen(part.c_str(), "wb");
  if (!wav) {
    app_source_file_destroy(store);
    return fail("cannot write " + out);
  }
  // Leaves room for the 44-byte header, whose sizes are known only after the last frame.
  std::fseek(wav, 44, SEEK_SET);
  app_voice_coder *coder = nullptr;
  int type = -1, rate = 8000;
  uint32_t dataBytes = 0;
  long frames = 0;
  std::vector<uint8_t> pcm;
  uint64_t progress = 0, bytes = 0;
  for (;;) {
    app_source_frame *frame = nullptr;
    int r = app_source_file_load(store, &progress, &bytes, &frame);
    if (r < 0) break;
    if (r == 0 || !frame || app_source_frame_kind(frame) != APP_SOURCE_KIND_AUDIO) continue;
    // type starts at -1, which no stored type equals, so the first audio frame creates the coder
    // too.
    if (frame->head.type != type) {
      // A new audio type is a new stream: a new coder.
      app_voice_coder_destroy(coder);
      type = frame->head.type;
      coder = app_voice_coder_create_for_codec(type, 1);
      rate = app_source_frame_sample_rate(frame);
    }
    // Frames of a type without a decoder are passed over and not counted in frames.
    if (!coder) continue;
    pcm.resize(size_t(frame->head.len) * 4 + 65536);
    int n =
        app_voice_coder_process(coder, &frame->head, frame->data, int(frame->head.len), pcm.data(), int(pcm.size()));
    // Only blocks written in full are added, as dataBytes becomes the length in the header.
    if (n > 0 && std::fwrite(pcm.data(), 1, size_t(n), wav) == size_t(n)) dataBytes += uint32_t(n);
    ++frames;
  }
  app_voice_coder_destroy(coder);
  app_source_file_destroy(store);
  // The WAV header: 16-bit mono PCM at the stream's rate.
  std::fseek(wav, 0, SEEK_SET);
  std::fwrite("RIFF", 1, 4, wav);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 640 bytes of sound give 676.
  putLe(wav, 36 + dataBytes, 4);
  std::fwrite("WAVEfmt ", 1, 8, wav);
  putLe(wav, 16, 4);
  putLe(wav, 1, 2);
  putLe(wav, 1, 2);
  putLe(wav, uint32_t(rate), 4);
  // Bytes per second, two for each mono sample: 8000 Hz gives 16000. The 2 after it is the size of
  // one sample frame.
  putLe(wav, uint32_t(rate) * 2, 4);
  putLe(wav, 2, 2);
  putLe(wav, 16, 2);
  std::fwrite("data", 1, 4, wav);
  putLe(wav, dataBytes, 4);
  // fclose comes first because it flushes the last bytes; if that fails, the rename is skipped and
  // the partial file is removed.
  bool ok = std::fclose(wav) == 0 && std::rename(part.c_str(), out.c_str()) == 0;
  if (!ok) std::remove(part.c_str());
  print({{"event", "end"}, {"frames", frames}, {"type", type}, {"rate", rate}, {"bytes", dataBytes}});
  return ok ? 0 : fail("cannot write " + out);
}

}  // namespace probe
