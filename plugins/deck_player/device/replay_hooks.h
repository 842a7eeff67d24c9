#pragma once
// The device's answers to its replay render session (the hooks that read the device's tables),
// as plain functions over the device so that each can be checked on its own.
#include <cstdint>

namespace deck_player {

class QelDevice;
struct ReplayRenderHubFramePacket;

namespace replay_hooks {

// Wall position of a replay channel: a recorder child by its lane, else the "position_id" of the
// slot's source; -1 for live mode and for none.
int32_t ChannelPosition(QelDevice& device, int mode, int channel);
// Present a rendered frame: texture statistics, snapshot and surface version (0 without texture).
uint64_t PresentFrame(QelDevice& device, const ReplayRenderHubFramePacket& packet);
// A replay mode presents unless suspended; otherwise only the frame a snapshot waits for.
bool MayPresent(QelDevice& device, int mode, int channel);
uint64_t Generation(QelDevice& device, int mode);
uint64_t OperationId(QelDevice& device, int mode);
bool SupportsDualSensorStitch(QelDevice& device);
void ReportRenderFact(QelDevice& device, int mode, int channel, uint64_t operationId, uint64_t frameVersion,
                      int64_t pts, uint64_t surfaceVersion, bool displayed, bool applies, bool outputRequested,
                      bool notifyOnly);

}  // namespace replay_hooks
}  // namespace deck_player
