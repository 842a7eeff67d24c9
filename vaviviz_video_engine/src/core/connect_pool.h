#pragma once
// Limits how many cameras connect and log in at once. Tickets are numbers the engine hands out;
// the pool knows no slots. Every call grants at most one ticket, which keeps the pool full
// because every request and every release changes the count by one.
#include <QList>

class ConnectPool {
 public:
  explicit ConnectPool(int size = 4) : _size(size) {}

  // Queues the ticket; gives the tickets this call granted (empty or one).
  QList<int> request(int ticket);
  // Releases an active ticket (then fills) or withdraws a waiting one; unknown tickets are
  // ignored.
  QList<int> release(int ticket);

  int size() const { return _size; }
  const QList<int> &active() const { return _active; }
  const QList<int> &waiting() const { return _waiting; }

 private:
  QList<int> _fill();

  int _size;
  QList<int> _active;
  QList<int> _waiting;
};
