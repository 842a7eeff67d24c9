// media_probe end to end: camera_sim's real stream through the P2P units into a recording file,
// the file's pictures decoded by ffmpeg, its duration and key frames read back; and the clips
// camera_sim --make-clip writes.
#include "camera_sim_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kProbe = TVV_BUILD_DIR "/media_probe";
const std::string kCamera = TVV_BUILD_DIR "/camera_sim";

// Runs a program; its JSON lines on standard output, and the exit status.
std::vector<Json> run(const std::string &command, int *status = nullptr)
{
    std::vector<Json> lines;
    std::FILE *out = popen((command + " 2>/dev/null").c_str(), "r");
    if (!out)
        return lines;
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, out)) {
        Json line = Json::parse(buffer, nullptr, false);
        if (!line.is_discarded())
            lines.push_back(line);
    }
    int rc = pclose(out);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return lines;
}

std::vector<Json> ofKind(const std::vector<Json> &lines, const std::string &kind)
{
    std::vector<Json> out;
    for (auto &l : lines)
        if (l.value("kind", "") == kind)
            out.push_back(l);
    return out;
}

Json event(const std::vector<Json> &lines, const std::string &name)
{
    for (auto &l : lines)
        if (l.value("event", "") == name)
            return l;
    return Json();
}

struct MediaProbe : ::testing::Test {
    fs::path folder = [] {
        char name[] = "/tmp/media_probe_test.XXXXXX";
        return fs::path(mkdtemp(name));
    }();
    void TearDown() override { fs::remove_all(folder); }
    std::string at(const char *name) const { return (folder / name).string(); }
};

TEST_F(MediaProbe, LiveStreamToARecordingFileThatDecodesAndSeeks)
{
    CameraSimProcess camera;
    ASSERT_TRUE(camera.start(kCamera, "pw"));
    std::string units = at("units.conf");
    std::FILE *conf = std::fopen(units.c_str(), "w");
    std::fputs("direct_prefix = DSKT\nfallback_user = admin\n", conf);
    std::fclose(conf);
    int status = -1;
    auto lines = run("TWK_P2P_UNITS_CONFIG=" + units + " " + kProbe + " live --id DSKT-00000001-SIMUL --param " +
                         camera.address() + " --password pw --substream 2 --audio --frames 150 --zr " +
                         at("out.zr") + " --log " + at("probe.log"),
                     &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(event(lines, "connect")["interface"], 3);
    auto video = ofKind(lines, "video");
    auto audio = ofKind(lines, "audio");
    ASSERT_EQ(video.size(), 150u);
    EXPECT_EQ(video[0]["type"], 0);
    EXPECT_EQ(video[0]["resolution"], 2);
    for (size_t i = 1; i < video.size(); ++i)
        ASSERT_EQ(video[i]["frame_no"].get<int>(), video[i - 1]["frame_no"].get<int>() + 1);
    ASSERT_GT(audio.size(), 150u); // 25 a second against 15
    for (auto &a : audio) {
        EXPECT_EQ(a["type"], 7);
        EXPECT_EQ(a["len"], 320);
        EXPECT_EQ(a["timestamp_ms"], 40);
    }
    for (auto &l : lines) {
        if (l.contains("kind")) {
            ASSERT_EQ(l["time_flag"], 0xFD);
        }
    }
    EXPECT_TRUE(fs::exists(at("out.zr")));
    EXPECT_FALSE(fs::exists(at("out.zr.part")));

    auto dump = run(kProbe + " dump " + at("out.zr") + " --video-out " + at("v.h264"));
    EXPECT_EQ(ofKind(dump, "video").size(), 150u);
    EXPECT_EQ(ofKind(dump, "audio").size(), audio.size());
    // ffmpeg decodes every picture.
    auto frames = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
                      "-of json " + at("v.h264") + " | tr -d '\\n'");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["streams"][0]["nb_read_frames"], "150");
    EXPECT_EQ(frames[0]["streams"][0]["width"], 1280);

    auto file = run(kProbe + " file " + at("out.zr") + " --seek 4 --read 1");
    EXPECT_EQ(event(file, "info")["duration"], 10);
    EXPECT_EQ(event(file, "info")["key_frames"][0], 5);
    EXPECT_EQ(event(file, "seek")["result"], 4000);
    ASSERT_EQ(ofKind(file, "video").size(), 1u);
    EXPECT_EQ(ofKind(file, "video")[0]["type"], 0);
}

