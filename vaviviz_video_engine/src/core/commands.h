/*
 * Holds the requests to the engine as plain data, one class per kind. The base carries the id,
 * type names the kind and toString describes the single request. Strings and the password are
 * taken by value and moved into the fields, so a command owns its data and can outlive its sender.
 * The fields are public and the constructors check nothing, so ranges such as that of the slot
 * number are up to the receiver.
 */
#pragma once
// The nine commands the wall hands to `Engine::handle`. Each prints as its description, which
// never shows the password.
#include "core/layout.h"
#include "core/protocol.h"
#include "core/secret.h"

#include <QString>

class Command {
 public:
  explicit Command(int id) : id(id) {}
  // Virtual because commands travel as std::unique_ptr<Command> and are deleted through the base.
  virtual ~Command() = default;

  virtual QString type() const = 0;
  // The printed form, for logs.
  virtual QString toString() const = 0;

  // Const, so the id holds for the life of the command; this also rules out assigning one command
  // to another.
  const int id;
};

class SetLayoutCmd : public Command {
 public:
  SetLayoutCmd(int id, Layout layout, int page = 0) : Command(id), layout(layout), page(page) {}
  QString type() const override;
  QString toString() const override;
  Layout layout;
  int page;  // carried only
};

class AssignCmd : public Command {
 public:
  AssignCmd(int id, int slot, bool offscreen, QString cameraId, QString deviceId, QString user, Secret password,
            Quality quality)
      : Command(id),
        slot(slot),
        offscreen(offscreen),
        cameraId(std::move(cameraId)),
        deviceId(std::move(deviceId)),
        user(std::move(user)),
        password(std::move(password)),
        quality(quality) {}
  QString type() const override;
  QString toString() const override;
  int slot;
  bool offscreen;
  QString cameraId;
  QString deviceId;
  QString user;
  // Kept as a Secret and not as a QString, so reading the text takes an explicit reveal.
  Secret password;
  Quality quality;
};

class MoveCmd : public Command {
 public:
  MoveCmd(int id, QString cameraId, int slot, bool offscreen = false)
      : Command(id), cameraId(std::move(cameraId)), slot(slot), offscreen(offscreen) {}
  QString type() const override;
  QString toString() const override;
  QString cameraId;
  int slot;
  bool offscreen;
};

class UnassignCmd : public Command {
 public:
  // Names only the slot and not the camera, unlike the move, quality, ptz, snapshot, record and
  // audio commands.
  UnassignCmd(int id, int slot) : Command(id), slot(slot) {}
  QString type() const override;
  QString toString() const override;
  int slot;
};

class SetQualityCmd : public Command {
 public:
  SetQualityCmd(int id, QString cameraId, Quality quality)
      : Command(id), cameraId(std::move(cameraId)), quality(quality) {}
  QString type() const override;
  QString toString() const override;
  QString cameraId;
  Quality quality;
};

class PtzCmd : public Command {
 public:
  PtzCmd(int id, QString cameraId, PtzAction action) : Command(id), cameraId(std::move(cameraId)), action(action) {}
  QString type() const override;
  QString toString() const override;
  QString cameraId;
  PtzAction action;
};

class SnapshotCmd : public Command {
 public:
  SnapshotCmd(int id, QString cameraId, QString path)
      : Command(id), cameraId(std::move(cameraId)), path(std::move(path)) {}
  QString type() const override;
  QString toString() const override;
  QString cameraId;
  QString path;  // the JPEG file to write
};

class RecordCmd : public Command {
 public:
  RecordCmd(int id, QString cameraId, bool on, int maxSeconds)
      : Command(id), cameraId(std::move(cameraId)), on(on), maxSeconds(maxSeconds) {}
  QString type() const override;
  QString toString() const override;
  QString cameraId;
  bool on;
  int maxSeconds;  // longest file
};

class AudioCmd : public Command {
 public:
  // Carries both directions at once; there is no value for leaving one of them as it is.
  AudioCmd(int id, QString cameraId, bool listen, bool talk)
      : Command(id), cameraId(std::move(cameraId)), listen(listen), talk(talk) {}
  QString type() const override;
  QString toString() const override;
  QString cameraId;
  bool listen;  // camera sound to the speakers
  bool talk;    // microphone to the camera
};
