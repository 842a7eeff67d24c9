#pragma once
// Sound for the live tests: a PulseAudio server of the test's own (null sink "wallnull", optional
// 440 Hz sine source as the default input) reached through ALSA's pulse plugin from a temporary
// HOME, and a recorder of the sink's monitor. Both are stopped by their pids.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sound_fixture {

// Power of `frequency` in `samples` at `rate` (Goertzel), normalised by the sample count.
inline double TonePower(const std::vector<int16_t>& samples, double frequency, int rate) {
  const double w = 2 * M_PI * frequency / rate, coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return samples.empty() ? 0 : power / double(samples.size());
}

// True when `frequency` is clearly the strongest of a set of probe frequencies.
inline bool PeaksAt(const std::vector<int16_t>& samples, double frequency, int rate) {
  const double want = TonePower(samples, frequency, rate);
  if (want <= 0) return false;
  for (double other : {250.0, 440.0, 600.0, 1000.0, 1500.0, 2000.0, 3000.0}) {
    if (std::abs(other - frequency) < 50) continue;
    if (TonePower(samples, other, rate) * 4 > want) return false;
  }
  return true;
}

inline double Rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t x : samples) sum += double(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

inline std::vector<int16_t> ReadPcm(const std::string& path, size_t skipBytes = 0) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out;
  for (size_t n = skipBytes; n + 1 < bytes.size(); n += 2)
    out.push_back(int16_t(uint8_t(bytes[n]) | uint8_t(bytes[n + 1]) << 8));
  return out;
}

class PulseServer {
 public:
  // Makes the folders and points this process's HOME and XDG_RUNTIME_DIR at them (before PortAudio
  // starts), then starts the server.
  PulseServer(const std::string& folder, bool sineSource) : home_(folder + "/home"), runtime_(folder + "/run") {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    std::ofstream(home_ + "/.asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=wallnull",
             "--load=module-always-sink", nullptr);
      _exit(127);
    }
    sine_ = sineSource;
  }
  ~PulseServer() {
    StopRecording();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Env() const { return "HOME='" + home_ + "' XDG_RUNTIME_DIR='" + runtime_ + "' "; }
  // Waits (generously) for the server to answer, then adds the sine source.
  bool Ready() {
    bool up = false;
    for (int i = 0; i < 1500 && !up; ++i) {
      up = std::system((Env() + "pactl info >/dev/null 2>&1").c_str()) == 0;
      if (!up) usleep(20000);
    }
    if (!up || !sine_) return up;
    // The microphone: a 440 Hz sine played into a null sink of its own, heard at its monitor
    // (clocked by the sink, in small blocks).
    return std::system((Env() + "pactl load-module module-null-sink sink_name=mic >/dev/null && " + Env() +
                        "pactl load-module module-sine sink=mic frequency=440 >/dev/null && " + Env() +
                        "pactl set-default-source mic.monitor")
                           .c_str()) == 0;
  }
  // Records the null sink's monitor, mono 16-bit at `rate`, into `path`.
  void StartRecording(const std::string& path, int rate) {
    recorder_ = fork();
    if (recorder_ == 0) {
      execl("/bin/sh", "sh", "-c",
            (Env() + "exec parec -d wallnull.monitor --format=s16le --rate=" + std::to_string(rate) +
             " --channels=1 > '" + path + "' 2>/dev/null")
                .c_str(),
            nullptr);
      _exit(127);
    }
  }
  void StopRecording() {
    if (recorder_ > 0) {
      kill(recorder_, SIGTERM);
      waitpid(recorder_, nullptr, 0);
      recorder_ = -1;
    }
  }

 private:
  std::string home_, runtime_;
  pid_t pid_ = -1, recorder_ = -1;
  bool sine_ = false;
};

}  // namespace sound_fixture