TEST_F(MediaProbe, ClipsOfEveryForm)
{
    struct Case {
        std::string options;
        int records, video, audio;
        int firstType, timeFlag, channels;
    } cases[] = {
        {"--video-codec h264 --size 320x180 --fps 10 --seconds 2", 20, 20, 0, 0, 0xFF, 1},
        {"--video-codec h265 --size 320x180 --fps 10 --seconds 3 --time-flag none", 30, 30, 0, 16, 0, 1},
        {"--video-codec jpeg --size 320x180 --fps 5 --seconds 2 --time-flag fd", 10, 10, 0, 3, 0xFD, 1},
        {"--video-codec h264 --size 320x180 --fps 10 --seconds 2 --channels 2 --audio-type 7", 90, 40, 50, 0, 0xFF, 2},
        {"--video-codec h264 --size 320x180 --fps 10 --seconds 2 --channels 2 --sensor", 40, 40, 0, 0, 0xFF, 2},
    };
    for (auto &c : cases) {
        std::string clip = at("clip.zr");
        int status = -1;
        run(kCamera + " --make-clip " + clip + " " + c.options, &status);
        ASSERT_EQ(status, 0) << c.options;
        auto dump = run(kProbe + " dump " + clip);
        EXPECT_EQ(event(dump, "end")["records"], c.records) << c.options;
        auto video = ofKind(dump, "video");
        EXPECT_EQ(int(video.size()), c.video) << c.options;
        EXPECT_EQ(int(ofKind(dump, "audio").size()), c.audio) << c.options;
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video[0]["type"], c.firstType) << c.options;
        EXPECT_EQ(video[0]["time_flag"], c.timeFlag) << c.options;
        std::set<int> channels;
        for (auto &v : video)
            channels.insert(v["channel"].get<int>());
        EXPECT_EQ(int(channels.size()), c.channels) << c.options;
    }
    // The raw stream decodes; bad options are refused with a sentence.
    int status = -1;
    run(kCamera + " --make-clip " + at("raw.h265") + " --video-codec h265 --size 320x180 --fps 10 --seconds 2 --annexb",
        &status);
    ASSERT_EQ(status, 0);
    auto frames = run("ffprobe -v error -f hevc -count_frames -show_entries stream=nb_read_frames -of json " +
                      at("raw.h265") + " | tr -d '\\n'");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["streams"][0]["nb_read_frames"], "20");
    run(kCamera + " --make-clip " + at("bad.zr") + " --video-codec vp9 --size 320x180 --fps 10 --seconds 2", &status);
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(fs::exists(at("bad.zr")));
}

TEST_F(MediaProbe, DecodedPicturesAndVoice)
{
    struct Codec {
        const char *name, *format;
    } codecs[] = {{"h264", "h264"}, {"h265", "hevc"}};
    for (auto &c : codecs) {
        std::string clip = at("c.zr");
        int status = -1;
        run(kCamera + " --make-clip " + clip + " --video-codec " + c.name +
                " --size 320x180 --fps 15 --seconds 2 --audio-type 7",
            &status);
        ASSERT_EQ(status, 0);
        auto decoded = run(kProbe + " decode " + clip);
        run(kProbe + " dump " + clip + " --video-out " + at("v.raw"));
        // ffmpeg's framemd5 of the same pictures: the last field of each frame line.
        std::FILE *out = popen(("ffmpeg -v error -f " + std::string(c.format) + " -i " + at("v.raw") +
                                " -f framemd5 - 2>/dev/null").c_str(), "r");
        std::vector<std::string> expected;
        char line[512];
        while (std::fgets(line, sizeof line, out)) {
            std::string text(line);
            if (text[0] == '#')
                continue;
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            expected.push_back(text.substr(text.rfind(' ') + 1));
        }
        pclose(out);
        std::vector<std::string> ours;
        for (auto &l : decoded)
            if (l.contains("md5"))
                ours.push_back(l["md5"]);
        EXPECT_EQ(ours.size(), 30u) << c.name;
        EXPECT_EQ(ours, expected) << c.name;
    }
    int status = -1;
    auto voice = run(kProbe + " voice --decode " + at("c.zr") + " " + at("out.wav"), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(event(voice, "end")["rate"], 8000);
    EXPECT_EQ(event(voice, "end")["frames"], 50);
    // The strongest frequency of the decoded sound is the camera's 1 kHz tone.
    std::FILE *wav = std::fopen(at("out.wav").c_str(), "rb");
    ASSERT_NE(wav, nullptr);
    std::vector<int16_t> samples(8000);
    std::fseek(wav, 44, SEEK_SET);
    size_t n = std::fread(samples.data(), 2, samples.size(), wav);
    std::fclose(wav);
    ASSERT_GT(n, 4000u);
    samples.resize(n);
    int best = 0;
    double bestPower = -1;
    for (int f = 100; f < 4000; f += 50) {
        double re = 0, im = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            re += samples[i] * std::cos(2 * M_PI * f * double(i) / 8000);
            im += samples[i] * std::sin(2 * M_PI * f * double(i) / 8000);
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    EXPECT_EQ(best, 1000);
}

} // namespace
