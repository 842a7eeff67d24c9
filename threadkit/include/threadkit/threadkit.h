#pragma once
// Everything of threadkit: the pool, the UI-thread runner and the media priority.
#include "threadkit/main_thread_runner.h"
#include "threadkit/media_priority.h"
#include "threadkit/tovo_thread_pool.h"
