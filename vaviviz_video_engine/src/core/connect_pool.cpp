/*
 * Grants tickets first come, first served while fewer than the pool size are active; withdrawing a
 * waiting ticket frees no place and so grants nothing.
 */
#include "core/connect_pool.h"

QList<int> ConnectPool::request(int ticket) {
  _waiting.append(ticket);
  return _fill();
}

QList<int> ConnectPool::release(int ticket) {
  if (_active.removeOne(ticket)) return _fill();
  _waiting.removeOne(ticket);
  return {};
}

QList<int> ConnectPool::_fill() {
  if (_waiting.isEmpty() || _active.size() >= _size) return {};
  const int granted = _waiting.takeFirst();
  _active.append(granted);
  return {granted};
}
