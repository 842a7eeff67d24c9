#pragma once
// What the transport's calls answer besides 0 and byte counts. They are the engine's codes of the
// same meaning (the engine hands them to its callers unchanged), named here so that the transport
// includes nothing of the engine; the engine's adapter checks that the two agree.
inline constexpr int QV_CGT_TIMEOUT = -3;      // a read's time-out or read break
inline constexpr int QV_CGT_INVALID_ARG = -5;  // no such channel, or nothing to write
inline constexpr int QV_CGT_INACTIVE = -11;    // the transport has stopped: no session
inline constexpr int QV_CGT_NO_MEMORY = -100;
