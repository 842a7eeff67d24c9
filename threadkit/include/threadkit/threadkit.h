#pragma once
// Everything of threadkit: the pool and the UI-thread runner.
#include "threadkit/main_thread_runner.h"
#include "threadkit/tovo_thread_pool.h"
