#pragma once

#include <stdexcept>

// A cloud reply without the shape a reader needs; `what()` is the short reason, for example
// "not a ticket list". Pages show a sentence of their own for it.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
