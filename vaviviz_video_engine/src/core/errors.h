#pragma once
// The failures the engine and its adapter raise, named so that a log line can say what went
// wrong by the failure's type name alone.
#include <QString>

#include <exception>
#include <stdexcept>

// A broken invariant or an object used in the wrong state.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A bad argument from the caller.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The camera lacks the feature a command asked for (no motor, no optical zoom).
class UnsupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A device or media call outlived its time limit.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The readable type name of a failure ("StateError", "std::runtime_error"), never its text: a
// failure's text may carry what a log must not show.
QString failureName(const std::exception_ptr &failure);
