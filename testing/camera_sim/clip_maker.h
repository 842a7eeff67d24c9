#pragma once
// camera_sim --make-clip: writes a recording file of camera records (or the raw video stream)
// and exits; the one fixture maker for recordings in tests and benchmarks.
int makeClip(int argc, char **argv);
