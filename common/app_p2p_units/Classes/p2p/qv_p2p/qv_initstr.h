#pragma once
// The engine's init-string parse: the cipher check of qv_cipher.h, and the first string parsed
// sets the message key and app number of the engine.
#include "p2p/qv_p2p/qv_cipher.h"

// 0 with the fields in out, or -101.
int _initstr_prs(const char* text, qv_initstr* out);
