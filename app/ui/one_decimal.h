#pragma once
// Every "one decimal" text of the station (zoom, rates, sizes, averages) comes from here, so that
// all of them round alike: halves away from zero (1.25 gives "1.3", -1.25 gives "-1.3").
#include <QString>

namespace ui {

QString oneDecimal(double value);
// The whole number nearest to `value`, halves away from zero, as text.
QString wholeNumber(double value);

}  // namespace ui
