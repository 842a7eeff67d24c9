#pragma once
// The time texts every recordings view shares, so that the grid, the timeline, the player and the
// card views read alike.
#include <QDate>
#include <QDateTime>
#include <QString>

// "09:05:30" of the time's own fields; callers that want hours and minutes take its first 5 letters.
QString clock(const QDateTime& time);

// "Today", "Yesterday", else "Fri 2 Jan" (with " 2025" when the year is not now's). Counts the
// calendar days between the two local dates, so a day of 23 or 25 hours still counts as one.
QString dayLabel(const QDate& day, const QDateTime& now = QDateTime::currentDateTime());
QString dayLabel(const QDateTime& day, const QDateTime& now = QDateTime::currentDateTime());

// Whole seconds from the day's local midnight to `time`, truncated towards zero: where a time
// lies on a strip of that day.
qint64 secondsInto(const QDate& day, const QDateTime& time);
