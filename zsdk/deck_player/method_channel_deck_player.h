#pragma once
// The media plugin reached over "deck_player" (standard method codec) and its live event channel.
// Client handles always travel as 64-bit integers, operation ids too; the owner-scoped calls
// carry the owner id set last (empty until the owner registration starts).
#include "zsdk/deck_player/deck_player_platform.h"

namespace toolkit {
class BinaryMessenger;
class EncodableValue;
struct MethodReply;
}  // namespace toolkit

class MethodChannelDeckPlayer : public DeckPlayerPlatform {
 public:
  // Null: every call fails as a plugin that is not there.
  explicit MethodChannelDeckPlayer(toolkit::BinaryMessenger *messenger = nullptr) : messenger_(messenger) {}

  void setOwnerId(const QString &ownerId) override { ownerId_ = ownerId; }
  QString ownerId() const override { return ownerId_; }

  QCoro::Task<std::optional<bool>> initialOBS(QString directory, double pixelRatio, int capacity) override;
  QCoro::Task<std::optional<QVariantMap>> replacePlaybackOwner(QString ownerId) override;
  QCoro::Task<std::optional<bool>> updateUserInfo(QVariantMap info) override;
  QCoro::Task<std::optional<bool>> updateCurrMode(int mode) override;
  QCoro::Task<bool> setLayoutType(int mode, int type) override;
  QCoro::Task<std::optional<int64_t>> renderRegisterScene2(int mode, int type) override;
  QCoro::Task<std::optional<bool>> unRenderRegisterScene(int64_t textureId) override;
  QCoro::Task<std::optional<bool>> releaseScenes() override;
  QCoro::Task<std::optional<bool>> updateDeviceInfo(int64_t client, QVariantMap info) override;
  QCoro::Task<std::optional<bool>> livePlay(int64_t client, QList<int> positions, int64_t operationId) override;
  QCoro::Task<std::optional<bool>> quitLivePlay(int64_t client, int64_t operationId) override;
  QCoro::Task<std::optional<bool>> releaseVideoSourceAtPosition(int mode, int position) override;
  QCoro::Task<std::optional<bool>> switchAudio(int64_t client, int mode, bool on) override;
  QCoro::Task<std::optional<bool>> switchInputAudio(int64_t client, bool on) override;
  QCoro::Task<std::optional<bool>> snapshot(int64_t client, int mode, QString path) override;
  QCoro::Task<std::optional<bool>> switchRecordLive(int64_t client, bool on, int seconds) override;
  QCoro::Task<bool> switchPosition(int mode, int from, int to) override;
  QCoro::Task<std::optional<QVariantMap>> swapPlaybackSlots(int mode, int from, int to) override;
  QCoro::Task<std::optional<QVariantMap>> queryPlaybackState(int64_t client, int mode) override;

  std::unique_ptr<DeckPlayerSubscription> liveEvents(EventListener onEvent, ErrorListener onError) override;

  // Channel values and Qt values: 32-bit integers are int, 64-bit ones qlonglong, lists
  // QVariantList, maps with text keys QVariantMap.
  static QVariant toVariant(const toolkit::EncodableValue &value);
  static toolkit::EncodableValue toEncodable(const QVariant &value);

 private:
  // The success value; an error or not-implemented answer throws.
  QCoro::Task<toolkit::EncodableValue> call(std::string method, toolkit::EncodableValue arguments);
  QCoro::Task<toolkit::MethodReply> send(std::string method, toolkit::EncodableValue arguments);
  QCoro::Task<std::optional<bool>> boolCall(std::string method, toolkit::EncodableValue arguments);

  toolkit::BinaryMessenger *messenger_;
  QString ownerId_;
};
